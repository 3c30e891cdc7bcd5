// The mapping file's text as written, the forms it accepts, what it refuses, and safe replacing.
#include "controller/MappingFile.h"
#include "support/ChannelRoute.h"
#include "records/NDISenderData.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace {

// Checks the mapping file's text in both directions: sender records go out through serialize, text
// comes in through parse, which fills a Content or an error, and writeAtomically puts text on
// disk. Records are built with senderRecord, and the results are compared as whole strings or
// field by field. Round trips put parsed channels into new records and demand identical text, so a
// change in key order, indentation or rounding shows at once. The file counts source channels from
// 1, with 0 for silence, while memory counts from 0, so expected numbers often differ by one.
std::string readFile(const std::string& path)
{
    std::ifstream file(path);
    std::ostringstream text;
    text << file.rdbuf();
    return text.str();
}

// The delay goes in as seconds and comes out of the file as whole milliseconds, so -0.25 here is
// -250 there. The defaults give a sender with no channels and no video source.
std::unique_ptr<NDISenderData> senderRecord(double delaySeconds, std::vector<SenderChannel> mappings = {},
                                            std::string videoSource = {})
{
    auto record = std::make_unique<NDISenderData>();
    record->delayBuffer.delaySeconds = delaySeconds;
    record->channels = std::move(mappings);
    record->videoSource = std::move(videoSource);
    return record;
}

}  // namespace

TEST(MappingFile, IsWrittenWithSortedKeysFourSpacesAndNullForEmptyLists)
{
    SenderRecords records;
    // Four channels, of which the second alone is fed: its index 2 must appear as sourceChannel 3,
    // and the empty ones as 0 with an empty name. A silent channel keeps its place in the list,
    // because the position is what tells which channel a route belongs to.
    records["Desk"] = senderRecord(-0.25, {{}, fedBy("HOST (Tone)", 2), {}, {}}, "HOST (Cam)");
    const std::string expected = R"js({
    "senderChannelMappings": [
        {
            "senderChannelMappings": [
                {
                    "sourceChannel": 0,
                    "sourceName": ""
                },
                {
                    "sourceChannel": 3,
                    "sourceName": "HOST (Tone)"
                },
                {
                    "sourceChannel": 0,
                    "sourceName": ""
                },
                {
                    "sourceChannel": 0,
                    "sourceName": ""
                }
            ],
            "senderName": "Desk",
            "videoSource": "HOST (Cam)"
        }
    ],
    "senderDelayMappings": [
        {
            "delay": -250,
            "senderName": "Desk"
        }
    ]
}
)js";
    EXPECT_EQ(MappingFile::serialize(records), expected);

    // With no senders at all both lists are null, not empty brackets, and the text still ends in a
    // line break.
    EXPECT_EQ(MappingFile::serialize({}),
              "{\n    \"senderChannelMappings\": null,\n    \"senderDelayMappings\": null\n}\n");
    SenderRecords zero;
    zero["Zero"] = senderRecord(0.0005);  // rounds half away from zero: 0.5 ms -> 1
    const std::string text = MappingFile::serialize(zero);
    // The searched text spans three lines, so it also pins the key order and indentation around a
    // sender that has no channels.
    EXPECT_NE(text.find("\"senderChannelMappings\": null,\n            \"senderName\": \"Zero\",\n            \"videoSource\": \"\""), std::string::npos) << text;
    // The comma after the 1 keeps this from matching a longer number such as 10 or 1.5.
    EXPECT_NE(text.find("\"delay\": 1,"), std::string::npos) << text;
}

TEST(MappingFile, AFileWrittenBeforeTheMixerReadsAsUnityWithNothingMutedOrLabelledAndIsWrittenBackTheSame)
{
    const std::string old = R"js({
    "senderChannelMappings": [
        {
            "senderChannelMappings": [
                {
                    "sourceChannel": 2,
                    "sourceName": "HOST (Tone)"
                },
                {
                    "sourceChannel": 0,
                    "sourceName": ""
                }
            ],
            "senderName": "Desk",
            "videoSource": ""
        }
    ],
    "senderDelayMappings": [
        {
            "delay": 0,
            "senderName": "Desk"
        }
    ]
}
)js";
    MappingFile::Content content;
    std::string error;
    ASSERT_TRUE(MappingFile::parse(old, content, error)) << error;
    ASSERT_EQ(content.senders.size(), 1u);
    const std::vector<SenderChannel>& channels = content.senders[0].channels;
    ASSERT_EQ(channels.size(), 2u);
    // The file's sourceChannel 2 becomes index 1. Comparing whole channels also covers gain and
    // polarity, which the old text does not mention.
    EXPECT_EQ(channels[0], fedBy("HOST (Tone)", 1));  // one input, 0 dB, normal polarity
    EXPECT_EQ(channels[1], SenderChannel());
    for (const SenderChannel& channel : channels) {
        EXPECT_EQ(channel.faderDb, 0.0);
        EXPECT_FALSE(channel.muted);
        EXPECT_EQ(channel.label, "");
    }
    EXPECT_TRUE(content.sourceLabels.empty());
    EXPECT_EQ(content.listen.kind, RoutingSnapshot::Listen::Kind::None);
    SenderRecords records;
    records["Desk"] = senderRecord(0.0, channels);
    // Values at their defaults must be left out when writing; a gain of 0 or an empty label
    // written explicitly would break this equality.
    EXPECT_EQ(MappingFile::serialize(records), old);
}

TEST(MappingFile, SumsGainsLevelsLabelsAndTheListenAreReadBackAsWritten)
{
    SenderChannel sum = fedBy("HOST (Mic)", 0, -6.0);
    // The sum mixes the special cases: an input that is off yet inverted, one at the top of the
    // gain range, and two inputs from the same source that differ in channel.
    sum.inputs.push_back(Crosspoint {"HOST (Mic)", 3, RoutingRules::kGainOff, true});
    sum.inputs.push_back(Crosspoint {"HOST (Cam)", 1, 12.0, false});
    sum.faderDb = -3.5;
    sum.muted = true;
    sum.label = "Lead vocal";
    SenderChannel inverted = fedBy("HOST (Mic)", 1, 0.0, true);
    inverted.faderDb = RoutingRules::kGainOff;
    // A channel with a label but no input must survive too, so the writer cannot treat silent
    // channels as having nothing to save.
    SenderChannel labelled;
    labelled.label = "Spare ✓";
    SenderRecords records;
    records["Desk"] = senderRecord(0.0, {sum, inverted, labelled, fedBy("HOST (Mic)", 2)});
    // Labels go by position: the empty first entry keeps "Kick" on the second channel. The second
    // source feeds no channel here, and its labels must be kept all the same.
    const SourceChannelLabels labels = {{"HOST (Mic)", {"", "Kick", "Snare"}}, {"AWAY (Gone)", {"Left"}}};
    const RoutingSnapshot::Listen listen {RoutingSnapshot::Listen::Kind::SenderChannel, "Desk", 2};
    const std::string text = MappingFile::serialize(records, labels, listen);
    // What an older version reads of a sum is its first input.
    EXPECT_NE(text.find("\"sourceChannel\": 1,\n                    \"sourceName\": \"HOST (Mic)\""), std::string::npos) << text;
    // A gain that is off is written as a word, not as the number that stands for it in memory.
    EXPECT_NE(text.find("\"gainDb\": \"off\""), std::string::npos) << text;

    MappingFile::Content content;
    std::string error;
    ASSERT_TRUE(MappingFile::parse(text, content, error)) << error;
    ASSERT_EQ(content.senders.size(), 1u);
    EXPECT_EQ(content.senders[0].channels, records["Desk"]->channels);
    EXPECT_EQ(content.sourceLabels, labels);
    EXPECT_EQ(content.listen, listen);
    SenderRecords again;
    again["Desk"] = senderRecord(0.0, content.senders[0].channels);
    // Writing what was read gives the same text again, so a load followed by a save does not alter
    // the file.
    EXPECT_EQ(MappingFile::serialize(again, content.sourceLabels, content.listen), text);
}

TEST(MappingFile, GainsAreHeldToTenthsOfADecibel)
{
    // Rounding goes to the nearest tenth: -6.04 gives -6.0 and -6.06 gives -6.1. The value -96.04
    // must be accepted as -96.0 although it lies just below the lowest gain.
    const std::pair<const char*, double> cases[] = {{"-6.04", -6.0}, {"-6.06", -6.1}, {"11.96", 12.0},
                                                    {"-96.04", -96.0}, {"0", 0.0}, {"-0.01", 0.0}};
    for (const auto& [written, read] : cases) {
        SCOPED_TRACE(written);
        // The same number is placed in the channel's fader and in its input's gain, so both are
        // held to the same rounding.
        const std::string text = std::string(R"js([{"senderName": "S", "senderChannelMappings": [{"sourceChannel": 1,
            "sourceName": "H (a)", "faderDb": )js") + written + R"js(, "inputs": [{"sourceChannel": 1, "sourceName": "H (a)",
            "gainDb": )js" + written + "}]}]}]";
        MappingFile::Content content;
        std::string error;
        ASSERT_TRUE(MappingFile::parse(text, content, error)) << error;
        EXPECT_EQ(content.senders[0].channels[0].inputs[0].gainDb, read);
        EXPECT_EQ(content.senders[0].channels[0].faderDb, read);
    }
}

TEST(MappingFile, NamesAreWrittenAsUtf8WithoutEscapes)
{
    SenderRecords records;
    records["Régie Ü"] = senderRecord(0.0, {fedBy("HÔTE (Bühne)", 0)});
    const std::string text = MappingFile::serialize(records);
    EXPECT_NE(text.find("\"Régie Ü\""), std::string::npos) << text;
    EXPECT_NE(text.find("\"HÔTE (Bühne)\""), std::string::npos) << text;
}

TEST(MappingFile, ReadsEveryAcceptedForm)
{
    struct Case {
        const char* what;
        const char* text;
        std::vector<std::string> senders;
        std::vector<size_t> channels;
        size_t delays;
    };
    // Lists may also be objects, whose members are taken by sorted key: "b" stands first in the
    // text, yet "a" gives the first sender. Duplicate names come back as two senders, so parse
    // does not merge them.
    const Case cases[] = {
        {"empty text", "", {}, {}, 0},
        {"null root", "null", {}, {}, 0},
        {"object without either key", "{}", {}, {}, 0},
        {"null lists", R"js({"senderChannelMappings": null, "senderDelayMappings": null})js", {}, {}, 0},
        {"array root: senders, no delays",
         R"js([{"senderName": "A", "senderChannelMappings": [{"sourceChannel": 1, "sourceName": "H (x)"}]}])js",
         {"A"}, {1}, 0},
        {"objects where lists are expected, taken in key order",
         R"js({"senderChannelMappings": {"b": {"senderName": "Second", "senderChannelMappings": null},
                                       "a": {"senderName": "First", "senderChannelMappings":
                                             {"x": {"sourceChannel": 0, "sourceName": ""},
                                              "y": {"sourceChannel": 2, "sourceName": "H (t)"}}}},
             "senderDelayMappings": {"k": {"delay": 5, "senderName": "First"}}})js",
         {"First", "Second"}, {2, 0}, 1},
        {"duplicate names", R"js([{"senderName": "A"}, {"senderName": "A"}])js", {"A", "A"}, {0, 0}, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        MappingFile::Content content;
        std::string error;
        ASSERT_TRUE(MappingFile::parse(c.text, content, error)) << error;
        // The sizes must agree before the loop indexes both lists; a mismatch stops the test here.
        ASSERT_EQ(content.senders.size(), c.senders.size());
        for (size_t i = 0; i < c.senders.size(); ++i) {
            EXPECT_EQ(content.senders[i].name, c.senders[i]);
            EXPECT_EQ(content.senders[i].channels.size(), c.channels[i]);
        }
        EXPECT_EQ(content.delays.size(), c.delays);
    }
}

TEST(MappingFile, ReadsChannelsFromOneTruncatesFractionsAndMissingVideoIsNone)
{
    MappingFile::Content content;
    std::string error;
    ASSERT_TRUE(MappingFile::parse(R"js({"senderChannelMappings": [{"senderName": "A",
        "senderChannelMappings": [{"sourceChannel": 3.9, "sourceName": "H (t)"},
                                  {"sourceChannel": 0, "sourceName": ""}]}],
        "senderDelayMappings": [{"senderName": "A", "delay": -250.7}]})js",
                                   content, error))
        << error;
    ASSERT_EQ(content.senders.size(), 1u);
    // 3.9 is cut to 3 and becomes index 2, while 0 means no source and reads as -1.
    EXPECT_EQ(routeOf(content.senders[0].channels[0]).sourceChannel, 2);
    EXPECT_EQ(routeOf(content.senders[0].channels[0]).sourceName, "H (t)");
    EXPECT_EQ(routeOf(content.senders[0].channels[1]).sourceChannel, -1);
    EXPECT_EQ(content.senders[0].videoSource, "");
    ASSERT_EQ(content.delays.size(), 1u);
    // The fraction is dropped towards zero; rounding down would give -251.
    EXPECT_EQ(content.delays[0].second, -250);
}

TEST(MappingFile, RefusesWhatIsNotAMappingFileAndSaysWhy)
{
    struct Case {
        const char* text;
        const char* says;
    };
    // Messages count entries from 1, hence "sender 1" and "delay 1". A number in quotes is not
    // converted, and 1e30, though valid JSON, is refused because it does not fit a channel number.
    const Case cases[] = {
        {"{\"senderChannelMappings\": [", "not valid JSON"},
        {"sendersChannelMappings", "not valid JSON"},
        {"42", "root is a number"},
        {"\"text\"", "root is a string"},
        {R"js({"senderChannelMappings": "A"})js", "\"senderChannelMappings\" is a string"},
        {R"js({"senderChannelMappings": [3]})js", "sender 1 is not an object"},
        {R"js([{"senderName": 7}])js", "\"senderName\" is a number"},
        {R"js([{"senderChannelMappings": []}])js", "has no \"senderName\""},
        {R"js([{"senderName": "A", "videoSource": 1}])js", "\"videoSource\" is a number"},
        {R"js([{"senderName": "A", "senderChannelMappings": [{"sourceName": "x"}]}])js", "has no \"sourceChannel\""},
        {R"js([{"senderName": "A", "senderChannelMappings": [{"sourceChannel": "1", "sourceName": "x"}]}])js", "is a string, not a number"},
        {R"js([{"senderName": "A", "senderChannelMappings": [{"sourceChannel": 1e30, "sourceName": "x"}]}])js", "out of range"},
        {R"js({"senderDelayMappings": [{"senderName": "A", "delay": "100"}]})js", "delay 1"},
        {R"js({"senderDelayMappings": true})js", "\"senderDelayMappings\" is a boolean"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        MappingFile::Content content;
        std::string error;
        EXPECT_FALSE(MappingFile::parse(c.text, content, error));
        EXPECT_NE(error.find(c.says), std::string::npos) << error;
        // Some cases fail after a valid sender name has been read, so this shows that a refusal
        // hands back no half-read senders.
        EXPECT_TRUE(content.senders.empty());
    }
}

TEST(MappingFile, ReplacingIsAllOrNothing)
{
    // The process id in the folder name keeps test runs at the same time out of each other's
    // files.
    const auto folder = std::filesystem::temp_directory_path() / ("mapping-" + std::to_string(getpid()));
    std::filesystem::create_directories(folder);
    const std::string path = (folder / "file.vltrnc").string();
    ASSERT_TRUE(MappingFile::writeAtomically(path, "old\n"));
    ASSERT_TRUE(MappingFile::writeAtomically(path, "new\n"));
    EXPECT_EQ(readFile(path), "new\n");

    // When the new version cannot be written completely, the old one stays as it was.
    std::filesystem::create_directory(path + ".saving");
    // A directory now occupies the name with ".saving" added, where the new text would be written
    // first, so the call has to fail before it touches the real file.
    EXPECT_FALSE(MappingFile::writeAtomically(path, "newer\n"));
    EXPECT_EQ(readFile(path), "new\n");
    std::filesystem::remove(path + ".saving");
    // A missing parent folder is a failure too; the writer does not create it.
    EXPECT_FALSE(MappingFile::writeAtomically((folder / "missing" / "file.vltrnc").string(), "x"));
    std::filesystem::remove_all(folder);
}

TEST(MappingFile, TheSendersAreWrittenByNameSoTheSameRoutingWritesTheSameFile)
{
    SenderRecords records;
    for (const char* name : {"Zulu", "Alpha", "Mike"})
        records[name] = senderRecord(0.0, {SenderChannel()});
    const std::string text = MappingFile::serialize(records);
    const size_t alpha = text.find("\"Alpha\"");
    const size_t mike = text.find("\"Mike\"");
    const size_t zulu = text.find("\"Zulu\"");
    // Checking the last name is enough: npos is the largest size_t, so if "Alpha" or "Mike" were
    // absent, one of the comparisons below would fail.
    ASSERT_NE(zulu, std::string::npos) << text;
    EXPECT_LT(alpha, mike);
    EXPECT_LT(mike, zulu);
    // The delays follow the same order.
    EXPECT_LT(text.find("\"Alpha\"", text.find("senderDelayMappings")),
              text.find("\"Zulu\"", text.find("senderDelayMappings")));
}
