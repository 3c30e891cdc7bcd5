// The runtime between processes: real tones, probes and lists, each a process of its own.
#include "NdiLib.h"
#include "support/RealTime.h"
#include "support/RuntimeDir.h"
#include "support/TestProcess.h"

#include "support/Eventually.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <signal.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

using namespace std::chrono_literals;
using nlohmann::json;

namespace {

// Runs ndi-tone, ndi-probe and ndi-list as child processes and judges them by exit code, printed
// output and what a finder or receiver in the test itself sees. probe() waits for one measurement
// to finish and returns its JSON, which expectTone() compares with the frequencies the tone plays.
// A tone has to keep running while it is measured, so each test holds its TestProcess in scope and
// signals it only afterwards.
bool sees(NDIlib_find_instance_t finder, const std::string& name)
{
    uint32_t count = 0;
    const NDIlib_source_t* sources = NDIlib_find_get_current_sources_v2(finder, &count);
    for (uint32_t i = 0; i < count; ++i)
        if (name == sources[i].p_ndi_name)
            return true;
    return false;
}

// A bad exit code is recorded but the output is still parsed. Output that is no JSON becomes an
// empty object, so "appeared" falls back to false in expectTone() and no exception leaves this
// function.
json probe(const std::vector<std::string>& args)
{
    TestProcess process("ndi-probe", args);
    const int code = process.wait(60s);
    EXPECT_EQ(code, 0) << process.output();
    try {
        return json::parse(process.output());
    } catch (const std::exception& e) {
        ADD_FAILURE() << "probe printed no JSON: " << process.output();
        return json::object();
    }
}

void expectTone(const json& result, const std::vector<double>& freqs)
{
    ASSERT_TRUE(result.value("appeared", false)) << result.dump();
    const json& audio = result["audio"];
    ASSERT_EQ(audio["channel"].size(), freqs.size()) << result.dump();
    for (size_t c = 0; c < freqs.size(); ++c) {
        SCOPED_TRACE("channel " + std::to_string(c));
        const json& channel = audio["channel"][c];
        // Half a percent: 440 Hz may be off by 2.2 Hz, 5000 Hz by 25 Hz. The largest clock offset
        // used below, 2659.6 ppm, is about 0.27 % and stays inside it.
        EXPECT_NEAR(channel["freq_hz"].get<double>(), freqs[c], freqs[c] * 0.005) << result.dump();
        if (kKeepsRealTime)
            EXPECT_EQ(channel["glitches"].get<int>(), 0) << result.dump();
        EXPECT_NEAR(channel["rms_dbfs"].get<double>(), -23.0, 1.0) << result.dump();
    }
}

class Processes : public ::testing::Test {
protected:
    RuntimeDir dir;
};

}  // namespace

TEST_F(Processes, AToneIsFoundAndMeasuredByProcessesOfTheirOwn)
{
    TestProcess tone("ndi-tone", {"--name", "Tone A", "--channels", "4", "--freq",
                                  "440,1000,2500,5000", "--video", "320x180", "--fps", "30/1"});
    const std::string name = localSourceName("Tone A");
    NDIlib_find_instance_t finder = NDIlib_find_create_v3(nullptr);
    EXPECT_TRUE(eventually([&] { return sees(finder, name); }, 3000ms));
    NDIlib_find_destroy(finder);

    const json result = probe({"--source", name, "--seconds", "3"});
    expectTone(result, {440, 1000, 2500, 5000});
    const json& audio = result["audio"];
    EXPECT_EQ(audio["channels"], 4);
    EXPECT_EQ(audio["sample_rate"], 48000);
    // Blocks of 512 samples at 48000 Hz make 93.75 frames a second, so 91.75 to 95.75 passes.
    EXPECT_NEAR(audio["frames_per_s"].get<double>(), 48000.0 / 512, 2.0);
    const json& video = result["video"];
    EXPECT_EQ(video["width"], 320);
    EXPECT_EQ(video["height"], 180);
    EXPECT_NEAR(video["fps"].get<double>(), 30.0, 1.5);
    EXPECT_EQ(video["gaps"], 0);

    TestProcess list("ndi-list", {"--seconds", "1"});
    ASSERT_EQ(list.wait(10s), 0);
    // The whole output is compared, so a second source or any extra line fails too.
    EXPECT_EQ(list.output(), name + "\n");

    tone.signal(SIGTERM);
    EXPECT_EQ(tone.wait(5s), 0);
}

TEST_F(Processes, AKilledSenderIsGoneWithinTwoSecondsAndItsReceiverReconnectsWhenItReturns)
{
    const std::string name = localSourceName("Tone K");
    NDIlib_find_instance_t finder = NDIlib_find_create_v3(nullptr);
    NDIlib_recv_create_v3_t settings;
    // The settings only point into name, which therefore has to outlive the create call below.
    settings.source_to_connect_to.p_ndi_name = name.c_str();
    // Created before any sender of this name runs and kept through both tones, so the same handle
    // has to find the second one by itself.
    NDIlib_recv_instance_t receiver = NDIlib_recv_create_v4(&settings);

    auto receivesAudio = [&] {
        // Each try captures for up to 100 ms; a timeout or another frame type just leads to the
        // next try. A captured frame is freed at once.
        return eventually([&] {
            NDIlib_audio_frame_v3_t frame;
            if (NDIlib_recv_capture_v3(receiver, nullptr, &frame, nullptr, 100) !=
                NDIlib_frame_type_audio)
                return false;
            NDIlib_recv_free_audio_v3(receiver, &frame);
            return true;
        }, 3000ms);
    };
    {
        TestProcess tone("ndi-tone", {"--name", "Tone K"});
        ASSERT_TRUE(receivesAudio());
        ASSERT_TRUE(eventually([&] { return sees(finder, name); }, 2000ms));
        tone.signal(SIGKILL);
        // SIGKILL is 9, so a killed process is reported as 137, unlike the 0 of an orderly end
        // after SIGTERM.
        EXPECT_EQ(tone.wait(5s), 128 + SIGKILL);
        EXPECT_TRUE(eventually([&] { return !sees(finder, name); }, 2000ms));
        EXPECT_TRUE(eventually([&] { return NDIlib_recv_get_no_connections(receiver) == 0; }, 2000ms));
    }
    TestProcess again("ndi-tone", {"--name", "Tone K"});
    EXPECT_TRUE(receivesAudio());
    EXPECT_TRUE(eventually([&] { return sees(finder, name); }, 2000ms));
    NDIlib_recv_destroy(receiver);
    NDIlib_find_destroy(finder);
}

TEST_F(Processes, AStoppedReceiverProcessDoesNotSlowTheSender)
{
    const std::string name = localSourceName("Tone S");
    const std::string traffic = dir.path() + "/tone.traffic";
    TestProcess tone("ndi-tone", {"--name", "Tone S", "--traffic", traffic});
    TestProcess stalled("ndi-probe", {"--source", name, "--seconds", "10"});
    // Stopped once the tone sends to it: its unread audio piles up from then on.
    ASSERT_TRUE(eventually([&] {
        std::ifstream in(traffic);
        // With exceptions off, a missing or half-written file parses to a discarded value, which
        // is no object, and the wait goes on.
        json sent = json::parse(in, nullptr, false);
        return sent.is_object() && sent["bytes"]["audio"].get<uint64_t>() > 0;
    }, 10000ms));
    stalled.signal(SIGSTOP);
    const json result = probe({"--source", name, "--seconds", "4"});
    // No --freq was passed, so these are the tone's default two channels.
    expectTone(result, {1000, 2000});
    EXPECT_NEAR(result["audio"]["frames_per_s"].get<double>(), 48000.0 / 512, 2.0);
    // A stopped process cannot exit, so it has to be resumed before waiting for it.
    stalled.signal(SIGCONT);
    EXPECT_EQ(stalled.wait(30s), 0);
}

TEST_F(Processes, TheFrameSynchroniserFollowsAForeignClockWithoutAGlitch)
{
    struct Case {
        const char* what;
        std::vector<std::string> toneArgs;
    };
    // The last case turns a fast reader into a slow source: 94 x 512 = 48128, and 48000 / 48128 is
    // 1 - 0.0026596, hence -2659.6 ppm.
    const Case cases[] = {
        {"source 500 ppm fast", {"--ppm", "500"}},
        {"source 500 ppm slow", {"--ppm", "-500"}},
        {"44100 Hz source", {"--rate", "44100", "--block", "441"}},
        // 94 reads of 512 a second against a 48000 Hz source, as the software block clock does.
        {"read 48128 samples a second", {"--ppm", "-2659.6"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<std::string> args {"--name", "Drift"};
        args.insert(args.end(), c.toneArgs.begin(), c.toneArgs.end());
        TestProcess tone("ndi-tone", args);
        const json result =
            probe({"--source", localSourceName("Drift"), "--seconds", "6", "--framesync", "48000", "512"});
        expectTone(result, {1000, 2000});
        // The rate asked of the frame synchroniser, also when the source runs at 44100 Hz.
        EXPECT_EQ(result["audio"]["sample_rate"], 48000);
        // Every case reuses the name "Drift", so this tone is ended before the next one starts.
        tone.signal(SIGTERM);
        EXPECT_EQ(tone.wait(5s), 0);
    }
}
