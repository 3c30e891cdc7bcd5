// Hand-made bad mapping files through the engine's restore: none crashes, a refused one queues
// nothing and changes no route and says why in a readable line, an accepted one leaves the
// route counts equal to the connections it puts in force.
#include "controller/RoutingEngine.h"
#include "controller/MappingFile.h"
#include "support/RestoreProbe.h"
#include "support/RuntimeDir.h"
#include "support/SilentListener.h"

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <string>
#include <vector>

namespace {

// A file as the engine writes it: two senders, three routes from two sources, a delay.
const std::string kGoodFile = R"js({
    "senderChannelMappings": [
        {
            "senderChannelMappings": [
                {"sourceChannel": 1, "sourceName": "HOST (a)"},
                {"sourceChannel": 2, "sourceName": "HOST (a)"}
            ],
            "senderName": "One",
            "videoSource": "HOST (v)"
        },
        {
            "senderChannelMappings": [
                {"sourceChannel": 0, "sourceName": ""},
                {"sourceChannel": 4, "sourceName": "HOST (b)"}
            ],
            "senderName": "Two",
            "videoSource": ""
        }
    ],
    "senderDelayMappings": [
        {"delay": -250, "senderName": "One"},
        {"delay": 0, "senderName": "Two"}
    ]
}
)js";

// Builds a file whose root is a bare list of senders rather than an object, a form restore also
// accepts. The names S0, S1 and so on are distinct, so no sender is set aside for sharing a name.
// The text in "each" is pasted straight after the name, so it must be empty or start with a comma:
// senders(2, "") gives [{"senderName": "S0"},{"senderName": "S1"}].
std::string senders(size_t count, const std::string& each)
{
    std::string text = "[";
    // JSON allows no trailing comma, so the separator goes before each element except the first.
    // The explicit std::string is needed because two plain literals cannot be joined with +.
    for (size_t i = 0; i < count; ++i)
        text += (i ? "," : "") + std::string("{\"senderName\": \"S") + std::to_string(i) + "\"" + each + "}";
    return text + "]";
}

// Returns a fragment, not a document: the leading comma lets it follow the sender name when passed
// to senders(). Each channel has the same source, because the cases built on it are about numbers
// of channels and not about what they carry.
std::string channels(size_t count)
{
    std::string text = ", \"senderChannelMappings\": [";
    for (size_t i = 0; i < count; ++i)
        text += (i ? "," : "") + std::string("{\"sourceChannel\": 1, \"sourceName\": \"HOST (a)\"}");
    return text + "]";
}

// Wraps channel text in a single sender S, so a message about it speaks of "sender 1 channel 1".
// The mapping goes in unchecked, which lets a case pass malformed or out-of-range values.
std::string oneChannel(const std::string& mapping)
{
    return R"js([{"senderName": "S", "senderChannelMappings": [)js" + mapping + "]}]";
}

// Each TEST_F gets a new fixture and so a new engine and directory, but the cases looped over
// inside one test share them: each restore meets whatever the case before it left in force.
class BadMappingFiles : public ::testing::Test {
protected:
    void SetUp() override { engine.blocks().setFormat(48000, 32); }

    // Takes the text through a real file, so a case covers reading from disk as well as parsing.
    // The same path is used each time, and the new text replaces the old.
    RestoreProbe::Outcome restore(const std::string& text)
    {
        {
            // The inner scope closes the stream, and so flushes it, before the engine opens the
            // path; otherwise restore could read an empty or partial file. Binary mode keeps the
            // bytes exactly as the case gives them, which the invalid UTF-8 and truncation cases
            // depend on.
            std::ofstream file(path, std::ios::binary | std::ios::trunc);
            file << text;
        }
        return RestoreProbe::restore(engine, path);
    }
    // Puts the good file's counts in force, so that a refusal has something to leave alone.
    void restoreGoodFile()
    {
        // The good file has four channel entries but three routes: two name HOST (a), one names
        // HOST (b), and the entry with channel 0 and an empty source counts for nothing. The
        // ASSERT macros require this helper to return void, and a failure in them leaves the
        // helper, not the test that called it.
        const auto good = restore(kGoodFile);
        ASSERT_FALSE(good.refused) << good.message;
        ASSERT_EQ(good.usage, (std::map<std::string, int> {{"HOST (a)", 2}, {"HOST (b)", 1}}));
    }

    // Declaration order matters from here on. The path is built from dir, and the engine is handed
    // the listener's address, so the listener has to be constructed before the engine and
    // destroyed after it.
    RuntimeDir dir;
    const std::string path = dir.path() + "/bad.vltrnc";
    SilentListener listener;
    RoutingEngine engine {&listener, RoutingEngine::Clock::None};
};

}  // namespace

// Each row is a file that has to be refused, paired with words its message must contain, so a file
// turned away for the wrong reason fails too. Several rows are chosen so that one rule alone
// applies: 8 senders of 1000 channels stay under 1024 senders and 1024 channels each, but their
// 8000 channels pass the total of 4096. Likewise 1e400 fits no double and fails as JSON, while
// 1e300 parses and is then out of range as a channel.
TEST_F(BadMappingFiles, AreRefusedWholeWithAReadableReasonAndChangeNothing)
{
    struct Case {
        const char* what;
        std::string text;
        const char* reason;  // part of the critical line
    };
    // Positions in the messages count from 1, so the inner list of [[]] is "sender 1". A new limit
    // belongs here with a value just past it, as with 10001 ms, 17 inputs or 65 characters.
    const std::vector<Case> cases = {
        {"truncated", kGoodFile.substr(0, kGoodFile.size() / 2), "not valid JSON"},
        {"a string as the root", R"js("senders")js", "the root is a string"},
        {"a number as the senders", R"js({"senderChannelMappings": 7})js", "is a number, not a list"},
        {"a sender that is a list", "[[]]", "sender 1 is not an object"},
        {"a number as a sender name", R"js([{"senderName": 5}])js", "\"senderName\" is a number"},
        {"no sender name", R"js([{"videoSource": ""}])js", "has no \"senderName\""},
        {"a string as a channel", oneChannel(R"js({"sourceChannel": "1", "sourceName": "HOST (a)"})js"),
         "\"sourceChannel\" is a string"},
        {"a list of channels that is a string", R"js([{"senderName": "S", "senderChannelMappings": "x"}])js",
         "is a string, not a list"},
        {"a delay that is true", R"js({"senderDelayMappings": [{"delay": true, "senderName": "S"}]})js",
         "\"delay\" is a boolean"},
        {"a number beyond any double", oneChannel(R"js({"sourceChannel": 1e400, "sourceName": "HOST (a)"})js"),
         "not valid JSON"},
        {"a channel of 10^300", oneChannel(R"js({"sourceChannel": 1e300, "sourceName": "HOST (a)"})js"),
         "is out of range"},
        {"a channel of 2^64 - 1",
         oneChannel(R"js({"sourceChannel": 18446744073709551615, "sourceName": "HOST (a)"})js"),
         "is out of range"},
        {"the lowest 32-bit channel",
         oneChannel(R"js({"sourceChannel": -2147483648, "sourceName": "HOST (a)"})js"),
         "\"sourceChannel\" is -2147483648, not a channel"},
        {"a negative channel", oneChannel(R"js({"sourceChannel": -3, "sourceName": "HOST (a)"})js"),
         "not a channel"},
        {"a delay of 24 days", R"js({"senderDelayMappings": [{"delay": 2147483647, "senderName": "S"}]})js",
         "is beyond 10000 ms"},
        {"a delay of 10.001 s", R"js({"senderDelayMappings": [{"delay": -10001, "senderName": "S"}]})js",
         "is beyond 10000 ms"},
        {"10 000 senders", senders(10000, ""), "the file lists 10000 senders; at most 1024"},
        {"a sender of 100 000 channels", senders(1, channels(100000)), "has 100000 channels; at most 1024"},
        {"8 senders of 1000 channels", senders(8, channels(1000)), "more than 4096 channels in all"},
        {"an empty sender name", R"js([{"senderName": ""}])js", "empty \"senderName\""},
        {"a control character in a sender name", R"js([{"senderName": "A\u0007B"}])js",
         "\"senderName\" holds a control character"},
        {"a line break in a sender name", R"js([{"senderName": "Line\nBreak"}])js",
         "holds a control character"},
        {"a raw control character in the text", "[{\"senderName\": \"A\x01\"}]", "not valid JSON"},
        {"invalid UTF-8 in a name", "[{\"senderName\": \"Caf\xC3\x28\"}]", "not valid JSON"},
        {"a lone continuation byte", "[{\"senderName\": \"\x80\x80\"}]", "not valid JSON"},
        {"a NUL in a source name", oneChannel(R"js({"sourceChannel": 1, "sourceName": "HOST (\u0000)"})js"),
         "holds a NUL byte"},
        {"a NUL in a video source", R"js([{"senderName": "S", "videoSource": "\u0000"}])js", "holds a NUL byte"},
        {"a gain above +12 dB",
         oneChannel(R"js({"sourceChannel": 1, "sourceName": "HOST (a)", "inputs": [
             {"sourceChannel": 1, "sourceName": "HOST (a)", "gainDb": 12.5}]})js"),
         "sender 1 channel 1 input 1: \"gainDb\" 12.5 is out of range: a gain is \"off\" or -96 to +12 dB"},
        {"a gain that is a word",
         oneChannel(R"js({"sourceChannel": 1, "sourceName": "HOST (a)", "inputs": [
             {"sourceChannel": 1, "sourceName": "HOST (a)", "gainDb": "loud"}]})js"),
         "\"gainDb\" is a string, not a number of dB or \"off\""},
        {"a fader below -96 dB", oneChannel(R"js({"sourceChannel": 1, "sourceName": "HOST (a)", "faderDb": -120})js"),
         "sender 1 channel 1: \"faderDb\" -120 is out of range: a fader is"},
        {"a mute that is a word", oneChannel(R"js({"sourceChannel": 1, "sourceName": "HOST (a)", "muted": "yes"})js"),
         "\"muted\" is a string, not true or false"},
        {"an inversion that is a number",
         oneChannel(R"js({"sourceChannel": 1, "sourceName": "HOST (a)", "inputs": [
             {"sourceChannel": 1, "sourceName": "HOST (a)", "inverted": 1}]})js"),
         "input 1: \"inverted\" is a number"},
        {"seventeen inputs", oneChannel(R"js({"sourceChannel": 1, "sourceName": "HOST (a)", "inputs": [)js" + [] {
             // The channels run from 1 to 17, all different, so the rule against repeated inputs
             // cannot be what refuses the file; the count is.
             std::string list;
             for (int i = 1; i <= 17; ++i)
                 list += (i > 1 ? "," : "") + std::string(R"js({"sourceChannel": )js") + std::to_string(i) +
                         R"js(, "sourceName": "HOST (a)"})js";
             return list;
         }() + "]}"),
         "sender 1 channel 1 sums 17 inputs; at most 16"},
        {"an input twice",
         oneChannel(R"js({"sourceChannel": 1, "sourceName": "HOST (a)", "inputs": [
             {"sourceChannel": 1, "sourceName": "HOST (a)"}, {"sourceChannel": 1, "sourceName": "HOST (a)"}]})js"),
         "input 2 repeats an input"},
        {"an input of no channel",
         oneChannel(R"js({"sourceChannel": 1, "sourceName": "HOST (a)", "inputs": [
             {"sourceChannel": 0, "sourceName": "HOST (a)"}]})js"),
         "input 1 names no source channel"},
        {"a label of 65 characters",
         oneChannel(R"js({"sourceChannel": 1, "sourceName": "HOST (a)", "label": ")js" + std::string(65, 'x') + "\"}"),
         "\"label\": a label has at most 64 characters"},
        {"a label with a line break",
         oneChannel(R"js({"sourceChannel": 1, "sourceName": "HOST (a)", "label": "a\nb"})js"),
         "a label cannot hold a control character"},
        {"a source label that is a number",
         R"js({"sourceChannelLabels": [{"sourceName": "HOST (a)", "labels": ["Kick", 3]}]})js",
         "source labels 1 label 2 is a number"},
        {"a listen of another kind", R"js({"listen": {"kind": "video", "name": "HOST (a)", "channel": 1}})js",
         "\"listen\": \"kind\" is neither"},
    };
    // Restored once, before the loop: the routes it sets have to outlast every refusal that
    // follows, not just the first.
    restoreGoodFile();
    for (const Case& c : cases) {
        // The cases share the same checks, so the trace is what tells which one failed. EXPECT
        // rather than ASSERT lets the remaining cases run after a failure.
        SCOPED_TRACE(c.what);
        const auto outcome = restore(c.text);
        EXPECT_TRUE(outcome.refused);
        EXPECT_NE(outcome.message.find("Cannot read channel mappings from"), std::string::npos)
            << outcome.message;
        EXPECT_NE(outcome.message.find(c.reason), std::string::npos) << outcome.message;
        EXPECT_EQ(outcome.faults, std::vector<std::string> {});
    }
}

// Cuts the good file at every byte, so the end of the text falls inside names, numbers,
// escapes-free strings and between brackets alike.
TEST_F(BadMappingFiles, EveryTruncationIsRefusedOrReadWithCountsThatMatch)
{
    restoreGoodFile();
    // The bound is inclusive, so both the empty file and the complete one are tried.
    for (size_t length = 0; length <= kGoodFile.size(); ++length) {
        SCOPED_TRACE(length);
        const auto outcome = restore(kGoodFile.substr(0, length));
        ASSERT_EQ(outcome.faults, std::vector<std::string> {});
        // Only nothing at all, and the whole file (with or without its line end), are files.
        const bool whole = length + 1 >= kGoodFile.size();
        // The good file ends in a closing brace and a line end. Dropping the last byte loses just
        // the line end and still reads; dropping two loses the brace and must be refused. Length 0
        // is accepted as an empty file, so it is excepted as well.
        EXPECT_EQ(outcome.refused, length != 0 && !whole) << outcome.message;
    }
}

// The accepted side of the limits above: 1024 senders and a delay of 10000 ms pass where more is
// refused, and control characters other than NUL are allowed in a source name though not in a
// sender name. No good file is restored first, since each case replaces what the last one put in
// force.
TEST_F(BadMappingFiles, OddButReadableChannelsAndNamesPutInForceOnlyWhatTheyRoute)
{
    struct Case {
        const char* what;
        std::string text;
        // An empty list means the names are not compared, which spares the 1024-sender case from
        // spelling them out. An empty usage is different: it is compared, and demands no routes.
        std::vector<std::string> senders;
        std::map<std::string, int> usage;
    };
    const std::vector<Case> cases = {
        {"a source without a channel is silent",
         oneChannel(R"js({"sourceChannel": 0, "sourceName": "HOST (a)"})js"), {"S"}, {}},
        {"a channel without a source is silent", oneChannel(R"js({"sourceChannel": 3, "sourceName": ""})js"),
         {"S"}, {}},
        {"only the first sender of a name counts",
         R"js([{"senderName": "S", "senderChannelMappings": [{"sourceChannel": 1, "sourceName": "HOST (a)"}]},
               {"senderName": "S", "senderChannelMappings": [{"sourceChannel": 1, "sourceName": "HOST (b)"},
                                                             {"sourceChannel": 2, "sourceName": "HOST (b)"}]}])js",
         {"S", "S"}, {{"HOST (a)", 1}}},
        {"a channel far beyond any source is routed (and silent)",
         oneChannel(R"js({"sourceChannel": 2147483647, "sourceName": "HOST (a)"})js"), {"S"}, {{"HOST (a)", 1}}},
        {"control characters and any script in a source name are data",
         oneChannel(R"js({"sourceChannel": 1, "sourceName": "HOST (\u0007<b>Ünïcødé</b>\t)"})js"), {"S"},
         {{"HOST (\a<b>Ünïcødé</b>\t)", 1}}},
        {"1024 senders", senders(1024, ""), {}, {}},
        {"delays beyond the delay control's end",
         R"js({"senderChannelMappings": [{"senderName": "S"}],
               "senderDelayMappings": [{"delay": 10000, "senderName": "S"}, {"delay": -2600, "senderName": "T"}]})js",
         {"S"}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const auto outcome = restore(c.text);
        // A refused file has no result worth comparing, so this ends the test instead of adding
        // misleading failures.
        ASSERT_FALSE(outcome.refused) << outcome.message;
        EXPECT_EQ(outcome.faults, std::vector<std::string> {});
        if (!c.senders.empty()) {
            EXPECT_EQ(outcome.senders, c.senders);
        }
        // The whole map is compared, so a count left over from the case before shows up: after the
        // 2147483647 case, HOST (a) has to be gone when the next file routes a different source.
        EXPECT_EQ(outcome.usage, c.usage);
    }
}
