// Recalls at a set time: made once their time comes, as whoever set them, never before; cancelled
// ones never; one whose time passed while the application was down is not made late.
#include "controller/RoutingEngine.h"
#include "controller/SceneSchedule.h"
#include "support/CapturedLog.h"
#include "support/Eventually.h"
#include "support/RuntimeDir.h"
#include "support/SilentListener.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fstream>
#include <thread>

using namespace std::chrono_literals;
using Refusal = RoutingResult::Refusal;
using State = SceneSchedule::State;

namespace {

// Runs a SceneSchedule against a real RoutingEngine whose clock is off, so queued changes take
// hold when a test calls apply() or feed(). The fixture saves the scene "Opening" while X feeds
// channel 0 of Air, then puts Y there: reading "X" later means a recall or batch was made, "Y"
// that nothing happened. Tests set entries as the local administrator or inside an ActingAs scope,
// start the schedule and poll it together with the feed until a deadline. Several then open a
// second schedule on the same file, to see what a restart keeps.
class SceneScheduleTest : public ::testing::Test {
protected:
    SceneScheduleTest()
    {
        // The rate matters to the crossfade test, which counts on 48 samples per millisecond.
        engine.blocks().setFormat(48000, 512);
        EXPECT_TRUE(engine.routing().addSender("Air", 1).applied());
        apply();
        EXPECT_TRUE(engine.routing().connect("X", 0, "Air", 0).applied());
        apply();
        // Must come after X is in force and before Y is connected, or a recall of "Opening" could
        // not be told from the state the tests begin with.
        EXPECT_TRUE(engine.scenes().save("Opening", {}, false).applied());
        EXPECT_TRUE(engine.routing().connect("Y", 0, "Air", 0).applied());
        apply();
    }
    void apply() { engine.processQueue(); }
    // Not a plain getter: it first drains the engine's queue, so a change made on the schedule's
    // side shows up here. Only the channel's first input is looked at, and "-" stands for a
    // channel with none.
    std::string feed()
    {
        apply();
        const SenderChannel& channel = engine.state().snapshot()->senders.at("Air").channels.at(0);
        return channel.inputs.empty() ? "-" : channel.inputs.front().sourceName;
    }
    // An id that is not listed reads as Cancelled too, so only the other states prove that the
    // entry is there.
    State stateOf(SceneSchedule& schedule, uint64_t id)
    {
        for (const SceneSchedule::Entry& entry : schedule.list())
            if (entry.id == id)
                return entry.state;
        return State::Cancelled;
    }
    std::string file() const { return dir.path() + "/schedule.json"; }

    // Members are destroyed in reverse order: the engine goes first, while the listener it was
    // given and the directory are still there.
    RuntimeDir dir;
    CapturedLog log;
    SilentListener listener;
    RoutingEngine engine {&listener, RoutingEngine::Clock::None};
};

}  // namespace

TEST_F(SceneScheduleTest, ARecallIsMadeWhenItsTimeComesAsItsUserAndNeverBeforeOrOnceCancelled)
{
    SceneSchedule schedule(engine.scenes(), file());
    schedule.start();
    uint64_t later = 0;
    uint64_t cancelled = 0;
    // The recall to be cancelled is due at 300 ms and this one at 800 ms. After the 400 ms sleep
    // below, the first time has surely passed, while on a quick machine this one is still about
    // 400 ms away.
    const SceneSchedule::Clock::time_point laterAt = SceneSchedule::Clock::now() + 800ms;
    const Caller ann {"ann", Caller::Role::Operate};
    {
        // Calls in this block are made as ann; when the guard goes, the test is the local
        // administrator again, which the cancel further down relies on.
        const RoutingService::ActingAs acting(ann);
        ASSERT_TRUE(schedule.add("Opening", {}, laterAt, &later).applied());
        ASSERT_TRUE(schedule.add("Opening", {}, SceneSchedule::Clock::now() + 300ms, &cancelled).applied());
        // The id pointer may be null when the caller has no use for the id.
        EXPECT_EQ(int(schedule.add("Opening", {}, SceneSchedule::Clock::now() - 1s, nullptr).refusal),
                  int(Refusal::Invalid));
        EXPECT_EQ(int(schedule.add("Nothing", {}, SceneSchedule::Clock::now() + 1s, nullptr).refusal),
                  int(Refusal::NotFound));
    }
    {
        const Caller viewer {"wall", Caller::Role::View};
        const Caller bob {"bob", Caller::Role::Operate};
        const RoutingService::ActingAs asViewer(viewer);
        EXPECT_EQ(int(schedule.add("Opening", {}, SceneSchedule::Clock::now() + 1s, nullptr).refusal),
                  int(Refusal::Forbidden));
        // Set over the viewer's guard in the same block, so bob is now the one acting. He has the
        // same role as ann, so his refusal is about whose entry it is.
        const RoutingService::ActingAs asBob(bob);
        EXPECT_EQ(int(schedule.cancel(cancelled).refusal), int(Refusal::Forbidden)) << "only ann or an administrator";
    }
    ASSERT_TRUE(schedule.cancel(cancelled).applied()) << "the local administrator may";
    // Conflict rather than NotFound: a cancelled entry stays in the list with its final state.
    EXPECT_EQ(int(schedule.cancel(cancelled).refusal), int(Refusal::Conflict));

    // The cancelled one's time passes with nothing recalled; the other is not made before its
    // time (read in this order, so that a busy machine's late look proves nothing wrong).
    std::this_thread::sleep_for(400ms);
    const std::string fed = feed();
    const State seen = stateOf(schedule, later);
    const SceneSchedule::Clock::time_point seenAt = SceneSchedule::Clock::now();
    // The feed was read before the state. If the recall is still waiting now, it was not made back
    // then either, so an "X" could only come from the cancelled one. If it is no longer waiting,
    // the clock, read last, must have reached its time less kLead.
    if (seen == State::Waiting)
        EXPECT_EQ(fed, "Y") << "the cancelled recall was made";
    else
        EXPECT_GE(seenAt, laterAt - SceneSchedule::kLead) << "made before its time";
    // The state is asked first, so the queue is drained only once the recall has fired. The ten
    // seconds merely bound a failing run; a good one ends as soon as both hold.
    EXPECT_TRUE(eventually([&] { return stateOf(schedule, later) == State::Fired && feed() == "X"; }, 10s));
    EXPECT_EQ(stateOf(schedule, cancelled), State::Cancelled);

    // Kept over a restart as they ended.
    schedule.stop();
    // Never started: the constructor alone reads the entries back from the file.
    SceneSchedule again(engine.scenes(), file());
    EXPECT_EQ(stateOf(again, later), State::Fired);
    EXPECT_EQ(stateOf(again, cancelled), State::Cancelled);
}

TEST_F(SceneScheduleTest, ARecallWhoseTimePassedWhileTheApplicationWasDownIsNotMadeAndIsSaid)
{
    // The file keeps times as milliseconds since the epoch of the schedule's clock.
    const long long past = std::chrono::duration_cast<std::chrono::milliseconds>(
                               (SceneSchedule::Clock::now() - 1min).time_since_epoch())
                               .count();
    // The stream is a temporary, closed at the end of this statement, so the file is complete
    // before the schedule below reads it.
    std::ofstream(file()) << nlohmann::json {{"recalls",
                                              {{{"id", 7}, {"scene", "Opening"}, {"senders", nlohmann::json::array()},
                                                {"at", past}, {"user", "ann"}, {"role", "operate"},
                                                {"state", "waiting"}, {"outcome", ""}}}}}
                                 .dump();
    SceneSchedule schedule(engine.scenes(), file());
    schedule.start();
    const std::vector<SceneSchedule::Entry> entries = schedule.list();
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].state, State::Missed);
    EXPECT_NE(entries[0].outcome.find("not recalled"), std::string::npos) << entries[0].outcome;
    EXPECT_EQ(log.count(QtWarningMsg, "is not made"), 1);
    // Leaves the started schedule time to make the recall wrongly; without the wait, "Y" would
    // prove little.
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(feed(), "Y");
    // A new one after it takes the next id.
    uint64_t id = 0;
    ASSERT_TRUE(schedule.add("Opening", {}, SceneSchedule::Clock::now() + 1h, &id).applied());
    // One above the 7 read from the file: a missed entry still holds its id.
    EXPECT_EQ(id, 8u);
}

TEST_F(SceneScheduleTest, AScheduledRecallCrossfadesOverTheTimeItWasSetWith)
{
    SceneSchedule schedule(engine.scenes(), file());
    // The scene and the time are fine here, so it is the crossfade of 10001 ms that is refused.
    EXPECT_EQ(int(schedule.add("Opening", {}, SceneSchedule::Clock::now() + 1s, nullptr, 10001).refusal),
              int(Refusal::Invalid));
    schedule.start();
    uint64_t id = 0;
    ASSERT_TRUE(schedule.add("Opening", {}, SceneSchedule::Clock::now() + 200ms, &id, 1500).applied());
    EXPECT_TRUE(eventually([&] { return stateOf(schedule, id) == State::Fired && feed() == "X"; }, 10s));
    // The channel's change carries the crossfade to the mixer, in the engine's samples.
    EXPECT_EQ(engine.blocks().ndiSendersData().at("Air")->feeds.at(0).rampSamples, 1500 * 48);
    schedule.stop();
    SceneSchedule again(engine.scenes(), file());
    // Just one entry: the refused one left nothing in the file.
    ASSERT_EQ(again.list().size(), 1u);
    EXPECT_EQ(again.list()[0].crossfadeMs, 1500);
}

namespace {

RoutingService::Crosspoint route(const std::string& source, int sourceChannel, const std::string& sender,
                                 int senderChannel, bool add = false, double gainDb = 0.0, bool inverted = false)
{
    // Mind the order: a Crosspoint ends with gain, inverted, add, while the parameters above put
    // add before the gain.
    return {source, sourceChannel, sender, senderChannel, gainDb, inverted, add};
}

}  // namespace

TEST_F(SceneScheduleTest, ABatchFiresAtItsTimeAsItsUserIsInForceAndIsKeptOverARestart)
{
    SceneSchedule schedule(engine.scenes(), file());
    const Caller ann {"ann", Caller::Role::Operate};
    uint64_t id = 0;
    {
        const RoutingService::ActingAs acting(ann);
        EXPECT_EQ(int(schedule.addBatch({}, {}, SceneSchedule::Clock::now() + 1s, nullptr).refusal),
                  int(Refusal::Invalid));
        // One change over the limit, each of them well formed.
        const std::vector<RoutingService::Crosspoint> tooMany(SceneSchedule::kMaxBatch + 1, route("X", 0, "Air", 0));
        EXPECT_EQ(int(schedule.addBatch({}, tooMany, SceneSchedule::Clock::now() + 1s, nullptr).refusal),
                  int(Refusal::Invalid));
        EXPECT_EQ(int(schedule.addBatch({}, {route("X", 0, "Air", 0)}, SceneSchedule::Clock::now() - 1s, nullptr)
                          .refusal),
                  int(Refusal::Invalid));
        // The removes come first, then the adds. X comes with a gain and inverted, and Z has add
        // set, so it joins X on the channel instead of taking its place.
        ASSERT_TRUE(schedule
                        .addBatch({route("", 0, "Air", 0)},
                                  {route("X", 0, "Air", 0, false, -6.0, true),
                                   route("Z", 1, "Air", 0, true, RoutingRules::kGainOff)},
                                  SceneSchedule::Clock::now() + 200ms, &id)
                        .applied());
    }
    {
        const Caller viewer {"wall", Caller::Role::View};
        const RoutingService::ActingAs acting(viewer);
        EXPECT_EQ(int(schedule.addBatch({}, {route("X", 0, "Air", 0)}, SceneSchedule::Clock::now() + 1s, nullptr)
                          .refusal),
                  int(Refusal::Forbidden));
    }
    schedule.start();
    // Waits for the outcome, since the checks below read its text and the revision.
    EXPECT_TRUE(eventually([&] { return !schedule.list().back().outcome.empty() && feed() == "X"; }, 10s));
    // The whole list is compared, so the order of the inputs, their gains and the inversion all
    // count, and Y must be gone.
    const std::vector<Crosspoint> expected {{"X", 0, -6.0, true}, {"Z", 1, RoutingRules::kGainOff, false}};
    EXPECT_EQ(engine.state().snapshot()->senders.at("Air").channels.at(0).inputs, expected);
    const SceneSchedule::Entry fired = schedule.list().back();
    EXPECT_EQ(fired.state, State::Fired);
    EXPECT_EQ(fired.caller.user, "ann");
    EXPECT_GT(fired.revision, 0u);
    // Not an equality: the engine's revision may move on after the batch, but cannot be behind it.
    EXPECT_LE(fired.revision, engine.state().snapshot()->revision);
    EXPECT_EQ(fired.outcome, "applied at revision " + std::to_string(fired.revision));

    // Kept whole, a gain "off" too, as it ended.
    schedule.stop();
    SceneSchedule again(engine.scenes(), file());
    ASSERT_EQ(again.list().size(), 1u);
    const SceneSchedule::Entry kept = again.list()[0];
    EXPECT_TRUE(kept.batch);
    EXPECT_EQ(kept.state, State::Fired);
    EXPECT_EQ(kept.revision, fired.revision);
    ASSERT_EQ(kept.removes.size(), 1u);
    ASSERT_EQ(kept.adds.size(), 2u);
    EXPECT_EQ(kept.adds[0].gainDb, -6.0);
    EXPECT_TRUE(kept.adds[0].inverted);
    EXPECT_TRUE(kept.adds[1].add);
    EXPECT_EQ(kept.adds[1].gainDb, RoutingRules::kGainOff);
}

TEST_F(SceneScheduleTest, ABatchTheRulesRefuseChangesNothingAndSaysWhyOnItsEntry)
{
    SceneSchedule schedule(engine.scenes(), file());
    schedule.start();
    uint64_t id = 0;
    // The first change alone would hold; the second names a sender that is not there.
    ASSERT_TRUE(schedule
                    .addBatch({}, {route("X", 0, "Air", 0), route("X", 0, "Nobody", 0)},
                              SceneSchedule::Clock::now() + 100ms, &id)
                    .applied());
    EXPECT_TRUE(eventually([&] { return stateOf(schedule, id) == State::Failed; }, 10s));  // set with its outcome
    // Still "Y": the valid first change was not made on its own.
    EXPECT_EQ(feed(), "Y");
    const std::string outcome = schedule.list().back().outcome;
    EXPECT_NE(outcome.find("refused: "), std::string::npos) << outcome;
    EXPECT_NE(outcome.find("Nobody"), std::string::npos) << outcome;
    // Zero marks an entry that never took effect; a fired batch has a revision above it.
    EXPECT_EQ(schedule.list().back().revision, 0u);
}

TEST_F(SceneScheduleTest, AKeptBatchThatIsNotWholeIsNotLoadedAndAMissedOneIsNotFired)
{
    const auto millis = [](SceneSchedule::Clock::time_point at) {
        return std::chrono::duration_cast<std::chrono::milliseconds>(at.time_since_epoch()).count();
    };
    // Only the four names and channels are given; gain, inverted and add may be left out, as entry
    // 5 below shows by loading.
    const nlohmann::json good {{"sourceName", "X"}, {"sourceChannel", 0}, {"senderName", "Air"}, {"senderChannel", 0}};
    nlohmann::json badChannel = good;
    badChannel["senderChannel"] = -1;
    nlohmann::json badGain = good;
    badGain["gainDb"] = 40;
    const auto entry = [&](int id, long long at, nlohmann::json batch) {
        return nlohmann::json {{"id", id},    {"batch", std::move(batch)}, {"at", at},       {"user", "ann"},
                               {"role", "operate"}, {"state", "waiting"},  {"outcome", ""}};
    };
    const long long later = millis(SceneSchedule::Clock::now() + 1h);
    // Entries 1 and 5 are whole and stay, the first of them a minute late. In 2 one bad channel
    // drops the good change beside it as well, 3 has a gain out of range, and 4 neither adds nor
    // removes anything.
    std::ofstream(file()) << nlohmann::json {{"recalls",
                                              {entry(1, millis(SceneSchedule::Clock::now() - 1min),
                                                     {{"add", {good}}}),
                                               entry(2, later, {{"add", {good, badChannel}}}),
                                               entry(3, later, {{"add", {badGain}}}),
                                               entry(4, later, nlohmann::json::object()),
                                               entry(5, later, {{"remove", {good}}})}}}
                                 .dump();
    SceneSchedule schedule(engine.scenes(), file());
    schedule.start();
    const std::vector<SceneSchedule::Entry> entries = schedule.list();
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[0].id, 1u);
    EXPECT_EQ(entries[0].state, State::Missed);
    // Once, for entry 1: the three that were not loaded do not count as missed.
    EXPECT_EQ(log.count(QtWarningMsg, "is not made"), 1);
    EXPECT_EQ(entries[1].id, 5u);
    EXPECT_EQ(entries[1].state, State::Waiting);
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(feed(), "Y");
}
