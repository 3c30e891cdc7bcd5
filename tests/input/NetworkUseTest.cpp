// What the engine takes from the network, counted by the sources themselves: a routed camera
// sends it audio only until a sender passes its pictures through, the change of bandwidth is
// not heard on the route, and discovery costs an unrouted source a connection now and then.
#include "controller/RoutingEngine.h"
#include "support/Eventually.h"
#include "support/RealTime.h"
#include "support/RuntimeDir.h"
#include "support/SilentListener.h"
#include "support/TestClock.h"
#include "support/TestProcess.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
#include <string>
#include <thread>

using namespace std::chrono_literals;

namespace {

// What a tone's --traffic file says it has sent.
struct Traffic {
    uint64_t connections = 0;
    uint64_t video = 0;
    uint64_t audio = 0;
    uint64_t videoToAudioOnly = 0;
};

Traffic trafficOf(const std::string& path)
{
    Traffic t;
    std::ifstream in(path);
    const auto json = nlohmann::json::parse(in, nullptr, false);
    if (json.is_discarded() || !json.is_object())
        return t;
    t.connections = json["connections_accepted"].get<uint64_t>();
    t.video = json["bytes"]["video"].get<uint64_t>();
    t.audio = json["bytes"]["audio"].get<uint64_t>();
    t.videoToAudioOnly = json["audio_only_bytes"]["video"].get<uint64_t>();
    return t;
}

class NetworkUse : public ::testing::Test {
protected:
    // A tone with a traffic file; the name is the tone's own, the file in the test's folder.
    std::string trafficPath(const std::string& name) { return dir.path() + "/" + name + ".traffic"; }

    NetworkUse()
    {
        controller.blocks().setFormat(48000, 512);
        controller.commands().addSender("Out", 2);
        controller.processQueue();
    }

    // Routing from here on: the blocks running with the route from `routed` in force, then
    // discovery, the routing started. Discovery leaves a source with a route in force to its
    // routing receiver, so it must not look before the clock has applied the route.
    void startRouting(const std::string& routed)
    {
        clock = std::make_unique<TestClock>(controller);
        ASSERT_TRUE(eventually([&] {
            std::lock_guard<std::mutex> lock(controller.blocks().queueMutex());
            return controller.blocks().routesFrom(routed) > 0;
        }, 3000ms));
        controller.enableDiscovery();
        controller.setUiReady();
        ASSERT_TRUE(eventually([&] { return controller.blocks().routing(); }, 3000ms));
    }

    bool found(const std::string& name)
    {
        return eventually([&] {
            std::lock_guard<std::mutex> lock(controller.blocks().queueMutex());
            return controller.blocks().sources().find(name) != nullptr;
        }, 10000ms);
    }

    RuntimeDir dir;
    SilentListener listener;
    RoutingEngine controller {&listener, RoutingEngine::Clock::None};
    std::unique_ptr<TestClock> clock;
};

}  // namespace

TEST_F(NetworkUse, ACameraRoutedForItsAudioSendsNoPicturesUntilASenderTakesThemAndTheRouteHearsNoBreak)
{
    TestProcess camera("ndi-tone", {"--name", "Camera", "--freq", "480", "--video", "320x180",
                                    "--traffic", trafficPath("camera")});
    const std::string name = localSourceName("Camera");
    // Routed before it is found: discovery leaves it to its routing receiver.
    controller.routing().connect(name, 0, "Out", 0);
    startRouting(name);
    ASSERT_TRUE(found(name));
    ASSERT_TRUE(eventually([&] { return trafficOf(trafficPath("camera")).audio > 0; }, 10000ms));
    std::this_thread::sleep_for(1000ms);
    Traffic audioOnly = trafficOf(trafficPath("camera"));
    EXPECT_EQ(audioOnly.video, 0u) << "pictures sent to an engine that only routes the audio";
    EXPECT_EQ(audioOnly.connections, 1u) << "only its routing receiver connects";

    // The route is heard while a sender takes the pictures and lets them go again.
    TestProcess probe("ndi-probe", {"--source", localSourceName("Out"), "--seconds", "6"});
    std::this_thread::sleep_for(2000ms);
    controller.routing().setVideo("Out", name);
    ASSERT_TRUE(eventually([&] { return trafficOf(trafficPath("camera")).video > 0; }, 5000ms));
    std::this_thread::sleep_for(1500ms);
    controller.routing().clearVideo("Out");
    ASSERT_EQ(probe.wait(30s), 0);
    const auto heard = nlohmann::json::parse(probe.output());
    const auto& channel = heard["audio"]["channel"][0];
    EXPECT_GT(channel["rms_dbfs"].get<double>(), -30.0) << heard.dump();
    if (kKeepsRealTime) {
        EXPECT_EQ(channel["breaks"], 0) << heard.dump();
        EXPECT_EQ(channel["glitches"], 0) << heard.dump();
    }
    EXPECT_GT(heard["video"]["frames"].get<int>(), 0) << heard.dump();

    // Back to audio only: its receiver for pictures was let go, and a new audio-only one took over.
    const Traffic after = trafficOf(trafficPath("camera"));
    EXPECT_EQ(after.connections, 3u);
    EXPECT_EQ(after.videoToAudioOnly, 0u);
    std::this_thread::sleep_for(1000ms);
    EXPECT_EQ(trafficOf(trafficPath("camera")).video, after.video) << "pictures still sent";
}

TEST_F(NetworkUse, OverAMinuteAnUnroutedSourceSeesAtMostTwoConnectionsAndARoutedOneOnlyItsReceiver)
{
    // The minute is the re-probe interval; a shorter one shows the same schedule without the wait.
    // The window runs from the first probes to the first re-probe of both unrouted sources, well
    // before their second.
    controller.sourceFinder().setReprobeInterval(5000ms);
    TestProcess idle("ndi-tone", {"--name", "Idle", "--traffic", trafficPath("idle")});
    TestProcess pictures("ndi-tone", {"--name", "Pictures", "--no-audio", "--video", "128x72",
                                      "--traffic", trafficPath("pictures")});
    TestProcess routed("ndi-tone", {"--name", "Routed", "--traffic", trafficPath("routed")});
    controller.routing().connect(localSourceName("Routed"), 1, "Out", 1);
    startRouting(localSourceName("Routed"));
    ASSERT_TRUE(found(localSourceName("Idle")));
    // Each looked at when it appeared and once more when its time came: the audio-only probe,
    // and for the one without audio a second look at the lowest bandwidth, no full pictures.
    ASSERT_TRUE(eventually([&] {
        return trafficOf(trafficPath("idle")).connections >= 2 && trafficOf(trafficPath("pictures")).connections >= 3;
    }, 20000ms)) << "no re-probe came";
    EXPECT_EQ(trafficOf(trafficPath("idle")).connections, 2u);
    EXPECT_EQ(trafficOf(trafficPath("pictures")).connections, 3u);
    EXPECT_EQ(trafficOf(trafficPath("routed")).connections, 1u);
    EXPECT_EQ(trafficOf(trafficPath("routed")).video, 0u);
}
