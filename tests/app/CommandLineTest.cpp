// The application's command line: its own options, Qt's passed on, anything else refused; and the
// program itself answering --help, --version and a bad option without opening a window.
#include "CommandLine.h"
#include "support/TestProcess.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

using namespace std::chrono_literals;

TEST(CommandLine, TakesItsOwnOptionsPassesQtsOnAndRefusesTheRest)
{
    using Outcome = CommandLine::Outcome;
    struct Case {
        std::vector<std::string> args;
        Outcome outcome;
        std::vector<std::string> rest;  // what Qt gets
        bool verbose;
        std::string library;
        std::string error;
    };
    const Case cases[] = {
        {{}, Outcome::Run, {}, false, "", ""},
        {{"--verbose"}, Outcome::Run, {}, true, "", ""},
        {{"--ndi-library", "/x/libndi.so.6", "--verbose"}, Outcome::Run, {}, true, "/x/libndi.so.6", ""},
        {{"-platform", "offscreen", "-style=fusion", "-reverse"}, Outcome::Run,
         {"-platform", "offscreen", "-style=fusion", "-reverse"}, false, "", ""},
        {{"--webEngineArgs", "--remote-debugging-port=9000"}, Outcome::Run,
         {"--webEngineArgs", "--remote-debugging-port=9000"}, false, "", ""},
        {{"--help"}, Outcome::Help, {}, false, "", ""},
        {{"--version", "-h"}, Outcome::Help, {}, false, "", ""},
        {{"--version"}, Outcome::Version, {}, false, "", ""},
        {{"--bogus"}, Outcome::Error, {}, false, "", "unknown option --bogus"},
        {{"file.vltrnc"}, Outcome::Error, {}, false, "", "unexpected argument file.vltrnc"},
        {{"-platform"}, Outcome::Error, {}, false, "", "-platform needs a value"},
        {{"--ndi-library"}, Outcome::Error, {}, false, "", "--ndi-library needs"},
    };
    for (const Case& c : cases) {
        std::vector<std::string> storage {"veltrane"};
        storage.insert(storage.end(), c.args.begin(), c.args.end());
        std::string trace;
        for (const auto& a : storage)
            trace += a + " ";
        SCOPED_TRACE(trace);
        std::vector<char*> argv;
        for (auto& a : storage)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        int argc = int(storage.size());
        CommandLine line;
        ASSERT_EQ(line.parse(argc, argv.data()), c.outcome) << line.error();
        if (c.outcome == Outcome::Error) {
            EXPECT_EQ(line.error().rfind(c.error, 0), 0u) << line.error();
            continue;
        }
        EXPECT_EQ(std::vector<std::string>(argv.begin() + 1, argv.begin() + argc), c.rest);
        EXPECT_EQ(line.verbose(), c.verbose);
        EXPECT_EQ(line.ndiLibrary(), c.library);
    }
}

TEST(CommandLine, HelpVersionAndABadOptionEndTheProgramWithoutAWindow)
{
    // No display: a window would fail to open.
    unsetenv("DISPLAY");
    unsetenv("WAYLAND_DISPLAY");
    struct Case {
        std::vector<std::string> args;
        int code;
        std::string starts;
    };
    const Case cases[] = {
        {{"--help"}, 0, "Usage: veltrane [OPTION]..."},
        {{"--version"}, 0, "Veltrane " VELTRANE_VERSION "\n"},
        {{"--frobnicate"}, 2, "veltrane: unknown option --frobnicate"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args[0]);
        TestProcess app("veltrane", c.args, TestProcess::Collect::OutputAndErrors);
        EXPECT_EQ(app.wait(20s), c.code);
        EXPECT_EQ(app.output().rfind(c.starts, 0), 0u) << app.output();
    }
}
