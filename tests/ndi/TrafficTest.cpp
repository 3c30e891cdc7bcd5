// What a sender sends to each kind of receiver, as a real ndi-tone counts it in its traffic file.
#include "NdiLib.h"
#include "support/Eventually.h"
#include "support/RuntimeDir.h"
#include "support/TestProcess.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <signal.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

using namespace std::chrono_literals;
using nlohmann::json;

namespace {

// The file as it stands; null while there is none. A reader never sees half a file.
json readTraffic(const std::string& file)
{
    std::ifstream in(file);
    if (!in)
        return nullptr;
    std::stringstream text;
    text << in.rdbuf();
    json parsed = json::parse(text.str(), nullptr, false);
    EXPECT_FALSE(parsed.is_discarded()) << text.str();
    return parsed.is_discarded() ? json(nullptr) : parsed;
}

NDIlib_recv_instance_t receiver(const std::string& source, NDIlib_recv_bandwidth_e bandwidth)
{
    NDIlib_recv_create_v3_t settings;
    settings.source_to_connect_to.p_ndi_name = source.c_str();
    settings.bandwidth = bandwidth;
    return NDIlib_recv_create_v4(&settings);
}

// Waits for a frame of the kind asked for, releasing whatever else comes.
bool receives(NDIlib_recv_instance_t receiver, NDIlib_frame_type_e wanted)
{
    return eventually([&] {
        NDIlib_video_frame_v2_t video;
        NDIlib_audio_frame_v3_t audio;
        const NDIlib_frame_type_e got = NDIlib_recv_capture_v3(receiver, &video, &audio, nullptr, 100);
        if (got == NDIlib_frame_type_video)
            NDIlib_recv_free_video_v2(receiver, &video);
        if (got == NDIlib_frame_type_audio)
            NDIlib_recv_free_audio_v3(receiver, &audio);
        return got == wanted;
    }, 5000ms);
}

int64_t at(const json& traffic, const char* group, const char* kind)
{
    return traffic.at(group).at(kind).get<int64_t>();
}

}  // namespace

TEST(SenderTraffic, AnAudioOnlyReceiverGetsNoPictureBytesAndEveryConnectionEverMadeCounts)
{
    RuntimeDir dir;
    const std::string file = dir.path() + "/traffic.json";
    TestProcess tone("ndi-tone", {"--name", "Traffic", "--video", "320x180", "--fps", "30/1",
                                  "--traffic", file});
    const std::string name = localSourceName("Traffic");

    NDIlib_recv_instance_t audioOnly = receiver(name, NDIlib_recv_bandwidth_audio_only);
    NDIlib_recv_instance_t highest = receiver(name, NDIlib_recv_bandwidth_highest);
    ASSERT_TRUE(receives(highest, NDIlib_frame_type_video));
    ASSERT_TRUE(receives(audioOnly, NDIlib_frame_type_audio));

    // Written while the tone runs.
    json running;
    EXPECT_TRUE(eventually([&] {
        running = readTraffic(file);
        return running.is_object() && running["connections_accepted"] == 2 &&
               at(running, "bytes", "video") > 0 && at(running, "audio_only_bytes", "audio") > 0;
    }, 5000ms)) << running.dump();

    // The closed connection keeps its place in the counts once the sender has let it go.
    NDIlib_recv_destroy(highest);
    std::this_thread::sleep_for(1s);
    ASSERT_TRUE(receives(audioOnly, NDIlib_frame_type_audio));
    tone.signal(SIGTERM);
    ASSERT_EQ(tone.wait(5s), 0) << tone.output();
    NDIlib_recv_destroy(audioOnly);

    const json last = readTraffic(file);
    ASSERT_TRUE(last.is_object());
    EXPECT_EQ(last["connections_accepted"], 2) << last.dump();
    EXPECT_GE(at(last, "bytes", "video"), at(running, "bytes", "video")) << last.dump();
    EXPECT_GT(at(last, "audio_only_bytes", "audio"), at(running, "audio_only_bytes", "audio"))
        << last.dump();
    EXPECT_EQ(at(last, "audio_only_bytes", "video"), 0) << last.dump();
    // The highest one had the audio too.
    EXPECT_GT(at(last, "bytes", "audio"), at(last, "audio_only_bytes", "audio")) << last.dump();
    EXPECT_EQ(at(last, "bytes", "metadata"), 0) << last.dump();
}
