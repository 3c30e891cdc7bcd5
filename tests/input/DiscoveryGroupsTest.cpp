// The groups of veltrane.conf reach the NDI library: the engine's finder looks only in them and
// its senders are announced in them, as the project's runtime sees it.
#include "NdiNetwork.h"
#include "input/NDISourceFinder.h"
#include "records/SenderData.h"
#include "support/Eventually.h"
#include "support/RuntimeDir.h"

#include <gtest/gtest.h>

#include <chrono>
#include <set>
#include <string>

using namespace std::chrono_literals;

namespace {

// Copies the names, because the library's list is good only until the finder is next asked or
// destroyed. The set drops the order, so a comparison with == also shows that no other source is
// seen. It does not wait, so callers poll it.
std::set<std::string> namesOf(NDIlib_find_instance_t finder)
{
    uint32_t count = 0;
    const NDIlib_source_t* sources = NDIlib_find_get_current_sources_v2(finder, &count);
    std::set<std::string> names;
    for (uint32_t i = 0; i < count; ++i)
        names.insert(sources[i].p_ndi_name);
    return names;
}

// A sender of the runtime in `groups` (null: public).
NDIlib_send_instance_t sender(const char* name, const char* groups)
{
    NDIlib_send_create_t settings;
    settings.p_ndi_name = name;
    settings.p_groups = groups;
    return NDIlib_send_create_v2(&settings);
}

NDIlib_find_instance_t finder(const char* groups)
{
    NDIlib_find_create_t settings;
    settings.p_groups = groups;
    return NDIlib_find_create_v3(&settings);
}

// The groups are set for the whole process, so each test puts them back to none for the next one.
class Groups : public ::testing::Test {
protected:
    void TearDown() override { NdiNetwork::set({}); }
    RuntimeDir dir;
};

}  // namespace

TEST_F(Groups, TheEnginesFinderLooksOnlyInTheGroupsGiven)
{
    const NDIlib_send_instance_t inStudio = sender("In Studio A", "Studio A,Studio B");
    const NDIlib_send_instance_t inPublic = sender("In Public", nullptr);
    // The runtime is asked for the full name, since a finder reports the machine's name along with
    // the sender's own.
    const std::string studioName = NDIlib_send_get_source_name(inStudio)->p_ndi_name;
    const std::string publicName = NDIlib_send_get_source_name(inPublic)->p_ndi_name;

    {
        // Set before the finder is made. The lower-case name must still match "Studio A", one of
        // the two groups the sender is in.
        NdiNetwork::set({"studio a", ""});
        NDISourceFinder grouped;
        EXPECT_TRUE(eventually([&] { return namesOf(grouped.findInstance) == std::set<std::string> {studioName}; },
                               3000ms));
    }
    {
        // With no groups given, only the public sender may be seen.
        NdiNetwork::set({});
        NDISourceFinder plain;
        EXPECT_TRUE(eventually([&] { return namesOf(plain.findInstance) == std::set<std::string> {publicName}; },
                               3000ms));
    }
    NDIlib_send_destroy(inStudio);
    NDIlib_send_destroy(inPublic);
}

TEST_F(Groups, TheEnginesSendersAreAnnouncedInTheGroupsGiven)
{
    // The groups must be in place before setupNdiSenderData makes the sender that is announced in
    // them.
    NdiNetwork::set({"Studio A", ""});
    SenderData out("Out");
    out.setupNdiSenderData(2, 48000, 512, true);
    ASSERT_NE(out.senderRecord->sendInstance, nullptr);
    const std::string fullName = out.senderRecord->fullName;

    // The group is asked for in capitals and after a space, and must match all the same.
    const NDIlib_find_instance_t studio = finder("Public, STUDIO A");
    const NDIlib_find_instance_t elsewhere = finder(nullptr);
    EXPECT_TRUE(eventually([&] { return namesOf(studio).count(fullName) == 1; }, 3000ms));
    // An absence cannot be waited for, so this is read once, after the other finder has seen the
    // sender.
    EXPECT_EQ(namesOf(elsewhere).count(fullName), 0u);
    NDIlib_find_destroy(studio);
    NDIlib_find_destroy(elsewhere);
    // The test destroys the instance itself, then clears the handle so that the record does not
    // keep a dead one.
    NDIlib_send_destroy(out.senderRecord->sendInstance);
    out.senderRecord->sendInstance = nullptr;
}
