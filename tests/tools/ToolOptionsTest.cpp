// Unit tests of ToolOptions and the value parsers: what the tools accept and what earns exit 64.
#include "ToolOptions.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// Gives command lines to ToolOptions and single texts to the value parsers, and checks what is
// accepted and what is refused. parseArgs stands in for main: it puts a program name first and
// passes pointers into its own copy of the arguments. That copy is gone when it returns, so the
// values the tests read from the options afterwards cannot be pointers into it.
bool parseArgs(ToolOptions& options, std::vector<std::string> args, std::string& error)
{
    args.insert(args.begin(), "tool");
    std::vector<char*> argv;
    for (auto& a : args)
        argv.push_back(a.data());
    return options.parse(int(argv.size()), argv.data(), error);
}

TEST(ToolOptions, TakesFlagsAndValues)
{
    // The number beside each option is how many values must follow it.
    ToolOptions options({{"--name", 1}, {"--pulse", 0}, {"--framesync", 2}});
    std::string error;
    ASSERT_TRUE(parseArgs(options, {"--pulse", "--framesync", "48000", "512", "--name", "A B"}, error));
    EXPECT_TRUE(options.has("--pulse"));
    EXPECT_EQ(options.value("--name"), "A B");
    EXPECT_EQ(options.values("--framesync"), (std::vector<std::string>{"48000", "512"}));
    // A flag that was given still has no value.
    EXPECT_FALSE(options.value("--pulse"));
}

TEST(ToolOptions, RejectsBadCommandLines)
{
    const std::vector<std::vector<std::string>> bad = {
        {"--nmae", "A"},                 // unknown
        {"--name"},                      // value missing
        {"--framesync", "48000"},        // second value missing
        {"--name", "A", "--name", "B"},  // repeated
        {"stray"},
    };
    for (const auto& args : bad) {
        // Fresh options for each line keep one failed parse from affecting the next.
        ToolOptions options({{"--name", 1}, {"--framesync", 2}});
        std::string error;
        EXPECT_FALSE(parseArgs(options, args, error)) << args.front();
        EXPECT_FALSE(error.empty());
    }
}

TEST(ToolOptions, ParsesValues)
{
    EXPECT_EQ(parseInteger("512", 1, 65536), 512);
    // The whole text must be a number, not just its start.
    EXPECT_FALSE(parseInteger("512x", 1, 65536));
    EXPECT_FALSE(parseInteger("0", 1, 65536));
    // Too large for a 64-bit integer: refused, not wrapped or clamped.
    EXPECT_FALSE(parseInteger("99999999999999999999", 1, 65536));
    EXPECT_EQ(parseNumber("-20.5", -200, 0), -20.5);
    // NaN compares false with both bounds, so a check for being below or above the range would let
    // it through.
    EXPECT_FALSE(parseNumber("nan", -200, 0));
    EXPECT_FALSE(parseNumber("1", -200, 0));
    EXPECT_EQ(parseNumberList("1000,2500.5", 1, 24000), (std::vector<double>{1000, 2500.5}));
    EXPECT_FALSE(parseNumberList("1000,,2000", 1, 24000));
    EXPECT_FALSE(parseNumberList("1000,", 1, 24000));
    EXPECT_FALSE(parseNumberList("30000", 1, 24000));
    EXPECT_EQ(parseSize("640x360", 16384), std::make_pair(640, 360));
    EXPECT_FALSE(parseSize("640", 16384));
    EXPECT_FALSE(parseSize("0x360", 16384));
    EXPECT_FALSE(parseSize("640x360x2", 16384));
    EXPECT_EQ(parseRatio("30000/1001"), std::make_pair(30000, 1001));
    // Without a slash the denominator is 1.
    EXPECT_EQ(parseRatio("25"), std::make_pair(25, 1));
    EXPECT_FALSE(parseRatio("30/0"));
    EXPECT_FALSE(parseRatio("/2"));
}

}  // namespace
