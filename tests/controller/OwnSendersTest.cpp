// The engine's own senders as the NDI library makes them: one it would not make is never handed
// to the library, and routes from the ones it made are refused, whatever asks for them.
#include "controller/RoutingEngine.h"
#include "support/ChannelRoute.h"
#include "records/NDISenderData.h"
#include "support/CapturedLog.h"
#include "support/Eventually.h"
#include "support/NullSendSpy.h"
#include "support/RuntimeDir.h"
#include "support/TestClock.h"
#include "support/TestProcess.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <map>
#include <mutex>
#include <string>
#include <thread>

using namespace std::chrono_literals;

namespace {

// Drives a routing engine that has no clock of its own, so queued changes take effect when a test
// calls processQueue or keeps a TestClock alive. The fixture collects what comes out: the listener
// keeps the last failure text per sender, the log keeps warnings, and the spy counts what reaches
// the NDI library. One test makes the runtime refuse a sender and then routes to it; the other
// asks for routes from the engine's own senders, first by request and then from a file. Engine
// tables are read under queueMutex, except through record, which is used while no clock runs.
class StateListener : public RoutingEngine::Listener {
public:
    void sendersInForce() override
    {
        ++initialized;
    }
    // An empty failure means the sender was made. A later report overwrites an earlier one, so
    // repeats do not show here; the test counts log lines for that.
    void senderStateInUI(const std::string& name, const std::string& failure) override
    {
        std::lock_guard<std::mutex> lock(mutex);
        states[name] = failure;
    }
    // Returns a copy, so the caller can compare it after the lock is released.
    std::map<std::string, std::string> statesSeen()
    {
        std::lock_guard<std::mutex> lock(mutex);
        return states;
    }

    std::atomic<int> initialized {0};
    std::mutex mutex;
    std::map<std::string, std::string> states;
};

class OwnSenders : public ::testing::Test {
protected:
    OwnSenders() { controller.blocks().setFormat(48000, 512); }

    // The built-in runtime announces nothing in a registry other users may enter: a sender made
    // meanwhile is refused, as a library may refuse one for reasons of its own.
    void addRefusedSender(const std::string& name, int channels)
    {
        // The directory is open to others just while the sender is added. The mode must go back
        // before the next sender, or that one would be refused as well. A failed ASSERT leaves
        // this helper, not the calling test.
        ASSERT_EQ(chmod(dir.path().c_str(), 0755), 0);
        controller.commands().addSender(name, channels);
        ASSERT_EQ(chmod(dir.path().c_str(), 0700), 0);
    }

    // Takes no lock, and at throws for a name not in the tables, so call it after processQueue and
    // outside a TestClock's scope.
    const NDISenderData& record(const std::string& name)
    {
        return *controller.blocks().ndiSendersData().at(name);
    }
    // Gives "silent" or the source's name and its channel counted from 0, one less than the number
    // in the file.
    std::string mappingOf(const std::string& sender, size_t channel)
    {
        std::lock_guard<std::mutex> lock(controller.blocks().queueMutex());
        const ChannelRoute m = routeOf(controller.blocks().ndiSendersData().at(sender)->channels.at(channel));
        return m.sourceChannel < 0 ? "silent" : m.sourceName + " " + std::to_string(m.sourceChannel);
    }
    int usageOf(const std::string& source)
    {
        std::lock_guard<std::mutex> lock(controller.blocks().queueMutex());
        return controller.blocks().routesFrom(source);
    }
    // The Locked in the called name is a precondition: queueMutex must be held, and it is taken
    // here.
    bool isOwn(const std::string& fullName)
    {
        std::lock_guard<std::mutex> lock(controller.blocks().queueMutex());
        return controller.commands().isOwnSourceLocked(fullName);
    }

    // Members are destroyed in reverse order, so the engine goes first, while the listener it
    // points to, the log and the runtime directory still exist.
    RuntimeDir dir;
    NullSendSpy spy;
    CapturedLog log;
    StateListener listener;
    RoutingEngine controller {&listener, RoutingEngine::Clock::None};
};

}  // namespace

TEST_F(OwnSenders, ASenderTheLibraryWouldNotMakeIsNeverSentToAndIsReportedFailedOnce)
{
    addRefusedSender("Broken", 2);
    TestProcess camera("ndi-tone", {"--name", "Cam", "--channels", "2", "--video", "160x90"});
    const std::string cam = localSourceName("Cam");
    controller.commands().addSender("Fine", 2);
    controller.processQueue();

    EXPECT_EQ(record("Broken").sendInstance, nullptr);
    EXPECT_EQ(record("Broken").failure, "not on the network");
    EXPECT_EQ(record("Broken").fullName, "");
    EXPECT_EQ(record("Fine").failure, "");
    EXPECT_EQ(record("Fine").fullName, localSourceName("Fine"));
    EXPECT_EQ(listener.statesSeen(),
              (std::map<std::string, std::string> {{"Broken", "not on the network"}, {"Fine", ""}}));

    // Routed and carrying pictures like the sender beside it, for a while.
    controller.commands().sourceListChanged({cam});
    for (const char* sender : {"Broken", "Fine"}) {
        // Requests on the failed sender are accepted like those on the good one; what must not
        // happen is a call into the library for it.
        EXPECT_TRUE(controller.routing().connect(cam, 0, sender, 0).applied());
        EXPECT_TRUE(controller.routing().setVideo(sender, cam).applied());
    }
    controller.setUiReady();
    {
        // The clock lives for this block alone, so the counters and the log are read after it has
        // stopped.
        TestClock clock(controller);
        EXPECT_TRUE(eventually([] { return NullSendSpy::videoSent >= 10 && NullSendSpy::audioSent >= 200; }, 20s))
            << NullSendSpy::videoSent << " pictures, " << NullSendSpy::audioSent << " audio frames";
    }
    EXPECT_EQ(NullSendSpy::nullCalls, 0);
    // One warning for the whole run, although many blocks passed while the sender had routes and
    // video.
    EXPECT_EQ(log.count(QtWarningMsg, "Cannot create NDI sender \"Broken\" (the built-in runtime made none)"), 1)
        << log.all();
    EXPECT_EQ(log.count(QtWarningMsg, "Cannot create NDI sender \"Fine\""), 0);
}

TEST_F(OwnSenders, RoutesFromTheEnginesOwnSendersAreRefusedFromThePageAndFromAFile)
{
    controller.commands().addSender("Desk", 2);
    controller.commands().addSender("Out", 3);
    controller.processQueue();
    const std::string desk = record("Desk").fullName;
    ASSERT_EQ(desk, localSourceName("Desk"));
    // The same sender name on another machine is someone else's.
    const std::string elsewhere = "ELSEWHERE (Desk)";

    controller.commands().addSender("Queued", 1);  // announced at once, in the tables at the next block
    EXPECT_TRUE(isOwn(desk));
    EXPECT_TRUE(isOwn(localSourceName("Queued")));
    EXPECT_FALSE(isOwn(elsewhere));
    EXPECT_FALSE(isOwn(""));

    // From the page.
    EXPECT_FALSE(controller.routing().connect(desk, 1, "Out", 0).applied());
    // "Queued" is not in the tables yet, but its name is already known as the engine's own, so
    // waiting for the next block opens no gap.
    EXPECT_FALSE(controller.routing().connect(localSourceName("Queued"), 0, "Desk", 1).applied());
    EXPECT_FALSE(controller.routing().setVideo("Out", desk).applied());
    // The comparison is on the full name with its host, so the same sender name on another machine
    // is accepted, even though no such source has been announced.
    EXPECT_TRUE(controller.routing().connect(elsewhere, 1, "Out", 1).applied());
    controller.processQueue();
    EXPECT_EQ(mappingOf("Out", 0), "silent");
    EXPECT_EQ(mappingOf("Desk", 1), "silent");
    EXPECT_EQ(mappingOf("Out", 1), elsewhere + " 1");
    // A refused route must not leave a use of its source counted.
    EXPECT_EQ(usageOf(desk), 0);
    EXPECT_EQ(usageOf(elsewhere), 1);
    {
        std::lock_guard<std::mutex> lock(controller.blocks().queueMutex());
        EXPECT_EQ(controller.blocks().ndiSendersData().at("Out")->videoSource, "");
    }
    EXPECT_EQ(log.count(QtWarningMsg, "Connection refused: cannot route from \"" + desk +
                                          "\": it is one of this application's own senders"),
              1)
        << log.all();
    EXPECT_EQ(log.count(QtWarningMsg, "Video source refused: cannot take video from \"" + desk + "\""), 1);

    // From a file: its senders are made anew before their routes are looked at.
    const std::string path = dir.path() + "/own.vltrnc";
    // The file counts from 1: sourceChannel 2 from the other machine is what reads back as channel
    // 1 below. Good and bad routes share one sender, which shows that a refusal drops the single
    // route and not the file.
    std::ofstream(path) << R"js({"senderChannelMappings": [
        {"senderName": "Desk", "senderChannelMappings": [{"sourceChannel": 1, "sourceName": ")js" << desk
                        << R"js("}]},
        {"senderName": "Out", "videoSource": ")js" << desk << R"js(", "senderChannelMappings": [
            {"sourceChannel": 2, "sourceName": ")js" << desk << R"js("},
            {"sourceChannel": 2, "sourceName": ")js" << elsewhere << R"js("}]}],
      "senderDelayMappings": null})js";
    // The requests above have already logged warnings about the same source, so lines are counted
    // from here on.
    const size_t before = log.lines().size();
    const auto linesSince = [&](const std::string& text) {
        int n = 0;
        const auto lines = log.lines();
        for (size_t i = before; i < lines.size(); ++i)
            n += lines[i].first == QtWarningMsg && lines[i].second.find(text) != std::string::npos;
        return n;
    };
    {
        // Loading needs blocks to pass before the senders are in force, hence a running clock and
        // a wait for the listener's count.
        TestClock clock(controller);
        controller.session().restoreSavedChannelMappings(path);
        ASSERT_TRUE(eventually([&] { return listener.initialized >= 1; }, 10s));
    }
    EXPECT_EQ(mappingOf("Desk", 0), "silent");
    EXPECT_EQ(mappingOf("Out", 0), "silent");
    EXPECT_EQ(mappingOf("Out", 1), elsewhere + " 1");
    EXPECT_EQ(usageOf(desk), 0);
    EXPECT_EQ(usageOf(elsewhere), 1);
    {
        std::lock_guard<std::mutex> lock(controller.blocks().queueMutex());
        EXPECT_EQ(controller.blocks().ndiSendersData().at("Out")->videoSource, "");
    }
    for (const std::string& line : {"Refused route from \"" + desk + "\" to \"Desk\" CH 1",
                                    "Refused route from \"" + desk + "\" to \"Out\" CH 1",
                                    "Refused video from \"" + desk + "\" to \"Out\": the source"})
        EXPECT_EQ(linesSince(line), 1) << line << "\n" << log.all();
    EXPECT_EQ(linesSince(elsewhere), 0);
}
