// The controller's command queue and block steps, with real senders, receivers and tones.
#include "controller/RoutingEngine.h"
#include "support/ChannelRoute.h"
#include "controller/SignalReport.h"
#include "records/NDISenderData.h"
#include "support/RuntimeDir.h"
#include "support/SenderLevel.h"
#include "support/TestClock.h"
#include "support/TestProcess.h"

#include "support/Eventually.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <deque>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

using namespace std::chrono_literals;

namespace {

// What the engine tells the page, recorded.
class RecordingListener : public RoutingEngine::Listener {
public:
    void sendersInForce() override
    {
        ++initialized;
    }

    std::atomic<int> initialized {0};
};

QueuedCommand mappingMessage(const std::string& sender, int senderChannel, const std::string& source,
                             int sourceChannel)
{
    return command::SenderChannelChanged {sender, senderChannel, fedBy(source, sourceChannel)};
}

// The process's threads, as the system counts them.
size_t threadCount()
{
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("Threads:", 0) == 0)
            return size_t(std::stoul(line.substr(8)));
    return 0;
}

class Controller : public ::testing::Test {
protected:
    Controller() { controller.blocks().setFormat(48000, 512); }
    RuntimeDir dir;
    RecordingListener listener;
    RoutingEngine controller {&listener, RoutingEngine::Clock::None};
};

}  // namespace

TEST_F(Controller, AddingASenderThatExistsLeavesItsChannelsRoutingAndVideoAlone)
{
    controller.commands().addSender("A", 2);
    controller.processQueue();
    controller.commands().queueMessage(mappingMessage("A", 1, "HOST (tone)", 3));
    controller.commands().queueMessage(command::VideoSourceChanged {"A", "HOST (cam)"});
    controller.processQueue();

    controller.commands().addSender("A", 4);
    controller.processQueue();
    const std::vector<ChannelRoute> mappings = routesOf(controller.blocks().ndiSendersData().at("A")->channels);
    ASSERT_EQ(mappings.size(), 2u);
    EXPECT_EQ(mappings[1].sourceName, "HOST (tone)");
    EXPECT_EQ(mappings[1].sourceChannel, 3);
    EXPECT_EQ(controller.blocks().ndiSendersData().at("A")->videoSource, "HOST (cam)");
    EXPECT_EQ(controller.blocks().ndiSendersData().at("A")->audioFrame.no_channels, 2);
}

TEST_F(Controller, MappingsOutsideTheSendersChannelsChangeNothing)
{
    controller.commands().addSender("A", 2);
    controller.processQueue();
    struct Case {
        const char* what;
        std::string sender;
        int channel;
    };
    const Case cases[] = {
        {"no such sender", "B", 0},
        {"negative channel", "A", -1},
        {"channel at the count", "A", 2},
        {"channel far beyond", "A", 1000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        controller.commands().queueMessage(mappingMessage(c.sender, c.channel, "HOST (tone)", 0));
        controller.processQueue();
        EXPECT_EQ(controller.blocks().ndiSendersData().size(), 1u);
        for (const ChannelRoute& m : routesOf(controller.blocks().ndiSendersData().at("A")->channels)) {
            EXPECT_EQ(m.sourceChannel, -1);
            EXPECT_EQ(m.sourceName, "");
        }
    }
}

TEST_F(Controller, VideoSourceChangesThatCannotApplyChangeNothing)
{
    controller.commands().addSender("A", 2);
    controller.commands().addSender("Monitor", 2);
    controller.processQueue();
    struct Case {
        const char* what;
        std::string sender;
        std::string source;
    };
    const Case cases[] = {
        {"empty source", "A", ""},
        {"the monitor", "Monitor", "HOST (cam)"},
        {"no such sender", "B", "HOST (cam)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        controller.commands().queueMessage(command::VideoSourceChanged {c.sender, c.source});
        controller.processQueue();
        EXPECT_EQ(controller.blocks().ndiSendersData().at("A")->videoSource, "");
        EXPECT_EQ(controller.blocks().ndiSendersData().at("Monitor")->videoSource, "");
        EXPECT_EQ(controller.blocks().ndiSendersData().count("B"), 0u);
    }
}

TEST_F(Controller, TheMonitorIsNeverPublishedAndItsRemovalErasesItsEntries)
{
    controller.commands().addSender("Monitor", 2);
    controller.commands().addSender("Out", 2);
    controller.processQueue();
    EXPECT_EQ(controller.blocks().ndiSendersData().at("Monitor")->sendInstance, nullptr);
    // Both were made in the same step: once "Out" is seen, a published Monitor would be too.
    NDIlib_find_instance_t finder = NDIlib_find_create_v3(nullptr);
    uint32_t count = 0;
    const NDIlib_source_t* sources = nullptr;
    ASSERT_TRUE(eventually([&] {
        sources = NDIlib_find_get_current_sources_v2(finder, &count);
        return count > 0;
    }, 3000ms));
    ASSERT_EQ(count, 1u);
    EXPECT_EQ(std::string(sources[0].p_ndi_name), localSourceName("Out"));
    NDIlib_find_destroy(finder);

    controller.commands().queueMessage(command::SenderRemoved {"Monitor"});
    controller.processQueue();
    EXPECT_EQ(controller.blocks().ndiSendersData().count("Monitor"), 0u);
}

TEST_F(Controller, ASourceThatLeavesAndReturnsKeepsItsSlotAndIsMeasuredAgain)
{
    controller.commands().sourceListChanged({"HOST (a)", "HOST (b)"});
    controller.processQueue();
    const SourceTable& sources = controller.blocks().sources();
    ASSERT_EQ(sources.list().size(), 2u);
    ASSERT_NE(sources.find("HOST (b)"), nullptr);
    const size_t index = sources.positionOf(*sources.find("HOST (b)"));
    controller.commands().updateSourceChannelCounts("HOST (b)", 4);
    controller.processQueue();
    EXPECT_EQ(sources.list()[index].numChannels, 4);

    controller.commands().sourceListChanged({"HOST (a)"});
    controller.processQueue();
    EXPECT_FALSE(sources.list()[index].active);
    EXPECT_EQ(sources.list()[index].numChannels, -1);
    EXPECT_EQ(controller.state().snapshot()->sources.count("HOST (b)"), 0u);

    controller.commands().sourceListChanged({"HOST (a)", "HOST (b)"});
    controller.processQueue();
    ASSERT_EQ(sources.list().size(), 2u);
    EXPECT_EQ(sources.find("HOST (b)"), &sources.list()[index]);
    EXPECT_TRUE(sources.list()[index].active);
    EXPECT_EQ(sources.list()[index].numChannels, -1);
    EXPECT_TRUE(sources.container("HOST (b)")->active);
    ASSERT_EQ(controller.state().snapshot()->sources.count("HOST (b)"), 1u);
    EXPECT_EQ(controller.state().snapshot()->sources.at("HOST (b)").channels, -1);
}

TEST_F(Controller, DiscoveryReportsThatComeBeforeTheQueueIsAppliedLeaveThePresenceTheLastOneSaid)
{
    // Discovery weighs each list against the engine as it will stand once the queue is applied:
    // reports that come faster than the blocks neither lose a departure nor make a second slot.
    using Names = std::set<std::string>;
    struct Case {
        const char* what;
        std::vector<Names> applied;  // each report applied before the next
        std::vector<Names> queued;   // then these, one after the other, before one apply
        Names present;
        size_t slots;
    };
    const Case cases[] = {
        {"a source that leaves before its arrival is applied", {}, {{"a", "b"}, {"a"}}, {"a"}, 2},
        {"a source that leaves and returns before either is applied", {{"a"}}, {{}, {"a"}}, {"a"}, 1},
        {"a source that arrives, leaves and arrives again before any is applied", {}, {{"a"}, {}, {"a"}}, {"a"}, 1},
        {"a source reported twice", {}, {{"a"}, {"a"}}, {"a"}, 1},
        {"a source that returns and leaves again before either is applied", {{"a"}, {}}, {{"a"}, {}}, {}, 1},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Each case's names are its own; the sources of the cases before stay present.
        const std::string prefix = "HOST (" + std::to_string(n++) + " ";
        Names others;
        const auto report = [&](const Names& names) {
            Names full = others;
            for (const std::string& name : names)
                full.insert(prefix + name + ")");
            controller.commands().sourceListChanged(full);
        };
        for (const auto& [name, source] : controller.state().snapshot()->sources)
            others.insert(name);
        for (const Names& names : c.applied) {
            report(names);
            controller.processQueue();
        }
        for (const Names& names : c.queued)
            report(names);
        controller.processQueue();
        Names present;
        for (const auto& [name, source] : controller.state().snapshot()->sources)
            if (name.rfind(prefix, 0) == 0)
                present.insert(name.substr(prefix.size(), name.size() - prefix.size() - 1));
        EXPECT_EQ(present, c.present);
        std::lock_guard<std::mutex> lock(controller.blocks().queueMutex());
        size_t slots = 0;
        for (const SourceSlot& slot : controller.blocks().sources().list())
            slots += slot.inUse && slot.name.rfind(prefix, 0) == 0 ? 1 : 0;
        EXPECT_EQ(slots, c.slots);
    }
}

TEST_F(Controller, ThereIsOneReceiveTaskPerEightSourcesAndNoneBeforeTheFirst)
{
    EXPECT_EQ(controller.blocks().receiveTaskCount(), 0u);
    std::set<std::string> names;
    const std::pair<int, size_t> cases[] = {{1, 1}, {7, 1}, {8, 2}, {15, 2}, {16, 3}};
    for (const auto& [sources, tasks] : cases) {
        SCOPED_TRACE(sources);
        while (int(names.size()) < sources)
            names.insert("HOST (s" + std::to_string(names.size() + 10) + ")");
        controller.commands().sourceListChanged(names);
        controller.processQueue();
        EXPECT_EQ(controller.blocks().receiveTaskCount(), tasks);
    }
}

TEST_F(Controller, ARoutedChannelOfAToneArrivesOnItsSenderChannelAndNothingElse)
{
    // "Out" is routed once its source is known; "Before" is routed to a source not seen yet, as a
    // mapping file restored before discovery is: the sender finds the audio once it appears.
    TestProcess tone("ndi-tone", {"--name", "Four", "--channels", "4"});
    TestProcess later("ndi-tone", {"--name", "Later", "--channels", "4"});
    const std::string source = localSourceName("Four");
    const std::string laterSource = localSourceName("Later");
    controller.commands().addSender("Out", 3);
    controller.commands().addSender("Before", 3);
    controller.processQueue();
    controller.commands().sourceListChanged({source});
    controller.commands().queueMessage(mappingMessage("Out", 0, source, 1));
    controller.commands().queueMessage(mappingMessage("Before", 0, laterSource, 1));
    controller.processQueue();
    // Its arrival alone, with no mapping changed beside it, must bring its audio in.
    controller.commands().sourceListChanged({source, laterSource});
    controller.setUiReady();
    TestClock clock(controller);
    ASSERT_TRUE(eventually([&] { return controller.blocks().routing(); }, 3000ms));

    for (const char* sender : {"Out", "Before"}) {
        SCOPED_TRACE(sender);
        TestProcess probe("ndi-probe", {"--source", localSourceName(sender), "--seconds", "3"});
        ASSERT_EQ(probe.wait(30s), 0);
        const auto result = nlohmann::json::parse(probe.output());
        const auto& channels = result["audio"]["channel"];
        ASSERT_EQ(channels.size(), 3u) << result.dump();
        // The engine labels one block per clock tick as 512 samples at 48000 Hz.
        const double ticks = result["audio"]["frames_per_s"].get<double>();
        EXPECT_NEAR(channels[0]["freq_hz"].get<double>(), 2000.0 * 48000 / (ticks * 512), 10.0) << result.dump();
        EXPECT_EQ(channels[0]["glitches"], 0) << result.dump();
        EXPECT_LE(channels[1]["rms_dbfs"].get<double>(), -200.0);
        EXPECT_LE(channels[2]["rms_dbfs"].get<double>(), -200.0);
    }

    // The senders' meters show what they carry: the routed channel at its source channel's
    // level over the same blocks, the others silent.
    SignalReport signals;
    controller.commands().readSignals(signals);  // a fresh period from here
    std::this_thread::sleep_for(300ms);
    controller.commands().readSignals(signals);
    const auto sourcePeak = [&](const std::string& name) {
        for (size_t i = 0; i < signals.sourceCount; ++i)
            if (signals.sources[i].name == name && signals.sources[i].peaks.size() > 1)
                return signals.sources[i].peaks[1];
        return -1.0f;
    };
    for (const auto& [sender, from] : {std::pair<std::string, std::string>("Out", source), {"Before", laterSource}}) {
        SCOPED_TRACE(sender);
        const float expected = sourcePeak(from);
        ASSERT_GT(expected, 0.01f);
        const SignalReport::Sender* meters = nullptr;
        for (size_t i = 0; i < signals.senderCount; ++i)
            if (signals.senders[i].name == sender)
                meters = &signals.senders[i];
        ASSERT_NE(meters, nullptr);
        ASSERT_EQ(meters->peaks.size(), 3u);
        EXPECT_NEAR(meters->peaks[0], expected, 0.02f * expected);
        EXPECT_EQ(meters->peaks[1], 0.0f);
        EXPECT_EQ(meters->peaks[2], 0.0f);
    }
}

TEST_F(Controller, ABlockNeverWaitsForTheQueueLockAndAppliesTheCommandsOnceItIsFree)
{
    controller.commands().addSender("A", 2);
    controller.processQueue();
    controller.commands().queueMessage(mappingMessage("A", 0, "HOST (tone)", 1));
    {
        // The GUI thread, or discovery, holding the model lock for as long as it likes.
        std::unique_lock<std::mutex> held(controller.blocks().queueMutex());
        auto block = std::async(std::launch::async, [this] { controller.blocks().runBlock(); });
        ASSERT_EQ(block.wait_for(10s), std::future_status::ready) << "the block waited for the lock";
        EXPECT_EQ(routeOf(controller.blocks().ndiSendersData().at("A")->channels[0]).sourceChannel, -1);
    }
    EXPECT_GE(controller.blocks().clockStats().queueStepsSkipped.load(), 1);
    controller.blocks().runBlock();
    std::lock_guard<std::mutex> lock(controller.blocks().queueMutex());
    EXPECT_EQ(routeOf(controller.blocks().ndiSendersData().at("A")->channels[0]).sourceChannel, 1);
}

TEST_F(Controller, LoadingAMappingFileKeepsTheSendersItNamesOnTheNetworkAndChangesOnlyWhatDiffers)
{
    controller.commands().addSender("Old", 2);
    controller.commands().addSender("Kept", 2);
    controller.commands().addSender("Same", 2);
    controller.processQueue();
    controller.routing().connect("HOST (Tone)", 0, "Same", 0);
    controller.processQueue();
    const auto instanceOf = [this](const std::string& name) {
        std::lock_guard<std::mutex> lock(controller.blocks().queueMutex());
        return controller.blocks().ndiSendersData().at(name)->sendInstance;
    };
    const auto kept = instanceOf("Kept");
    const auto same = instanceOf("Same");
    const std::string path = dir.path() + "/load.vltrnc";
    std::ofstream(path) << R"js({"senderChannelMappings": [
        {"senderName": "New", "senderChannelMappings": [{"sourceChannel": 2, "sourceName": "HOST (Tone)"}]},
        {"senderName": "Kept", "senderChannelMappings": [{"sourceChannel": 0, "sourceName": ""}]},
        {"senderName": "Same", "senderChannelMappings": [{"sourceChannel": 1, "sourceName": "HOST (Tone)"},
                                                         {"sourceChannel": 3, "sourceName": "HOST (Tone)"}]}],
      "senderDelayMappings": [{"senderName": "Same", "delay": 40}]})js";

    std::atomic<long> withoutKept {0};
    {
        TestClock clock(controller, [&] {
            if (controller.blocks().ndiSendersData().count("Kept") == 0)
                ++withoutKept;
        });
        ASSERT_TRUE(controller.session().restoreSavedChannelMappings(path));
        ASSERT_TRUE(eventually([&] { return listener.initialized == 1; }, 5000ms));
    }
    // No block ran without the kept sender: it never left the network.
    EXPECT_EQ(withoutKept.load(), 0);
    EXPECT_EQ(instanceOf("Kept"), kept);  // one channel now, the same NDI sender
    EXPECT_EQ(instanceOf("Same"), same);
    std::lock_guard<std::mutex> lock(controller.blocks().queueMutex());
    const auto& senders = controller.blocks().ndiSendersData();
    ASSERT_EQ(senders.size(), 3u);
    EXPECT_EQ(senders.count("Old"), 0u);
    EXPECT_EQ(routeOf(senders.at("New")->channels.at(0)).sourceChannel, 1);
    EXPECT_EQ(senders.at("Kept")->channels.size(), 1u);
    EXPECT_EQ(routeOf(senders.at("Same")->channels.at(0)).sourceChannel, 0);
    EXPECT_EQ(routeOf(senders.at("Same")->channels.at(1)).sourceChannel, 2);
    EXPECT_EQ(controller.blocks().routesFrom("HOST (Tone)"), 3);
    EXPECT_NEAR(controller.blocks().ndiSendersData().at("Same")->delayBuffer.delaySeconds.load(), 0.040, 1e-9);
}

TEST_F(Controller, AKeptSenderPlaysOnThroughALoadAndItsNewRouteIsInForceAtOnce)
{
    TestProcess tone("ndi-tone", {"--name", "Four", "--channels", "4"});
    const std::string source = localSourceName("Four");
    controller.commands().addSender("Kept", 2);
    controller.processQueue();
    controller.commands().sourceListChanged({source});
    controller.routing().connect(source, 0, "Kept", 0);
    controller.setUiReady();
    const std::string path = dir.path() + "/load.vltrnc";
    std::ofstream(path) << R"js({"senderChannelMappings": [
        {"senderName": "Kept", "senderChannelMappings": [{"sourceChannel": 1, "sourceName": ")js" + source +
                               R"js("}, {"sourceChannel": 3, "sourceName": ")js" + source + R"js("}]},
        {"senderName": "Added", "senderChannelMappings": [{"sourceChannel": 0, "sourceName": ""}]}],
      "senderDelayMappings": []})js";
    // The blocks on which the load's last command and the kept sender's new route were first
    // seen in force.
    std::atomic<long> inForceAt {-1};
    std::atomic<long> routedAt {-1};
    std::atomic<long> block {0};
    TestClock clock(controller, [&] {
        const long now = ++block;
        if (inForceAt < 0 && controller.blocks().loadsInForce() >= 1)
            inForceAt = now;
        const auto& senders = controller.blocks().ndiSendersData();
        const auto kept = senders.find("Kept");
        if (routedAt < 0 && kept != senders.end() && routeOf(kept->second->channels[1]).sourceChannel == 2)
            routedAt = now;
    });
    ASSERT_TRUE(eventually([&] { return controller.blocks().routing(); }, 3000ms));

    TestProcess probe("ndi-probe", {"--source", localSourceName("Kept"), "--seconds", "4"});
    std::this_thread::sleep_for(1500ms);
    ASSERT_TRUE(controller.session().restoreSavedChannelMappings(path));
    ASSERT_EQ(probe.wait(30s), 0);
    const auto heard = nlohmann::json::parse(probe.output());
    const auto& channels = heard["audio"]["channel"];
    ASSERT_EQ(channels.size(), 2u) << heard.dump();
    // The route the file keeps is heard whole through the load.
    EXPECT_GT(channels[0]["rms_dbfs"].get<double>(), -30.0) << heard.dump();
    EXPECT_EQ(channels[0]["breaks"], 0) << heard.dump();
    EXPECT_EQ(channels[0]["glitches"], 0) << heard.dump();
    // The one it adds plays from the load on.
    EXPECT_GT(channels[1]["rms_dbfs"].get<double>(), -60.0) << heard.dump();
    ASSERT_GT(inForceAt.load(), 0);
    ASSERT_GT(routedAt.load(), 0);
    EXPECT_LE(routedAt.load() - inForceAt.load(), 2);

    // The file in force, loaded again: nothing but the page's refresh is applied.
    const std::string again = dir.path() + "/again.vltrnc";
    ASSERT_TRUE(controller.session().saveChannelMappings(again).ok);
    const int64_t before = controller.blocks().clockStats().commandsApplied.load();
    ASSERT_TRUE(controller.session().restoreSavedChannelMappings(again));
    ASSERT_TRUE(eventually([&] { return controller.blocks().loadsInForce() >= 2; }, 5000ms));
    EXPECT_EQ(controller.blocks().clockStats().commandsApplied.load() - before, 1);
}

TEST_F(Controller, DelayChangesArriveAsWholeRingsInTheOrderTheyWereMade)
{
    controller.commands().addSender("A", 1);
    controller.processQueue();
    EXPECT_FALSE(controller.commands().setSenderDelay("Nobody", 100));
    const auto ringOf = [this] {
        controller.processQueue();
        std::lock_guard<std::mutex> lock(controller.blocks().queueMutex());
        // Before the page is ready no transmit step runs: a change waits as the pending ring.
        const NDISenderData& record = *controller.blocks().ndiSendersData().at("A");
        return record.ringPending ? record.pendingRing.size() : record.delayBuffer.audioRing.size();
    };
    // Changes made one after another: the ring of the last one is the one that stays. Each case
    // ends on a ring unlike the one before it, so the wait below cannot end early.
    const std::pair<std::vector<int>, size_t> cases[] = {
        {{100}, 9}, {{100, -500}, 0}, {{200, 100}, 9}, {{100, 2000}, 187}, {{2000, 0}, 0}};
    for (const auto& [changes, slots] : cases) {
        SCOPED_TRACE(::testing::Message() << changes.back() << " ms, the last of " << changes.size());
        for (int ms : changes)
            ASSERT_TRUE(controller.commands().setSenderDelay("A", ms));
        {
            std::lock_guard<std::mutex> lock(controller.blocks().queueMutex());
            EXPECT_DOUBLE_EQ(controller.blocks().ndiSendersData().at("A")->delayBuffer.delaySeconds.load(),
                             changes.back() / 1000.0);
        }
        const size_t expected = slots;
        ASSERT_TRUE(eventually([&] { return ringOf() == expected; }, 3000ms));
        std::this_thread::sleep_for(100ms);
        EXPECT_EQ(ringOf(), expected);
    }
}

TEST(ControllerLifetime, ClosingRightAfterThePageIsReadyIsSafe)
{
    RuntimeDir dir;
    RecordingListener listener;
    // What the library keeps for the process once it was started, left out of the count.
    RoutingEngine(&listener, RoutingEngine::Clock::None);
    const size_t threadsBefore = threadCount();
    for (auto wait : {0ms, 50ms, 1900ms}) {
        SCOPED_TRACE(wait.count());
        auto controller = std::make_unique<RoutingEngine>(&listener, RoutingEngine::Clock::None);
        controller->blocks().setFormat(48000, 512);
        controller->setUiReady();
        controller->setUiReady();
        std::this_thread::sleep_for(wait);
        controller.reset();
        // The ready threads did not outlive it.
        EXPECT_TRUE(eventually([&] { return threadCount() == threadsBefore; }, 500ms))
            << threadCount() << " threads, " << threadsBefore << " before the engine";
    }
}

// ---- the slots of sources that come and go -----------------------------------------------------

namespace {

// What the engine holds per source, read under the model lock.
struct SlotFigures {
    size_t slots = 0;   // records in the list, in use or given back
    size_t inUse = 0;
    size_t tasks = 0;
    size_t frames = 0;   // slots with a container
    size_t tracked = 0;  // names in the index
    size_t reported = 0;  // sources in the report the page's levels come from
};

SlotFigures slotFigures(RoutingEngine& controller)
{
    SignalReport report;
    controller.commands().readSignals(report);
    std::lock_guard<std::mutex> lock(controller.blocks().queueMutex());
    const SourceTable& sources = controller.blocks().sources();
    const size_t frames = size_t(std::count_if(sources.list().begin(), sources.list().end(),
                                               [](const SourceSlot& slot) { return slot.container != nullptr; }));
    return {sources.list().size(), sources.inUse(), controller.blocks().receiveTaskCount(), frames,
            sources.index().size(), report.sourceCount};
}

// Where a source's slot is and which container it has; index -1 when it has none.
struct SlotOf {
    long index = -1;
    const FramesContainer* container = nullptr;
    bool active = false;
};

SlotOf slotOf(RoutingEngine& controller, const std::string& name)
{
    std::lock_guard<std::mutex> lock(controller.blocks().queueMutex());
    const SourceTable& sources = controller.blocks().sources();
    const SourceSlot* slot = sources.find(name);
    if (!slot)
        return {};
    return {long(sources.positionOf(*slot)), slot->container.get(), slot->active};
}

// The engine routing, its sources found by the real finder passes, clocked like the software
// clock, with one sender "Out"; sources that leave keep their slots for 300 ms.
std::unique_ptr<TestClock> startRouting(RoutingEngine& controller, int outChannels)
{
    controller.blocks().setReclaimGrace(300ms);
    controller.commands().addSender("Out", outChannels);
    controller.processQueue();
    controller.enableDiscovery();
    controller.setUiReady();
    return std::make_unique<TestClock>(controller);
}

bool foundAll(RoutingEngine& controller, const std::vector<std::string>& names)
{
    return eventually([&] {
        return std::all_of(names.begin(), names.end(),
                           [&](const std::string& name) { return slotOf(controller, name).index >= 0; });
    }, 15000ms);
}

// What a sender of the engine carries, measured by ndi-probe for a few seconds.
nlohmann::json probeSender(const std::string& sender)
{
    TestProcess probe("ndi-probe", {"--source", localSourceName(sender), "--seconds", "3"});
    EXPECT_EQ(probe.wait(30s), 0);
    return nlohmann::json::parse(probe.output());
}

// The frequency a tone of `hz` is heard at on a sender: the engine labels one block per clock
// tick as 512 samples at 48000 Hz.
double heardAt(double hz, const nlohmann::json& result)
{
    return hz * 48000 / (result["audio"]["frames_per_s"].get<double>() * 512);
}

}  // namespace

TEST_F(Controller, HundredsOfNamesThatComeAndGoCostNoMoreSlotsTasksOrThreadsThanThePeakPresent)
{
    controller.blocks().setReclaimGrace(0ms);
    TestClock clock(controller);
    const size_t threadsBefore = threadCount();
    // Names never seen before arrive one a report while the oldest leave: first up to twenty at
    // once, then three.
    std::deque<std::string> present;
    SlotFigures most;
    int next = 0;
    for (const size_t window : {size_t(20), size_t(3)}) {
        for (int step = 0; step < 200; ++step) {
            present.push_back("HOST (Passing " + std::to_string(next++) + ")");
            while (present.size() > window)
                present.pop_front();
            const std::set<std::string> names(present.begin(), present.end());
            controller.commands().sourceListChanged(names);
            // Applied: the present names tracked, and those that left given back.
            ASSERT_TRUE(eventually([&] {
                std::lock_guard<std::mutex> lock(controller.blocks().queueMutex());
                const SourceTable& sources = controller.blocks().sources();
                return sources.index().size() == names.size() && sources.inUse() == names.size() &&
                       std::all_of(names.begin(), names.end(), [&](const std::string& name) { return sources.find(name); });
            }, 2000ms)) << "step " << step << " of a window of " << window;
            const SlotFigures now = slotFigures(controller);
            most.slots = std::max(most.slots, now.slots);
            most.tasks = std::max(most.tasks, now.tasks);
            // Every table holds the present sources and nothing of those that left.
            EXPECT_EQ(now.frames, names.size());
            EXPECT_EQ(now.reported, names.size());
        }
    }
    // A source that leaves in the report that brings a new one still holds its slot while the
    // new one takes another: one more than the peak present.
    EXPECT_LE(most.slots, 21u);
    EXPECT_LE(most.tasks, 21u / 8 + 1);
    // Three present, after the twenty: the slots and tasks have followed them down.
    const SlotFigures last = slotFigures(controller);
    EXPECT_LE(last.slots, 4u);
    EXPECT_EQ(last.tasks, 1u);
    // The retired tasks' threads were ended (two may be kept for the next ones), and none was
    // started on the clock thread.
    EXPECT_TRUE(eventually([&] { return threadCount() <= threadsBefore + last.tasks + 2; }, 3000ms))
        << threadCount() << " threads, " << threadsBefore << " before the sources";
    EXPECT_EQ(controller.blocks().ndiRx().tasksStartedHere.load(), 0u);
}

TEST_F(Controller, ASourceKeepsItsSlotWhileItIsNeededOrBackWithinTheGraceTimeAndOnlyThen)
{
    controller.blocks().setReclaimGrace(300ms);
    controller.commands().addSender("Out", 2);
    controller.processQueue();
    enum class Hold { Nothing, Route, Video, ComesBack };
    struct Case {
        const char* what;
        Hold hold;
    };
    const Case cases[] = {
        {"nothing needs it", Hold::Nothing},
        {"a sender channel is routed from it", Hold::Route},
        {"a sender carries its video", Hold::Video},
        {"it is back within the grace time", Hold::ComesBack},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string name = "HOST (Case " + std::to_string(n++) + ")";
        controller.commands().sourceListChanged({"HOST (Stays)", name});
        controller.processQueue();
        if (c.hold == Hold::Route)
            controller.routing().connect(name, 0, "Out", 1);
        if (c.hold == Hold::Video)
            controller.routing().setVideo("Out", name);
        controller.processQueue();
        const SlotOf before = slotOf(controller, name);
        ASSERT_GE(before.index, 0);

        controller.commands().sourceListChanged({"HOST (Stays)"});
        controller.processQueue();
        if (c.hold == Hold::ComesBack) {
            std::this_thread::sleep_for(100ms);
            controller.commands().sourceListChanged({"HOST (Stays)", name});
            controller.processQueue();
        }
        std::this_thread::sleep_for(400ms);
        controller.processQueue();
        const SlotOf after = slotOf(controller, name);
        if (c.hold == Hold::Nothing) {
            // Given back: nothing carries the name any more.
            EXPECT_EQ(after.index, -1);
            std::lock_guard<std::mutex> lock(controller.blocks().queueMutex());
            EXPECT_EQ(controller.blocks().sources().container(name), nullptr);
            EXPECT_EQ(controller.blocks().routesFrom(name), 0);
            continue;
        }
        // Kept, whole: the same slot and the same container.
        EXPECT_EQ(after.index, before.index);
        EXPECT_EQ(after.container, before.container);
        EXPECT_EQ(after.active, c.hold == Hold::ComesBack);
        if (c.hold == Hold::ComesBack) {
            controller.commands().sourceListChanged({"HOST (Stays)"});
            controller.processQueue();
            continue;
        }
        // Once nothing needs it any more, it goes at the next look.
        if (c.hold == Hold::Route)
            controller.routing().disconnect("Out", 1);
        if (c.hold == Hold::Video)
            controller.routing().clearVideo("Out");
        controller.processQueue();
        EXPECT_EQ(slotOf(controller, name).index, -1);
    }
    EXPECT_GE(slotOf(controller, "HOST (Stays)").index, 0);
}

TEST_F(Controller, ARoutedSourceThatLeavesKeepsItsSlotAndItsAudioIsBackOnItsRouteWhenItReturns)
{
    const std::vector<std::string> routedTone {"--name", "Routed", "--channels", "1", "--freq", "1500"};
    auto routed = std::make_unique<TestProcess>("ndi-tone", routedTone);
    auto passing = std::make_unique<TestProcess>("ndi-tone", std::vector<std::string> {"--name", "Passing", "--channels", "1"});
    const std::string routedName = localSourceName("Routed");
    const std::string passingName = localSourceName("Passing");
    const auto clock = startRouting(controller, 1);
    ASSERT_TRUE(foundAll(controller, {routedName, passingName}));
    controller.routing().connect(routedName, 0, "Out", 0);
    ASSERT_TRUE(eventually([&] { return senderSounds(controller, "Out", {0}); }, 5000ms));
    auto result = probeSender("Out");
    EXPECT_NEAR(result["audio"]["channel"][0]["freq_hz"].get<double>(), heardAt(1500, result), 10.0) << result.dump();
    const SlotOf before = slotOf(controller, routedName);

    routed.reset();
    passing.reset();
    // Both leave; the one nothing needs is given back after the grace time, the routed one keeps
    // its slot and container for as long as it is routed.
    ASSERT_TRUE(eventually([&] { return slotOf(controller, passingName).index == -1; }, 15000ms));
    SlotOf away = slotOf(controller, routedName);
    EXPECT_EQ(away.index, before.index);
    EXPECT_EQ(away.container, before.container);
    EXPECT_FALSE(away.active);

    routed = std::make_unique<TestProcess>("ndi-tone", routedTone);
    ASSERT_TRUE(eventually([&] { return slotOf(controller, routedName).active; }, 15000ms));
    const SlotOf back = slotOf(controller, routedName);
    EXPECT_EQ(back.index, before.index);
    EXPECT_EQ(back.container, before.container);
    ASSERT_TRUE(eventually([&] { return senderSounds(controller, "Out", {0}); }, 5000ms));
    result = probeSender("Out");
    const auto& channel = result["audio"]["channel"][0];
    EXPECT_NEAR(channel["freq_hz"].get<double>(), heardAt(1500, result), 10.0) << result.dump();
    EXPECT_GE(channel["rms_dbfs"].get<double>(), -40.0) << result.dump();
}

TEST_F(Controller, ANewSourceInASlotGivenBackCarriesOnlyItsOwnAudioAndTheUntouchedRouteGoesOn)
{
    auto old = std::make_unique<TestProcess>("ndi-tone", std::vector<std::string> {"--name", "Old", "--channels", "1", "--freq", "3000"});
    TestProcess steady("ndi-tone", {"--name", "Steady", "--channels", "1", "--freq", "700"});
    const std::string oldName = localSourceName("Old");
    const std::string steadyName = localSourceName("Steady");
    const std::string newName = localSourceName("New");
    const auto clock = startRouting(controller, 2);
    ASSERT_TRUE(foundAll(controller, {oldName, steadyName}));
    controller.routing().connect(steadyName, 0, "Out", 1);
    controller.routing().connect(oldName, 0, "Out", 0);
    ASSERT_TRUE(eventually([&] { return senderSounds(controller, "Out", {0, 1}); }, 5000ms));
    auto result = probeSender("Out");
    EXPECT_NEAR(result["audio"]["channel"][0]["freq_hz"].get<double>(), heardAt(3000, result), 10.0) << result.dump();
    const long oldIndex = slotOf(controller, oldName).index;

    controller.routing().disconnect("Out", 0);
    old.reset();
    ASSERT_TRUE(eventually([&] { return slotOf(controller, oldName).index == -1; }, 15000ms));
    TestProcess fresh("ndi-tone", {"--name", "New", "--channels", "1", "--freq", "1000"});
    ASSERT_TRUE(foundAll(controller, {newName}));
    // The first free slot is the old source's: the list did not grow.
    EXPECT_EQ(slotOf(controller, newName).index, oldIndex);
    controller.routing().connect(newName, 0, "Out", 0);
    ASSERT_TRUE(eventually([&] { return senderSounds(controller, "Out", {0}); }, 5000ms));
    result = probeSender("Out");
    const auto& channels = result["audio"]["channel"];
    EXPECT_NEAR(channels[0]["freq_hz"].get<double>(), heardAt(1000, result), 10.0) << result.dump();
    EXPECT_EQ(channels[0]["glitches"], 0) << result.dump();
    EXPECT_NEAR(channels[1]["freq_hz"].get<double>(), heardAt(700, result), 10.0) << result.dump();
    EXPECT_EQ(channels[1]["glitches"], 0) << result.dump();
}

TEST_F(Controller, APageLoadedAgainAndAgainLeavesNoThreadOfAnEarlierLoadBehind)
{
    const size_t threadsOfTheEngine = threadCount();
    // A page load starts the routing and makes no thread of its own: however often a page
    // loads, the engine keeps the threads it had. (Counted, not looked for by name: a thread
    // just made may not have named itself yet.)
    controller.setUiReady();
    ASSERT_TRUE(controller.blocks().routing());
    for (int load = 0; load < 4; ++load) {
        SCOPED_TRACE(load);
        controller.setUiReady();
        EXPECT_EQ(threadCount(), threadsOfTheEngine);
    }
}
