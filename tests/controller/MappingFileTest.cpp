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

std::string readFile(const std::string& path)
{
    std::ifstream file(path);
    std::ostringstream text;
    text << file.rdbuf();
    return text.str();
}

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

    EXPECT_EQ(MappingFile::serialize({}),
              "{\n    \"senderChannelMappings\": null,\n    \"senderDelayMappings\": null\n}\n");
    SenderRecords zero;
    zero["Zero"] = senderRecord(0.0005);  // rounds half away from zero: 0.5 ms -> 1
    const std::string text = MappingFile::serialize(zero);
    EXPECT_NE(text.find("\"senderChannelMappings\": null,\n            \"senderName\": \"Zero\",\n            \"videoSource\": \"\""), std::string::npos) << text;
    EXPECT_NE(text.find("\"delay\": 1,"), std::string::npos) << text;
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
    EXPECT_EQ(routeOf(content.senders[0].channels[0]).sourceChannel, 2);
    EXPECT_EQ(routeOf(content.senders[0].channels[0]).sourceName, "H (t)");
    EXPECT_EQ(routeOf(content.senders[0].channels[1]).sourceChannel, -1);
    EXPECT_EQ(content.senders[0].videoSource, "");
    ASSERT_EQ(content.delays.size(), 1u);
    EXPECT_EQ(content.delays[0].second, -250);
}

TEST(MappingFile, RefusesWhatIsNotAMappingFileAndSaysWhy)
{
    struct Case {
        const char* text;
        const char* says;
    };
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
        EXPECT_TRUE(content.senders.empty());
    }
}

TEST(MappingFile, ReplacingIsAllOrNothing)
{
    const auto folder = std::filesystem::temp_directory_path() / ("mapping-" + std::to_string(getpid()));
    std::filesystem::create_directories(folder);
    const std::string path = (folder / "file.vltrnc").string();
    ASSERT_TRUE(MappingFile::writeAtomically(path, "old\n"));
    ASSERT_TRUE(MappingFile::writeAtomically(path, "new\n"));
    EXPECT_EQ(readFile(path), "new\n");

    // When the new version cannot be written completely, the old one stays as it was.
    std::filesystem::create_directory(path + ".saving");
    EXPECT_FALSE(MappingFile::writeAtomically(path, "newer\n"));
    EXPECT_EQ(readFile(path), "new\n");
    std::filesystem::remove(path + ".saving");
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
    ASSERT_NE(zulu, std::string::npos) << text;
    EXPECT_LT(alpha, mike);
    EXPECT_LT(mike, zulu);
    // The delays follow the same order.
    EXPECT_LT(text.find("\"Alpha\"", text.find("senderDelayMappings")),
              text.find("\"Zulu\"", text.find("senderDelayMappings")));
}
