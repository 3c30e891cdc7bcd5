// The one way into the routing: every request answered with its result, checked against the
// routing as it will stand, and in force at the revision it names.
#include "controller/RoutingEngine.h"
#include "support/ChannelRoute.h"
#include "controller/RoutingRules.h"
#include "support/CapturedLog.h"
#include "support/Eventually.h"
#include "support/RuntimeDir.h"
#include "support/SilentListener.h"

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <cmath>
#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

using namespace std::chrono_literals;
using Refusal = RoutingResult::Refusal;

namespace {

// Sends requests to the routing service and compares the answers with the published state. A
// request is checked and queued at once, and its answer holds either a revision or a refusal with
// a reason; apply then works off the queue and publishes a new snapshot, which state and feedOf
// read. The engine has no clock, so a test that leaves out apply still sees the old state. The
// tests move from single requests to limits shared by all senders, files, roles and sender locks,
// and one checks sender names without an engine.
class RoutingServiceTest : public ::testing::Test {
protected:
    RoutingServiceTest() { engine.blocks().setFormat(48000, 512); }

    RoutingService& service() { return engine.routing(); }
    // Applies what is queued and publishes the state, as a block and the housekeeping do.
    void apply() { engine.processQueue(); }
    // The snapshot is shared and does not follow later changes, so fetch it again after an apply;
    // one kept from before serves as the old side of a comparison.
    std::shared_ptr<const RoutingSnapshot> state() { return engine.state().snapshot(); }
    // Tells three cases apart: no such sender or channel, a silent channel, and a source with its
    // channel counted from 0. The local snapshot keeps the iterator valid.
    std::string feedOf(const std::string& sender, size_t channel)
    {
        const auto snapshot = state();
        const auto it = snapshot->senders.find(sender);
        if (it == snapshot->senders.end() || channel >= it->second.channels.size())
            return "no channel";
        const ChannelRoute m = routeOf(it->second.channels[channel]);
        return m.sourceChannel < 0 ? "silent" : m.sourceName + " " + std::to_string(m.sourceChannel);
    }

    // The engine is declared last because it takes the listener's address, and so that it is
    // destroyed before the members it uses.
    RuntimeDir dir;
    CapturedLog log;
    SilentListener listener;
    RoutingEngine engine {&listener, RoutingEngine::Clock::None};
};

}  // namespace

TEST_F(RoutingServiceTest, AnAppliedRequestIsInForceAtTheRevisionItNamesAndNotBefore)
{
    const RoutingResult made = service().addSender("Desk", 2);
    ASSERT_TRUE(made.applied()) << made.reason;
    // Queued, not applied: the state does not show it yet.
    EXPECT_LT(engine.state().revision(), made.revision);
    EXPECT_EQ(state()->senders.count("Desk"), 0u);
    // A request on the sender still queued is checked on the routing as it will stand.
    const RoutingResult routed = service().connect("HOST (Cam)", 1, "Desk", 0);
    ASSERT_TRUE(routed.applied()) << routed.reason;
    // Later requests get later revisions, so waiting for the last one covers those before it.
    EXPECT_GT(routed.revision, made.revision);

    std::vector<uint64_t> seen;
    const int id = engine.state().subscribe([&](uint64_t revision) { seen.push_back(revision); });
    apply();
    // The callback holds a reference to the local vector, so it has to be removed before the
    // vector goes away.
    engine.state().unsubscribe(id);
    EXPECT_GE(engine.state().revision(), routed.revision);
    // Two queued changes went in with one apply, and subscribers are told once, with the revision
    // that includes both.
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen.front(), engine.state().revision());
    EXPECT_EQ(feedOf("Desk", 0), "HOST (Cam) 1");
    EXPECT_EQ(feedOf("Desk", 1), "silent");
    // The revision is already reached, so the wait has nothing to wait for and the short limit is
    // enough.
    EXPECT_TRUE(service().awaitInForce(routed, 10ms).applied());
}

TEST_F(RoutingServiceTest, ARefusedRequestChangesNothingAndSaysWhy)
{
    ASSERT_TRUE(service().addSender("Desk", 2).applied());
    // The sender with this name exists but may not carry video, which is why the video case below
    // expects Conflict and not NotFound.
    ASSERT_TRUE(service().addSender("Monitor", 2).applied());
    apply();
    ASSERT_TRUE(service().connect("HOST (Cam)", 0, "Desk", 1).applied());
    ASSERT_TRUE(service().addSender("Full", 1).applied());
    apply();
    // Fills the single channel to its limit. The source channels have to differ, because the same
    // input twice on one channel is refused as a conflict.
    for (int i = 0; i < RoutingRules::kMaxInputsPerChannel; ++i)
        ASSERT_TRUE(service().addInput("HOST (Cam)", i, "Full", 0).applied()) << i;
    apply();
    // Taken after the setup is in force, so a revision above this one can come just from a request
    // that should have been refused.
    const uint64_t before = engine.state().revision();

    struct Case {
        const char* what;
        // Kept as a function so that requests run in the loop, one at a time under their own
        // trace, and not while the table is being built.
        std::function<RoutingResult()> request;
        Refusal refusal;
        const char* says;
    };
    const std::string longName(RoutingRules::kMaxSenderNameLength + 1, 'x');
    // The requests count channels from 0 and the reasons from 1: channel 2 of the two-channel
    // "Desk" is reported as channel 3. Values at an edge lie just past it, such as 12.1 dB, a
    // 65-character label or the input after the sixteenth.
    const std::vector<Case> cases = {
        {"a sender that is not there", [&] { return service().connect("HOST (Cam)", 0, "Nobody", 0); },
         Refusal::NotFound, "no sender \"Nobody\""},
        {"a channel past the sender's", [&] { return service().connect("HOST (Cam)", 0, "Desk", 2); },
         Refusal::NotFound, "has no channel 3"},
        {"a negative source channel", [&] { return service().connect("HOST (Cam)", -1, "Desk", 0); },
         Refusal::Invalid, "channels 1 to"},
        {"a source with no name", [&] { return service().connect("", 0, "Desk", 0); }, Refusal::Invalid,
         "needs a name"},
        {"a guarded removal of what does not feed it", [&] { return service().disconnect("Desk", 1, "HOST (Other)"); },
         Refusal::NotFound, "no connection from \"HOST (Other)\""},
        {"a name in use", [&] { return service().addSender("Desk", 2); }, Refusal::Conflict, "in use"},
        {"a name too long", [&] { return service().addSender(longName, 2); }, Refusal::Invalid, "at most"},
        {"a name with a control character", [&] { return service().addSender("A\tB", 2); }, Refusal::Invalid,
         "control character"},
        {"too many channels", [&] { return service().addSender("Huge", RoutingRules::kMaxSenderChannels + 1); },
         Refusal::Invalid, "0 to 1024 channels"},
        {"a delay past the range", [&] { return service().setDelay("Desk", RoutingRules::kMaxDelayMs + 1); },
         Refusal::Invalid, "10000 ms"},
        {"video on the monitor", [&] { return service().setVideo("Monitor", "HOST (Cam)"); }, Refusal::Conflict,
         "carries no video"},
        {"removing a sender that is not there", [&] { return service().removeSender("Nobody"); },
         Refusal::NotFound, "no sender"},
        {"a sum onto an input that is there", [&] { return service().addInput("HOST (Cam)", 0, "Desk", 1); },
         Refusal::Conflict, "feeds \"Desk\" CH 2 already"},
        {"a seventeenth input", [&] { return service().addInput("HOST (Cam)", 16, "Full", 0); }, Refusal::Conflict,
         "sums 16 inputs already"},
        {"a gain above the range", [&] { return service().addInput("HOST (Mic)", 0, "Desk", 1, 12.1); },
         Refusal::Invalid, "-96 to +12 dB"},
        {"a gain that is not a number", [&] { return service().setCrosspoint("Desk", 1, "HOST (Cam)", 0, NAN, {}); },
         Refusal::Invalid, "-96 to +12 dB"},
        {"a crosspoint that is not there", [&] { return service().setCrosspoint("Desk", 1, "HOST (Cam)", 1, -6.0, {}); },
         Refusal::NotFound, "no connection from \"HOST (Cam)\" CH 2 to \"Desk\" CH 2"},
        {"a fader below the range", [&] { return service().setChannelLevel("Desk", 0, -96.1, {}); },
         Refusal::Invalid, "a fader is \"off\" or -96"},
        {"a level on a channel that is not there", [&] { return service().setChannelLevel("Desk", 2, {}, true); },
         Refusal::NotFound, "has no channel 3"},
        {"a label too long", [&] { return service().setSenderChannelLabel("Desk", 0, std::string(65, 'l')); },
         Refusal::Invalid, "at most 64 characters"},
        {"a label with a line break", [&] { return service().setSourceChannelLabel("HOST (Cam)", 0, "a\nb"); },
         Refusal::Invalid, "control character"},
        {"a source label past the channels",
         [&] { return service().setSourceChannelLabel("HOST (Cam)", RoutingRules::kMaxSenderChannels, "x"); },
         Refusal::Invalid, "channels 1 to"},
        {"a listen with no sound card",
         [&] {
             return service().setListen({RoutingSnapshot::Listen::Kind::SourceChannel, "HOST (Cam)", 0});
         },
         Refusal::Failed, "no sound card"},
        {"taking off a listen with no sound card", [&] { return service().clearListen(); }, Refusal::Failed,
         "no sound card"},
        {"a batch with one bad route",
         [&] {
             // The first route is valid on its own, and the second names channel 9 of two. A batch
             // is checked as a whole before it is queued.
             return service().change({}, {{"HOST (Cam)", 0, "Desk", 0}, {"HOST (Cam)", 0, "Desk", 9}});
         },
         Refusal::NotFound, "has no channel 10"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const RoutingResult result = c.request();
        EXPECT_FALSE(result.applied());
        // Compared as integers so that a failure prints readable numbers.
        EXPECT_EQ(int(result.refusal), int(c.refusal));
        EXPECT_NE(result.reason.find(c.says), std::string::npos) << result.reason;
    }
    // Without this apply, something queued by mistake would go unnoticed, since the state shows
    // nothing until the queue is worked off.
    apply();
    // Nothing was queued: the batch's good half did not go in either.
    EXPECT_EQ(engine.state().revision(), before);
    EXPECT_EQ(feedOf("Desk", 0), "silent");
    EXPECT_EQ(feedOf("Desk", 1), "HOST (Cam) 0");
}

TEST_F(RoutingServiceTest, SumsGainsLevelsAndLabelsAreInTheStateAsAsked)
{
    ASSERT_TRUE(service().addSender("Desk", 2).applied());
    ASSERT_TRUE(service().connect("HOST (Mic)", 0, "Desk", 0).applied());
    apply();
    using Steps = std::vector<std::function<RoutingResult()>>;
    // Fetches the current snapshot on each call and returns a copy of the channel, so the value
    // outlives that snapshot.
    const auto channel = [&](size_t index) { return state()->senders.at("Desk").channels.at(index); };
    // Writes the inputs in their order, for example "HOST (Mic) 1 -6.0 inv;". Order matters
    // because the first input is the one a plain route reader sees.
    const auto inputs = [&](const SenderChannel& c) {
        std::string text;
        for (const Crosspoint& input : c.inputs) {
            char gain[32];
            std::snprintf(gain, sizeof gain, "%.1f", input.gainDb);
            text += input.sourceName + " " + std::to_string(input.sourceChannel) + " " +
                    (input.gainDb == RoutingRules::kGainOff ? std::string("off") : std::string(gain)) +
                    (input.inverted ? " inv" : "") + ";";
        }
        return text;
    };
    struct Case {
        const char* what;
        Steps steps;
        std::string expected;  // the inputs of channel 0 after them
    };
    // The cases run in sequence on one channel and build on each other, so their order cannot be
    // changed. Gains are held to tenths with halves away from zero: -6.04 gives -6.0 and -12.25
    // gives -12.3. Empty braces leave a value as it is.
    const std::vector<Case> cases = {
        {"a sum at a gain held to 0.1 dB, inverted",
         {[&] { return service().addInput("HOST (Mic)", 1, "Desk", 0, -6.04, true); }},
         "HOST (Mic) 0 0.0;HOST (Mic) 1 -6.0 inv;"},
        {"one crosspoint's gain and polarity changed, the other's kept",
         {[&] { return service().setCrosspoint("Desk", 0, "HOST (Mic)", 1, -12.25, false); },
          [&] { return service().setCrosspoint("Desk", 0, "HOST (Mic)", 0, RoutingRules::kGainOff, {}); }},
         "HOST (Mic) 0 off;HOST (Mic) 1 -12.3;"},
        {"one input removed", {[&] { return service().disconnect("Desk", 0, "HOST (Mic)", 0); }}, "HOST (Mic) 1 -12.3;"},
        {"a batch that sums two more",
         {[&] {
             // The last true in each route adds it to the channel's sum; the value before it is
             // the polarity. The input already there must stay in front of the two new ones.
             return service().change({}, {{"HOST (Cam)", 0, "Desk", 0, 3.0, false, true},
                                          {"HOST (Cam)", 1, "Desk", 0, 0.0, true, true}});
         }},
         "HOST (Mic) 1 -12.3;HOST (Cam) 0 3.0;HOST (Cam) 1 0.0 inv;"},
        {"every input from one source removed", {[&] { return service().disconnect("Desk", 0, "HOST (Cam)"); }},
         "HOST (Mic) 1 -12.3;"},
        {"a connect replaces the sum", {[&] { return service().connect("HOST (Cam)", 3, "Desk", 0); }},
         "HOST (Cam) 3 0.0;"},
        {"a disconnect silences it", {[&] { return service().disconnect("Desk", 0); }}, ""},
    };
    // The fader, mute and label are the channel's own: no change of its inputs touches them.
    ASSERT_TRUE(service().setChannelLevel("Desk", 0, -3.0, true).applied());
    ASSERT_TRUE(service().setSenderChannelLabel("Desk", 0, "Lead vocal").applied());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Steps of one case are queued together and applied once, so the second is checked against
        // what the first will leave.
        for (const auto& step : c.steps) {
            const RoutingResult result = step();
            ASSERT_TRUE(result.applied()) << result.reason;
        }
        apply();
        EXPECT_EQ(inputs(channel(0)), c.expected);
        EXPECT_EQ(channel(0).faderDb, -3.0);
        EXPECT_TRUE(channel(0).muted);
        EXPECT_EQ(channel(0).label, "Lead vocal");
        // The second channel guards against a change that lands on the wrong index.
        EXPECT_EQ(channel(1), SenderChannel());  // untouched
    }
    // The empty fader value leaves -3.0 in place while the mute is taken off, so the two can be
    // set apart from each other.
    ASSERT_TRUE(service().setChannelLevel("Desk", 0, {}, false).applied());
    ASSERT_TRUE(service().setSenderChannelLabel("Desk", 0, "").applied());
    apply();
    EXPECT_EQ(channel(0).faderDb, -3.0);
    EXPECT_FALSE(channel(0).muted);
    EXPECT_EQ(channel(0).label, "");
}

TEST_F(RoutingServiceTest, ASourcesLabelsAreKeptByItsNameWhileItIsAwayAndShownWhenItIsThere)
{
    // No source of this name has been announced; the label is accepted and stored under the name.
    const RoutingResult labelled = service().setSourceChannelLabel("HOST (Mic)", 2, "Kick");
    ASSERT_TRUE(labelled.applied()) << labelled.reason;
    apply();
    EXPECT_GE(engine.state().revision(), labelled.revision);
    // A label alone must not make a source appear in the state as if it were there.
    EXPECT_EQ(state()->sources.count("HOST (Mic)"), 0u);
    engine.commands().sourceListChanged({"HOST (Mic)"});
    apply();
    ASSERT_EQ(state()->sources.count("HOST (Mic)"), 1u);
    // The list reaches as far as the highest labelled channel, with empty entries in front: index
    // 2 gives three entries.
    EXPECT_EQ(state()->sources.at("HOST (Mic)").labels, (std::vector<std::string> {"", "", "Kick"}));
    ASSERT_TRUE(service().setSourceChannelLabel("HOST (Mic)", 2, "").applied());
    apply();
    // Clearing the last label empties the list; three blank entries must not stay behind.
    EXPECT_TRUE(state()->sources.at("HOST (Mic)").labels.empty());
}

TEST_F(RoutingServiceTest, AListenOnASoundCardIsInTheStateAndChangesNoRoute)
{
    // Setting this flag is what lets a listen request through; with it off, the refusal test above
    // gets Failed.
    engine.blocks().setPlaysOutput(true);
    ASSERT_TRUE(service().addSender("Desk", 2).applied());
    ASSERT_TRUE(service().connect("HOST (Mic)", 0, "Desk", 0).applied());
    apply();
    const RoutingSnapshot::Sender before = state()->senders.at("Desk");
    using Kind = RoutingSnapshot::Listen::Kind;
    // "Desk" has channels 0 and 1, so 2 is refused, and the valid request after it is the first to
    // take effect.
    const RoutingResult refused = service().setListen({Kind::SenderChannel, "Desk", 2});
    EXPECT_EQ(int(refused.refusal), int(Refusal::NotFound));
    ASSERT_TRUE(service().setListen({Kind::SenderChannel, "Desk", 1}).applied());
    apply();
    EXPECT_EQ(state()->listen, (RoutingSnapshot::Listen {Kind::SenderChannel, "Desk", 1}));
    // One listen replaces the other. The source has not been announced, and the request is
    // accepted all the same.
    ASSERT_TRUE(service().setListen({Kind::SourceChannel, "HOST (Cam)", 3}).applied());
    apply();
    EXPECT_EQ(state()->listen, (RoutingSnapshot::Listen {Kind::SourceChannel, "HOST (Cam)", 3}));
    // The whole sender is compared, so a listen built by altering routes or levels would be
    // caught.
    EXPECT_EQ(state()->senders.at("Desk"), before);
    // The sound card lost: what is listened to can still be taken off.
    engine.blocks().setPlaysOutput(false);
    // This works because something is being listened to; with no listen and no sound card the same
    // request is refused.
    ASSERT_TRUE(service().clearListen().applied());
    apply();
    EXPECT_EQ(state()->listen.kind, Kind::None);
}

TEST_F(RoutingServiceTest, WhateverAClientPutsInForceIsSavedAndALoadPutsItBackExactly)
{
    const std::string path = dir.path() + "/round-trip.vltrnc";
    engine.blocks().setPlaysOutput(true);
    using Kind = RoutingSnapshot::Listen::Kind;
    // A braced list is evaluated from left to right, so the sender is queued before the requests
    // that need it. The loop checks the answers after all of them have been made.
    for (const RoutingResult& r :
         {service().addSender("Desk", 3), service().connect("HOST (Mic)", 0, "Desk", 0),
          service().addInput("HOST (Mic)", 1, "Desk", 0, -6.5, true),
          service().addInput("HOST (Cam)", 2, "Desk", 0, RoutingRules::kGainOff),
          service().setChannelLevel("Desk", 0, -3.2, true), service().setChannelLevel("Desk", 1, RoutingRules::kGainOff, {}),
          service().setSenderChannelLabel("Desk", 2, "Talkback"), service().setSourceChannelLabel("HOST (Mic)", 1, "Kick"),
          service().setListen({Kind::SenderChannel, "Desk", 0})})
        ASSERT_TRUE(r.applied()) << r.reason;
    apply();
    const RoutingSnapshot before = *state();
    // Labels are read from the engine's tables under the lock, because the snapshot lists sources
    // that are present and these are away.
    const auto labels = [&] {
        std::lock_guard<std::mutex> lock(engine.blocks().queueMutex());
        return engine.blocks().sourceLabels();
    };
    const SourceChannelLabels labelsBefore = labels();
    const MappingSession::SaveOutcome saved = engine.session().saveChannelMappings(path);
    ASSERT_TRUE(saved.ok) << saved.reason;

    // Everything undone, then the file loaded.
    for (const RoutingResult& r : {service().removeSender("Desk"), service().setSourceChannelLabel("HOST (Mic)", 1, ""),
                                   service().clearListen()})
        ASSERT_TRUE(r.applied()) << r.reason;
    apply();
    // Makes sure the state is bare before the load, or the comparisons below could pass on what
    // was left over.
    ASSERT_EQ(state()->senders.count("Desk"), 0u);
    ASSERT_TRUE(labels().empty());
    ASSERT_TRUE(service().loadFile(path).applied());
    // An applied answer to a load does not mean its senders are in force. With no clock running,
    // the condition itself calls apply, until the sender and the listen are both back.
    ASSERT_TRUE(eventually([&] {
        apply();
        return state()->senders.count("Desk") != 0 && state()->listen == before.listen;
    }, 5000ms)) << log.all();
    // Compares the whole sender: sums, off gains, polarity, fader, mute and labels together.
    EXPECT_EQ(state()->senders.at("Desk"), before.senders.at("Desk"));
    EXPECT_EQ(labels(), labelsBefore);
    // Checks the saved labels against fixed values, so the equality above cannot hold between two
    // lists that are both wrong.
    EXPECT_EQ(labelsBefore.at("HOST (Mic)"), (std::vector<std::string> {"", "Kick"}));
}

TEST_F(RoutingServiceTest, ARouteFromOneOfTheEnginesOwnSendersIsRefused)
{
    ASSERT_TRUE(service().addSender("Out", 2).applied());
    ASSERT_TRUE(service().addSender("Desk", 2).applied());
    apply();
    const std::string out = localSourceName("Out");
    // The route is refused by the full network name of "Out", and it counts as a conflict because
    // the request itself is well formed.
    const RoutingResult result = service().connect(out, 0, "Desk", 0);
    EXPECT_EQ(int(result.refusal), int(Refusal::Conflict));
    EXPECT_NE(result.reason.find("own senders"), std::string::npos) << result.reason;
    EXPECT_EQ(int(service().setVideo("Desk", out).refusal), int(Refusal::Conflict));
}

TEST_F(RoutingServiceTest, TheChannelsInAllStayWithinWhatTheMappingFileRestores)
{
    // Four full senders take every channel the file may hold: a fifth is refused before it is
    // made, so the next start never meets a file it must refuse.
    for (int i = 0; i < 4; ++i)
        ASSERT_TRUE(service().addSender("Full " + std::to_string(i), RoutingRules::kMaxSenderChannels).applied());
    // Four times 1024 channels make 4096, the most the file may hold, so a single one more comes
    // to 4097. The count includes senders that are still queued.
    const RoutingResult fifth = service().addSender("One more", 1);
    EXPECT_EQ(int(fifth.refusal), int(Refusal::Invalid));
    EXPECT_NE(fifth.reason.find("4097 channels in all"), std::string::npos) << fifth.reason;
    // A sender removed (still queued) gives its channels back at once.
    ASSERT_TRUE(service().removeSender("Full 0").applied());
    // Accepted before any apply: the removal has already lowered the total to 3072, so the new
    // channel makes 3073.
    EXPECT_TRUE(service().addSender("One more", 1).applied());
    apply();
    EXPECT_EQ(state()->senders.size(), 4u);
}

TEST_F(RoutingServiceTest, ClientsAtOnceAreNeverBothToldYesToWhatCannotBothHold)
{
    // Eight clients race for one name: exactly one gets it.
    std::atomic<int> applied {0};
    std::vector<std::thread> clients;
    for (int i = 0; i < 8; ++i)
        clients.emplace_back([&] {
            // Checking the name and queuing the sender must happen as one step. If two clients
            // could check before either had queued, both would be told yes.
            if (service().addSender("Shared", 2).applied())
                ++applied;
        });
    for (std::thread& client : clients)
        client.join();
    // This count is the real check, since the state is keyed by name and could not show a second
    // sender anyway.
    EXPECT_EQ(applied.load(), 1);
    apply();
    EXPECT_EQ(state()->senders.count("Shared"), 1u);
}

TEST_F(RoutingServiceTest, VideoAndDelaysAreInTheStateAndAVideoSourceIsClearedThroughTheQueue)
{
    ASSERT_TRUE(service().addSender("Desk", 2).applied());
    // Not in the tables yet: a delay needs the sender's ring.
    EXPECT_EQ(int(service().setDelay("Desk", 120).refusal), int(Refusal::Conflict));
    apply();
    const RoutingResult delay = service().setDelay("Desk", 120);
    ASSERT_TRUE(delay.applied()) << delay.reason;
    ASSERT_TRUE(service().setVideo("Desk", "HOST (Cam)").applied());
    apply();
    EXPECT_GE(engine.state().revision(), delay.revision);
    EXPECT_EQ(state()->senders.at("Desk").delayMs, 120);
    EXPECT_EQ(state()->senders.at("Desk").videoSource, "HOST (Cam)");

    // Naming a source makes the removal conditional: it goes through just when that source is the
    // one in place, so a client with an outdated view cannot remove another's choice.
    EXPECT_EQ(int(service().clearVideo("Desk", "HOST (Other)").refusal), int(Refusal::NotFound));
    const RoutingResult cleared = service().clearVideo("Desk", "HOST (Cam)");
    ASSERT_TRUE(cleared.applied());
    // Queued like every other change: in force once applied, not before.
    EXPECT_EQ(state()->senders.at("Desk").videoSource, "HOST (Cam)");
    apply();
    EXPECT_EQ(state()->senders.at("Desk").videoSource, "");

    // The old snapshot is held on to, and the later apply leaves it as it was, which makes the
    // comparison below possible.
    const auto before = state();
    ASSERT_TRUE(service().connect("HOST (Cam)", 0, "Desk", 1).applied());
    apply();
    const RoutingSnapshot::Changes moved = RoutingSnapshot::changes(*before, *state());
    // The new route alters "Desk" and nothing else, so it is the one name listed as changed.
    EXPECT_EQ(moved.sendersChanged, std::vector<std::string> {"Desk"});
    EXPECT_TRUE(moved.sendersRemoved.empty());
}

TEST_F(RoutingServiceTest, DisconnectAllSilencesEveryChannelAndVideoInOneGo)
{
    ASSERT_TRUE(service().addSender("A", 2).applied());
    ASSERT_TRUE(service().addSender("B", 1).applied());
    // Nothing has been applied yet: both senders, the batch, the video and the request to remove
    // them all wait in one queue. This shows that disconnecting everything also covers routes that
    // are not in force.
    ASSERT_TRUE(service().change({}, {{"HOST (Cam)", 0, "A", 0}, {"HOST (Cam)", 1, "A", 1}, {"HOST (Mic)", 0, "B", 0}})
                    .applied());
    ASSERT_TRUE(service().setVideo("A", "HOST (Cam)").applied());
    const RoutingResult all = service().disconnectAll();
    ASSERT_TRUE(all.applied());
    apply();
    // One revision stands for the whole removal, however many channels it silenced.
    EXPECT_GE(engine.state().revision(), all.revision);
    for (const auto& [name, sender] : state()->senders) {
        SCOPED_TRACE(name);
        EXPECT_EQ(sender.videoSource, "");
        for (const SenderChannel& m : sender.channels)
            EXPECT_TRUE(m.inputs.empty());
    }
}

TEST_F(RoutingServiceTest, AFileThatCannotBeReadIsRefusedWithItsReason)
{
    // The refusal comes back at once, without an apply, and its reason names the file.
    const RoutingResult result = service().loadFile(dir.path() + "/missing.vltrnc");
    EXPECT_EQ(int(result.refusal), int(Refusal::Failed));
    EXPECT_NE(result.reason.find("missing.vltrnc"), std::string::npos) << result.reason;
}

TEST(RoutingRules, ASenderNameIsPlainTextOfAtMostFortyCharacters)
{
    std::string forty;
    // Forty characters take 80 bytes here, so a limit counted in bytes would refuse this name.
    for (int i = 0; i < RoutingRules::kMaxSenderNameLength; ++i)
        forty += "\xC3\xA9";  // é: two bytes, one character
    // Some literals are split in two because a hex escape runs on over following hex digits and
    // would take in the B. The malformed cases are each wrong in a different way: a surrogate, a
    // longer form than needed, a missing last byte and a value above the Unicode range.
    const struct {
        const char* what;
        std::string name;
        const char* problem;  // empty: accepted
    } cases[] = {
        {"accented text", "R\xC3\xA9gie 1", ""},
        {"forty two-byte characters", forty, ""},
        {"forty-one characters", forty + "x", "at most 40 characters"},
        {"a C0 control", "A\x01" "B", "control character"},
        {"a C1 control (NEL)", "A\xC2\x85" "B", "control character"},
        {"a right-to-left override", "A\xE2\x80\xAE" "B", "control character"},
        {"a lone surrogate", "A\xED\xA0\x80" "B", "UTF-8"},
        {"an overlong slash", "A\xC0\xAF" "B", "UTF-8"},
        {"a cut sequence", "A\xE2\x80", "UTF-8"},
        {"past U+10FFFF", "A\xF4\x90\x80\x80", "UTF-8"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string problem = RoutingRules::senderNameProblem(c.name);
        // An empty expectation has to be compared for equality, since a search for an empty string
        // succeeds in whatever text it is given.
        if (*c.problem == '\0')
            EXPECT_EQ(problem, "");
        else
            EXPECT_NE(problem.find(c.problem), std::string::npos) << problem;
    }
}

TEST_F(RoutingServiceTest, TheDelayLinesInAllStayWithinTheirMemory)
{
    ASSERT_TRUE(service().addSender("Big", RoutingRules::kMaxSenderChannels).applied());
    ASSERT_TRUE(service().addSender("Small", 2).applied());
    apply();
    // 1024 channels at 2000 ms, about 375 MiB, fit; at 10000 ms they would take the machine's.
    EXPECT_TRUE(service().setDelay("Big", 2000).applied());
    // Five times the delay takes five times the memory, about 1875 MiB. The request is refused
    // although the delay itself is within the permitted range.
    const RoutingResult tooMuch = service().setDelay("Big", RoutingRules::kMaxDelayMs);
    EXPECT_EQ(int(tooMuch.refusal), int(Refusal::Invalid));
    EXPECT_NE(tooMuch.reason.find("delay lines would take"), std::string::npos) << tooMuch.reason;
    // A negative delay holds pictures, not samples; a small sender beside fits.
    EXPECT_TRUE(service().setDelay("Big", -RoutingRules::kMaxDelayMs).applied());
    // The longest delay fits here because "Small" has two channels and the negative delay of "Big"
    // adds nothing to the total.
    EXPECT_TRUE(service().setDelay("Small", RoutingRules::kMaxDelayMs).applied());
    apply();
    EXPECT_EQ(state()->senders.at("Big").delayMs, -RoutingRules::kMaxDelayMs);
}

TEST_F(RoutingServiceTest, EachRoleMayDoOnlyWhatItsRoleAllowsAndARefusalChangesNothing)
{
    ASSERT_TRUE(service().addSender("Desk", 2).applied());
    apply();
    // Gives the removal, gain and label cases something real to act on, so without the role check
    // they would succeed and show in the revision.
    ASSERT_TRUE(service().connect("HOST (Cam)", 0, "Desk", 1).applied());
    apply();
    const uint64_t before = engine.state().revision();

    struct Case {
        const char* what;
        std::function<RoutingResult()> request;
        // The lowest role that may make the request; the loop runs it with the roles below that.
        Caller::Role needs;
    };
    const std::vector<Case> cases = {
        {"a route", [&] { return service().connect("HOST (Cam)", 1, "Desk", 0); }, Caller::Role::Operate},
        {"a removal", [&] { return service().disconnect("Desk", 1); }, Caller::Role::Operate},
        {"a batch", [&] { return service().change({}, {{"HOST (Cam)", 1, "Desk", 0}}); }, Caller::Role::Operate},
        {"all removed", [&] { return service().disconnectAll(); }, Caller::Role::Operate},
        {"video", [&] { return service().setVideo("Desk", "HOST (Cam)"); }, Caller::Role::Operate},
        {"no video", [&] { return service().clearVideo("Desk"); }, Caller::Role::Operate},
        {"a delay", [&] { return service().setDelay("Desk", 20); }, Caller::Role::Operate},
        {"a sum", [&] { return service().addInput("HOST (Cam)", 2, "Desk", 1); }, Caller::Role::Operate},
        {"a gain", [&] { return service().setCrosspoint("Desk", 1, "HOST (Cam)", 0, -6.0, std::nullopt); },
         Caller::Role::Operate},
        {"a fader", [&] { return service().setChannelLevel("Desk", 1, std::nullopt, true); }, Caller::Role::Operate},
        {"a label", [&] { return service().setSenderChannelLabel("Desk", 1, "VO"); }, Caller::Role::Operate},
        {"a source's label", [&] { return service().setSourceChannelLabel("HOST (Cam)", 0, "Mic"); },
         Caller::Role::Operate},
        {"a new sender", [&] { return service().addSender("New", 2); }, Caller::Role::Admin},
        {"a sender removed", [&] { return service().removeSender("Desk"); }, Caller::Role::Admin},
        {"a file loaded", [&] { return service().loadFile(dir.path() + "/none.vltrnc"); }, Caller::Role::Admin},
    };
    for (const Caller::Role role : {Caller::Role::View, Caller::Role::Operate}) {
        const Caller caller {"wall", role};
        // The identity holds for this thread until the object leaves its scope, which is how the
        // requests, which take no caller, know who is asking.
        const RoutingService::ActingAs acting(caller);
        EXPECT_EQ(RoutingService::caller().user, "wall");
        for (const Case& c : cases) {
            // Permitted requests are skipped, as they would succeed and raise the revision. A
            // viewer thus goes through the whole table and an operator through the three
            // administrator requests.
            if (caller.mayAtLeast(c.needs))
                continue;
            SCOPED_TRACE(std::string(Caller::roleName(role)) + ": " + c.what);
            const RoutingResult result = c.request();
            // The file to load does not exist, yet the answer is Forbidden and not Failed: the
            // role is checked before the file is opened.
            EXPECT_EQ(int(result.refusal), int(Refusal::Forbidden));
            EXPECT_NE(result.reason.find("\"wall\""), std::string::npos) << result.reason;
        }
    }
    {
        // Listening is a viewer's too: refused here only for want of a sound card.
        const Caller viewer {"wall", Caller::Role::View};
        const RoutingService::ActingAs acting(viewer);
        EXPECT_NE(int(service().setListen({RoutingSnapshot::Listen::Kind::SenderChannel, "Desk", 1}).refusal),
                  int(Refusal::Forbidden));
    }
    apply();
    // Equal revisions after an apply show that not one of the refused requests was queued.
    EXPECT_EQ(engine.state().revision(), before);
    EXPECT_EQ(feedOf("Desk", 1), "HOST (Cam) 0");

    // Out of the scope the thread's requests are the local administrator's again; another
    // thread's never were anyone else's.
    EXPECT_EQ(RoutingService::caller().user, "local");
    {
        const Caller viewer {"wall", Caller::Role::View};
        const RoutingService::ActingAs acting(viewer);
        RoutingResult elsewhere;
        // The identity does not pass to a thread started inside the scope, so this route goes
        // through as the local administrator's. The join comes before the result is read.
        std::thread([&] { elsewhere = service().connect("HOST (Cam)", 1, "Desk", 0); }).join();
        EXPECT_TRUE(elsewhere.applied()) << elsewhere.reason;
    }
}

TEST_F(RoutingServiceTest, ALockKeepsTheSenderFromEveryoneAProtectionFromAllButItsHolderAndBothOutliveARestart)
{
    ASSERT_TRUE(service().addSender("Air", 2).applied());
    ASSERT_TRUE(service().addSender("Other", 2).applied());
    apply();
    ASSERT_TRUE(service().connect("HOST (Cam)", 0, "Air", 0).applied());
    apply();
    const Caller ann {"ann", Caller::Role::Operate};
    const Caller bob {"bob", Caller::Role::Operate};
    const Caller admin {"lead", Caller::Role::Admin};

    // Every kind of change of the sender.
    struct Change {
        const char* what;
        std::function<RoutingResult()> request;
        // Marks requests that need an administrator whatever the lock; they are skipped for
        // operators, whose refusal would not be about the lock.
        bool adminOnly = false;
    };
    // The batch also names "Other" and the removal of everything covers both senders: one held
    // sender is enough to refuse the whole request. The file is missing on purpose, so Locked
    // shows that the locks are checked before it is read.
    const std::vector<Change> changes = {
        {"a route", [&] { return service().connect("HOST (Cam)", 1, "Air", 0); }},
        {"a sum", [&] { return service().addInput("HOST (Cam)", 1, "Air", 0); }},
        {"a removal", [&] { return service().disconnect("Air", 0); }},
        {"a batch with another sender",
         [&] { return service().change({}, {{"HOST (Cam)", 1, "Other", 0}, {"HOST (Cam)", 1, "Air", 1}}); }},
        {"all removed", [&] { return service().disconnectAll(); }},
        {"a gain", [&] { return service().setCrosspoint("Air", 0, "HOST (Cam)", 0, -6.0, std::nullopt); }},
        {"a mute", [&] { return service().setChannelLevel("Air", 0, std::nullopt, true); }},
        {"a label", [&] { return service().setSenderChannelLabel("Air", 0, "VO"); }},
        {"video", [&] { return service().setVideo("Air", "HOST (Cam)"); }},
        {"a delay", [&] { return service().setDelay("Air", 20); }},
        {"removed", [&] { return service().removeSender("Air"); }, true},
        {"a file loaded", [&] { return service().loadFile(dir.path() + "/none.vltrnc"); }, true},
    };
    // Runs the table as the given caller and expects the answer to name the holder, both in its
    // own field and in the reason.
    const auto refusedAll = [&](const Caller& who, const std::string& holder) {
        const RoutingService::ActingAs acting(who);
        for (const Change& c : changes) {
            if (c.adminOnly && !who.mayAtLeast(Caller::Role::Admin))
                continue;
            SCOPED_TRACE(who.user + ": " + c.what);
            const RoutingResult result = c.request();
            EXPECT_EQ(int(result.refusal), int(Refusal::Locked)) << result.reason;
            EXPECT_EQ(result.heldBy, holder);
            EXPECT_NE(result.reason.find("\"" + holder + "\""), std::string::npos) << result.reason;
        }
    };
    const uint64_t before = engine.state().revision();
    {
        const RoutingService::ActingAs acting(ann);
        ASSERT_TRUE(service().setSenderLock("Air", SenderLock::Kind::Locked).applied());
    }
    apply();
    ASSERT_TRUE(state()->senders.at("Air").lock);
    EXPECT_EQ(*state()->senders.at("Air").lock, (SenderLock {SenderLock::Kind::Locked, "ann"}));
    const uint64_t locked = engine.state().revision();
    // Taking a lock is a change of the state with a revision of its own, so subscribers learn of
    // it.
    EXPECT_GT(locked, before);
    // A lock stops its own holder as well, and the local administrator too; this is what sets it
    // apart from a protection.
    refusedAll(ann, "ann");
    refusedAll(admin, "ann");
    refusedAll(Caller::local(), "ann");
    {
        // Another operator can neither take it nor take it off.
        const RoutingService::ActingAs acting(bob);
        // An empty value asks for the lock to be taken off, which another operator may not do.
        EXPECT_EQ(int(service().setSenderLock("Air", std::nullopt).refusal), int(Refusal::Locked));
        EXPECT_EQ(int(service().setSenderLock("Air", SenderLock::Kind::Protected).refusal), int(Refusal::Locked));
        EXPECT_TRUE(service().connect("HOST (Cam)", 1, "Other", 0).applied()) << "other senders are not held";
    }
    apply();
    // Had a refused change been queued, this apply would have put it in force.
    EXPECT_EQ(feedOf("Air", 0), "HOST (Cam) 0");
    EXPECT_EQ(feedOf("Air", 1), "silent");
    EXPECT_EQ(feedOf("Other", 0), "HOST (Cam) 1");

    // Protected: its holder changes it, nobody else does, an administrator releases it.
    {
        const RoutingService::ActingAs acting(ann);
        // The holder turns the lock into a protection and can change the sender straight away,
        // before any apply.
        ASSERT_TRUE(service().setSenderLock("Air", SenderLock::Kind::Protected).applied());
        EXPECT_TRUE(service().connect("HOST (Cam)", 1, "Air", 1).applied());
    }
    // Checked ahead of the apply below, so the protection already holds while its publication is
    // still waiting. Being an administrator does not permit changes to the sender.
    refusedAll(bob, "ann");
    refusedAll(admin, "ann");
    apply();
    EXPECT_EQ(feedOf("Air", 1), "HOST (Cam) 1");

    // Over a restart: the service reads them back from the file in the data folder.
    {
        // A second object reads the same default path, as a new start would, so the protection
        // must already be on disk. It is local to this block and shared with no other thread.
        const SenderLocks restarted(SenderLocks::defaultPath());
        const SenderLocks::Held& held = restarted.heldLocked();
        ASSERT_EQ(held.count("Air"), 1u);
        EXPECT_EQ(held.at("Air"), (SenderLock {SenderLock::Kind::Protected, "ann"}));
    }
    {
        const RoutingService::ActingAs acting(admin);
        // An administrator may take off someone else's protection but has to do it as a step of
        // its own; after that the delay is accepted at once.
        ASSERT_TRUE(service().setSenderLock("Air", std::nullopt).applied());
        EXPECT_TRUE(service().setDelay("Air", 20).applied());
    }
    apply();
    EXPECT_FALSE(state()->senders.at("Air").lock);
}
