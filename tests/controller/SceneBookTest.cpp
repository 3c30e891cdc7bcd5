// Scenes: named snapshots of the routing kept as files, recalled in place through the routing
// service, only where they differ, with the recall-safe senders and locks left alone.
#include "controller/MappingFile.h"
#include "controller/RoutingEngine.h"
#include "support/CapturedLog.h"
#include "support/RuntimeDir.h"
#include "support/SilentListener.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

namespace fs = std::filesystem;
using Refusal = RoutingResult::Refusal;

namespace {

// Changes made through the service or the scenes are checked only after apply() has run the
// engine's queue, so a test that reads the snapshot or the revision calls apply() first.
class SceneBookTest : public ::testing::Test {
protected:
    // EXPECT is used here since gtest's ASSERT macros return from the function, which a
    // constructor does not allow.
    SceneBookTest()
    {
        engine.blocks().setFormat(48000, 512);
        for (const char* name : {"A", "B", "C"})
            EXPECT_TRUE(service().addSender(name, 2).applied());
        apply();
    }
    RoutingService& service() { return engine.routing(); }
    SceneBook& scenes() { return engine.scenes(); }
    void apply() { engine.processQueue(); }
    // A failed ASSERT returns from this helper only, not from the test that called it, so the test
    // runs on with the route missing.
    void route(const std::string& source, int sourceChannel, const std::string& sender, int channel)
    {
        ASSERT_TRUE(service().connect(source, sourceChannel, sender, channel).applied());
        apply();
    }
    // Writes one token and a space per channel: a sender of two channels fed on the first by X
    // channel 0 gives "X0 - ". Only the first input of a channel is shown, so a second one on it
    // would go unnoticed. The trailing space belongs to the expected strings.
    std::string feeds(const std::string& sender)
    {
        std::string text;
        for (const SenderChannel& channel : engine.state().snapshot()->senders.at(sender).channels)
            text += channel.inputs.empty() ? std::string("-") + " "
                                           : channel.inputs.front().sourceName +
                                                 std::to_string(channel.inputs.front().sourceChannel) + " ";
        return text;
    }
    std::string folder() const { return dir.path() + "/data/Tolvex/Veltrane/scenes"; }

    // Members are built in this order and destroyed in reverse, so the directory, log and listener
    // exist before the engine, which holds the listener's address, and outlast it.
    RuntimeDir dir;
    CapturedLog log;
    SilentListener listener;
    RoutingEngine engine {&listener, RoutingEngine::Clock::None};
};

}  // namespace

TEST_F(SceneBookTest, AreKeptListedRenamedAndRemovedAndANameIsNeverAPath)
{
    route("X", 0, "A", 0);
    // An empty sender list saves all the senders, as the count of 3 in the listing below confirms;
    // the next scene names A alone.
    ASSERT_TRUE(scenes().save("Show / open", {}, false).applied());
    ASSERT_TRUE(scenes().save("../../escape", {"A"}, false).applied());
    EXPECT_EQ(int(scenes().save("Show / open", {}, false).refusal), int(Refusal::Conflict));
    EXPECT_TRUE(scenes().save("Show / open", {}, true).applied()) << "written over when asked";
    EXPECT_EQ(int(scenes().save("", {}, false).refusal), int(Refusal::Invalid));
    EXPECT_EQ(int(scenes().save("tab\there", {}, false).refusal), int(Refusal::Invalid));
    EXPECT_EQ(int(scenes().save("x", {"Nobody"}, false).refusal), int(Refusal::NotFound));
    // Every file is in the scenes' folder, none elsewhere.
    size_t files = 0;
    // A mapping file outside the folder fails the test unless it has the one file name allowed
    // here. Anything else adds 1 if it lies directly in the folder and 0 if not. Three successful
    // saves give 2, since the third wrote over the first.
    for (const auto& entry : fs::recursive_directory_iterator(dir.path()))
        if (entry.path().extension() == ".vltrnc" && entry.path().parent_path() != folder() &&
            entry.path().filename() != "sendersChannelMappings.vltrnc")
            ADD_FAILURE() << entry.path();
        else
            files += entry.path().parent_path() == folder();
    EXPECT_EQ(files, 2u);

    std::vector<SceneBook::Entry> listed = scenes().list();
    ASSERT_EQ(listed.size(), 2u);
    // The listing is not in the order of saving: this scene was saved second and comes first.
    EXPECT_EQ(listed[0].name, "../../escape");
    EXPECT_EQ(listed[0].senders, std::vector<std::string> {"A"});
    EXPECT_EQ(listed[1].name, "Show / open");
    EXPECT_EQ(listed[1].senders.size(), 3u);

    EXPECT_EQ(int(scenes().rename("Show / open", "../../escape").refusal), int(Refusal::Conflict));
    ASSERT_TRUE(scenes().rename("Show / open", "Act 2").applied());
    EXPECT_EQ(int(scenes().rename("Show / open", "Act 3").refusal), int(Refusal::NotFound));
    ASSERT_TRUE(scenes().remove("../../escape").applied());
    EXPECT_EQ(int(scenes().remove("../../escape").refusal), int(Refusal::NotFound));
    listed = scenes().list();
    // The check matters below too: the file is taken as the folder's first entry, and directory
    // order is unspecified, so only one may be left.
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_EQ(listed[0].name, "Act 2");

    // A scene file is a mapping file of its senders, as Load Config reads it.
    std::ifstream in(fs::directory_iterator(folder())->path());
    std::stringstream text;
    text << in.rdbuf();
    MappingFile::Content content;
    std::string error;
    ASSERT_TRUE(MappingFile::parse(text.str(), content, error)) << error;
    EXPECT_EQ(content.senders.size(), 3u);
}

TEST_F(SceneBookTest, APartialRecallChangesOnlyItsSendersWhereTheyDifferAndIsUndone)
{
    route("X", 0, "A", 0);
    route("X", 1, "B", 0);
    route("X", 0, "C", 1);
    ASSERT_TRUE(scenes().save("Scene", {}, false).applied());
    // The live routing now differs from the scene in one channel of each sender: A and B on
    // channel 0, C on channel 1. Asking for A and C must therefore give two changes.
    route("Y", 0, "A", 0);
    route("Y", 1, "B", 0);
    route("Y", 0, "C", 1);
    const uint64_t before = engine.state().revision();

    // A preview says what would change and changes nothing.
    SceneBook::Outcome preview = scenes().recall("Scene", {"A", "C"}, true);
    ASSERT_TRUE(preview.result.applied()) << preview.result.reason;
    ASSERT_EQ(preview.changes.size(), 2u);
    EXPECT_EQ(preview.changes[0].sender, "A");
    EXPECT_EQ(preview.changes[0].channel, 0);
    EXPECT_EQ(preview.changes[1].sender, "C");
    EXPECT_EQ(preview.changes[1].channel, 1);
    // Without running the queue, a change the preview had wrongly queued would not show in the
    // revision.
    apply();
    EXPECT_EQ(engine.state().revision(), before);

    // C is recall safe: only A changes, and only its first channel.
    ASSERT_TRUE(scenes().setRecallSafe("C", true).applied());
    // The recall safe mark counts at once, with no apply() in between. C moves from the changes to
    // the notes, and the recall still succeeds.
    SceneBook::Outcome recalled = scenes().recall("Scene", {"A", "C"}, false);
    ASSERT_TRUE(recalled.result.applied()) << recalled.result.reason;
    ASSERT_EQ(recalled.changes.size(), 1u);
    ASSERT_EQ(recalled.notes.size(), 1u);
    EXPECT_NE(recalled.notes[0].find("recall safe"), std::string::npos) << recalled.notes[0];
    apply();
    EXPECT_EQ(feeds("A"), "X0 - ");
    EXPECT_EQ(feeds("B"), "Y1 - ");
    EXPECT_EQ(feeds("C"), "- Y0 ");

    // Undone: what the recall changed is back, the rest untouched.
    route("Z", 0, "B", 1);
    // Z0 was routed to B after the recall, so an undo that put back the whole earlier routing
    // would lose it.
    ASSERT_TRUE(scenes().undo().result.applied());
    apply();
    EXPECT_EQ(feeds("A"), "Y0 - ");
    EXPECT_EQ(feeds("B"), "Y1 Z0 ");
    EXPECT_EQ(int(scenes().undo().result.refusal), int(Refusal::NotFound)) << "once";
}

TEST_F(SceneBookTest, WhatNoLongerFitsIsLeftOutAndSaidAndALockOrABadFileChangesNothing)
{
    route("X", 0, "A", 1);
    route("X", 1, "B", 1);
    ASSERT_TRUE(scenes().save("Scene", {"A", "B"}, false).applied());
    route("Y", 0, "A", 1);
    route("Y", 0, "B", 1);
    ASSERT_TRUE(service().removeSender("A").applied());
    // The removal is carried out before the name A is used again, now with one channel where the
    // scene holds two.
    apply();
    ASSERT_TRUE(service().addSender("A", 1).applied());
    apply();

    // A held by a lock: nothing is recalled, and who holds it is said.
    {
        const Caller ann {"ann", Caller::Role::Operate};
        // The lock is set in ann's name only while this object lives; the recall below runs after
        // the scope has ended.
        const RoutingService::ActingAs acting(ann);
        ASSERT_TRUE(service().setSenderLock("B", SenderLock::Kind::Locked).applied());
    }
    apply();
    const uint64_t before = engine.state().revision();
    // An empty list recalls every sender of the scene, so the lock on B alone refuses the whole
    // call, A included.
    SceneBook::Outcome refused = scenes().recall("Scene", {}, false);
    EXPECT_EQ(int(refused.result.refusal), int(Refusal::Locked));
    EXPECT_EQ(refused.result.heldBy, "ann");
    apply();
    EXPECT_EQ(engine.state().revision(), before);
    ASSERT_TRUE(service().setSenderLock("B", std::nullopt).applied());
    apply();

    // A now has one channel: the scene's second is left out, and said.
    SceneBook::Outcome recalled = scenes().recall("Scene", {}, false);
    ASSERT_TRUE(recalled.result.applied()) << recalled.result.reason;
    ASSERT_EQ(recalled.notes.size(), 1u);
    // The message counts channels from one: the scene's channel index 1 is its channel 2, the only
    // one beyond A's single channel, hence "2 to 2".
    EXPECT_NE(recalled.notes[0].find("has 1 channels now: channels 2 to 2 left out"), std::string::npos)
        << recalled.notes[0];
    apply();
    EXPECT_EQ(feeds("A"), "- ");
    EXPECT_EQ(feeds("B"), "- X1 ");

    // A file that cannot be read changes nothing and says why.
    for (const auto& entry : fs::directory_iterator(folder()))
        if (entry.path().extension() == ".vltrnc")
            std::ofstream(entry.path()) << "{ not json";
    // Each temporary stream emptied its file, wrote the text and closed at the end of its
    // statement, so the recall finds the broken content on disk.
    const uint64_t now = engine.state().revision();
    const SceneBook::Outcome broken = scenes().recall("Scene", {}, false);
    EXPECT_EQ(int(broken.result.refusal), int(Refusal::Failed));
    EXPECT_NE(broken.result.reason.find("cannot be read"), std::string::npos) << broken.result.reason;
    // A scene that does not exist is told apart from one whose file is unreadable: NotFound here,
    // Failed above.
    EXPECT_EQ(int(scenes().recall("Nothing", {}, false).result.refusal), int(Refusal::NotFound));
    apply();
    EXPECT_EQ(engine.state().revision(), now);
}
