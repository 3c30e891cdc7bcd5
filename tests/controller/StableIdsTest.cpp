// The protocols' ids: one per name for as long as the name is in use, kept in the mapping file
// beside the routing, and never in the routing's way.
#include "controller/MappingFile.h"
#include "controller/StableIds.h"
#include "records/NDISenderData.h"

#include <gtest/gtest.h>

#include <string>

namespace {

std::function<std::string()> counter(int& next)
{
    return [&next] { return "id-" + std::to_string(next++); };
}

}  // namespace

TEST(StableIds, ANameKeepsItsIdAndAnIdAlreadyGivenIsNeverGivenTwice)
{
    StableIds ids;
    int next = 0;
    const std::string a = ids.idFor("inputs", "A", counter(next));
    EXPECT_EQ(ids.idFor("inputs", "A", counter(next)), a);
    // The maker returns the id of "A" first: asked again, it gives "B" one of its own.
    int clash = 0;
    const std::string b = ids.idFor("inputs", "B", counter(clash));
    EXPECT_NE(b, a);
    EXPECT_EQ(ids.nameOf("inputs", b), "B");
    // Sections are apart: the same name has another id in another.
    EXPECT_EQ(ids.idFor("outputs", "A", [] { return std::string("out-A"); }), "out-A");
}

TEST(StableIds, ThePastNamesOfAFullSectionGoLeastRecentlyUsedFirst)
{
    StableIds ids;
    int next = 0;
    for (size_t i = 0; i < StableIds::kMaxPerSection; ++i)
        ids.idFor("inputs", "source " + std::to_string(i), counter(next));
    const std::string kept = ids.idFor("inputs", "source 0", counter(next));  // used again: the newest
    ids.idFor("inputs", "one more", counter(next));
    const StableIds::Sections sections = ids.sections();
    EXPECT_EQ(sections.at("inputs").size(), StableIds::kMaxPerSection);
    EXPECT_EQ(sections.at("inputs").count("source 1"), 0u) << "the one unused longest goes";
    EXPECT_EQ(sections.at("inputs").at("source 0"), kept);
}

TEST(StableIds, TheMappingFileKeepsThemInASectionOfTheirOwn)
{
    StableIds ids;
    ids.idFor("channelmapping-inputs", "HOST (Camera 1)", [] { return std::string("in-1"); });
    ids.idFor("node", "self", [] { return std::string("3110deeb-6fac-4e6b-8957-b471059e9024"); });
    const std::string text = MappingFile::serialize({}, {}, {}, ids.sections());
    MappingFile::Content content;
    std::string error;
    ASSERT_TRUE(MappingFile::parse(text, content, error)) << error;
    EXPECT_EQ(content.stableIds, ids.sections());
    StableIds restored;
    restored.restore(content.stableIds);
    EXPECT_EQ(restored.idFor("channelmapping-inputs", "HOST (Camera 1)", [] { return std::string("new"); }), "in-1");
    // Without ids the file is what it always was.
    EXPECT_EQ(MappingFile::serialize({}), MappingFile::serialize({}, {}, {}, {}));
    EXPECT_EQ(MappingFile::serialize({}).find("stableIds"), std::string::npos);
}

TEST(StableIds, ABrokenIdsSectionIsSkippedAndTheRoutingStillLoads)
{
    const char* cases[] = {
        R"({"senderChannelMappings": [{"senderName": "S", "senderChannelMappings": null}], "stableIds": 7})",
        R"({"senderChannelMappings": [{"senderName": "S", "senderChannelMappings": null}], "stableIds": {"inputs": [1]}})",
        R"({"senderChannelMappings": [{"senderName": "S", "senderChannelMappings": null}], "stableIds": {"inputs": {"A": 1, "B": "in-b"}}})",
    };
    for (const char* text : cases) {
        SCOPED_TRACE(text);
        MappingFile::Content content;
        std::string error;
        ASSERT_TRUE(MappingFile::parse(text, content, error)) << error;
        ASSERT_EQ(content.senders.size(), 1u);
        for (const auto& [section, entries] : content.stableIds)
            for (const auto& [name, id] : entries)
                EXPECT_EQ(name + "=" + id, "B=in-b") << "only a string under a name under a section is an id";
    }
    StableIds ids;
    ids.restore({{"inputs", {{"A", "same"}, {"B", "same"}, {"", "x"}, {"C", ""}}}});
    EXPECT_EQ(ids.sections().at("inputs").size(), 1u) << "one id, one name; empty ones are none";
}
