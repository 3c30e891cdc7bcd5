// Unit tests of AudioCapture and VideoCapture: peers' frames checked, channels, latency, gaps.
#include "AudioCapture.h"
#include "TestPicture.h"
#include "VideoCapture.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

namespace {

// Feeds computed audio and video frames to AudioCapture and VideoCapture and checks what their
// reports say. frame and picture build the input, and a test then damages, repeats or leaves out
// frames before it calls add. Arrival times are passed in as numbers, so no result depends on how
// fast the test runs.
constexpr double kPi = 3.14159265358979323846;
constexpr int kBlock = 512;
constexpr double kRate = 48000.0;

// Planar frame k of a tone on `channels` channels, channel c at 1000 × (c + 1) Hz; `click` puts
// +0.9 at that overall sample on every channel.
std::vector<float> frame(int k, int channels, long click = -1)
{
    std::vector<float> out(std::size_t(channels) * kBlock);
    for (int c = 0; c < channels; ++c)
        for (int j = 0; j < kBlock; ++j) {
            // Counting samples over all frames keeps the tone continuous where frames meet: sample
            // 0 of frame 1 is n = 512.
            const long n = long(k) * kBlock + j;
            out[std::size_t(c) * kBlock + j] =
                n == click ? 0.9f : float(0.1 * std::sin(2 * kPi * 1000.0 * (c + 1) * double(n) / kRate));
        }
    return out;
}

TEST(AudioCapture, SetsMalformedFramesAside)
{
    AudioCapture capture;
    const std::vector<float> good = frame(0, 2);
    // The stride is in bytes from one channel to the next: 512 floats of 4 bytes are 2048.
    const int stride = kBlock * 4;
    EXPECT_FALSE(capture.add(nullptr, 2, kBlock, stride, 48000, 1.0));
    EXPECT_FALSE(capture.add(good.data(), 2, kBlock, stride - 4, 48000, 1.0));  // overlapping channels
    // The buffer holds 1024 floats, one fewer than this frame claims, so the refusal has to come
    // before the samples are read.
    EXPECT_FALSE(capture.add(good.data(), 1025, 1, 4, 48000, 1.0));
    EXPECT_FALSE(capture.add(good.data(), 2, -1, stride, 48000, 1.0));
    EXPECT_FALSE(capture.add(good.data(), 2, (1 << 20) + 1, stride, 48000, 1.0));
    EXPECT_FALSE(capture.add(good.data(), 2, kBlock, stride, 999, 1.0));
    EXPECT_FALSE(capture.add(good.data(), 2, kBlock, stride, 48000, NAN));
    // The first accepted frame fixes the rate at 48000. The counts below show that the refused
    // frames before and after it left no trace.
    EXPECT_TRUE(capture.add(good.data(), 2, kBlock, stride, 48000, 1.0));
    EXPECT_FALSE(capture.add(good.data(), 2, kBlock, stride, 44100, 1.1));  // the rate changed
    const auto report = capture.report();
    EXPECT_EQ(report.audio["frames"], 1);
    EXPECT_EQ(report.audio["samples"], kBlock);
    EXPECT_EQ(report.audio["sample_rate"], 48000);
}

TEST(AudioCapture, AChannelThatJoinsLateWasSilentBefore)
{
    AudioCapture capture;
    for (int k = 0; k < 200; ++k) {
        // The second channel starts with frame 50, at sample 25600, yet the report has to give it
        // the same time line of 102400 samples as the first.
        const int channels = k < 50 ? 1 : 2;
        const std::vector<float> f = frame(k, channels);
        ASSERT_TRUE(capture.add(f.data(), channels, kBlock, kBlock * 4, 48000, k * kBlock / kRate));
    }
    const auto report = capture.report();
    const auto& audio = report.audio;
    EXPECT_EQ(audio["channels"], 2);
    EXPECT_EQ(audio["samples"], 200 * kBlock);
    EXPECT_NEAR(audio["frames_per_s"].get<double>(), kRate / kBlock, 0.01);
    ASSERT_EQ(audio["channel"].size(), 2u);
    EXPECT_NEAR(audio["channel"][1]["freq_hz"].get<double>(), 2000.0, 2.0);
    // At sample 25600 the 2000 Hz tone is two thirds into a period, so it sets in at about -0.087.
    // That onset after silence must not count as a glitch.
    EXPECT_EQ(audio["channel"][1]["glitches"], 0);
    EXPECT_TRUE(report.latenciesMs.empty());
}

TEST(AudioCapture, LatencyIsTheClickArrivalAfterItsWholeSecond)
{
    // The sender's sample n plays at 99.5 s + n / rate, so sample 24000 is the click of second
    // 100; each frame arrives 5 ms after its first sample played.
    AudioCapture capture;
    // Sample 24000 is sample 448 of frame 46, which starts at 23552. That frame arrives at
    // 99.995667 s, and 448 samples are 9.333 ms, so the click counts as arriving at 100.005 s: 5
    // ms after its second.
    for (int k = 0; k < 200; ++k) {
        const std::vector<float> f = frame(k, 2, 24000);
        const double arrival = 99.5 + k * kBlock / kRate + 0.005;
        ASSERT_TRUE(capture.add(f.data(), 2, kBlock, kBlock * 4, 48000, arrival));
    }
    const auto report = capture.report();
    ASSERT_EQ(report.latenciesMs.size(), 1u);  // once, though both channels carry it
    EXPECT_NEAR(report.latenciesMs[0], 5.0, 1e-6);
    EXPECT_EQ(report.audio["channel"][0]["glitches"], 0);
}

TEST(AudioCapture, StopsKeepingSamplesPastItsBudget)
{
    // The budget counts the samples of all channels together. Each frame brings 2 × 512 = 1024, so
    // two frames fill the 2048 and the third passes it. That frame is still accepted and counted.
    AudioCapture capture(4 * kBlock);
    const std::vector<float> f = frame(0, 2);
    for (int k = 0; k < 3; ++k)
        ASSERT_TRUE(capture.add(f.data(), 2, kBlock, kBlock * 4, 48000, k * 0.01));
    EXPECT_TRUE(capture.truncated());
    EXPECT_EQ(capture.report().audio["frames"], 3);
}

// The frame points into data, so data must outlive it and stay unchanged until the frame has been
// added. The time code equals the drawn number.
NDIlib_video_frame_v2_t picture(std::vector<uint8_t>& data, uint32_t number, int w = 64, int h = 72)
{
    data.assign(std::size_t(2 * w) * h, 0);
    TestPicture::draw(data.data(), w, h, 2 * w, number);
    NDIlib_video_frame_v2_t f;
    f.xres = w;
    f.yres = h;
    f.p_data = data.data();
    f.line_stride_in_bytes = 2 * w;
    f.timecode = number;
    return f;
}

TEST(VideoCapture, CountsMissingFrameNumbers)
{
    VideoCapture capture;
    std::vector<uint8_t> data;
    // From 9 to 12 two numbers are missing, which makes the 2 gaps. The step back from 13 to 2
    // adds none.
    for (uint32_t n : {7u, 8u, 9u, 12u, 13u, 2u, 3u})  // 10 and 11 lost, then a restart
        ASSERT_TRUE(capture.add(picture(data, n), n * 0.1, false));
    const auto video = capture.report();
    EXPECT_EQ(video["frames"], 7);
    EXPECT_EQ(video["gaps"], 2);
    EXPECT_EQ(video["width"], 64);
    EXPECT_EQ(video["height"], 72);
}

TEST(VideoCapture, AFrameSynchronisersRepeatsCountOnce)
{
    VideoCapture capture;
    std::vector<uint8_t> data;
    // With the last argument true, a number equal to the one before is a repeat. What remains is
    // 0, 1, 3: three frames, and one gap for the missing 2.
    for (uint32_t n : {0u, 0u, 0u, 1u, 1u, 3u, 3u})
        ASSERT_TRUE(capture.add(picture(data, n), 0.0, true));
    EXPECT_EQ(capture.report()["frames"], 3);
    EXPECT_EQ(capture.report()["gaps"], 1);

    // A picture without a number is told apart by its time code.
    VideoCapture foreign;
    // Plain grey carries no readable number. Time codes 10, 10, 20 make two frames, and their
    // distance of 10 is not taken for a gap.
    std::vector<uint8_t> plain(64 * 2 * 72, 128);
    NDIlib_video_frame_v2_t f = picture(data, 0);
    f.p_data = plain.data();
    for (int64_t timecode : {10, 10, 20}) {
        f.timecode = timecode;
        ASSERT_TRUE(foreign.add(f, 0.0, true));
    }
    EXPECT_EQ(foreign.report()["frames"], 2);
    EXPECT_EQ(foreign.report()["gaps"], 0);
}

TEST(VideoCapture, SetsMalformedPicturesAside)
{
    VideoCapture capture;
    std::vector<uint8_t> data;
    NDIlib_video_frame_v2_t f = picture(data, 1);
    // Each case changes one field of a fresh copy of a good frame, so the refusal can be put down
    // to that field. The result is true when add refuses.
    auto bad = [&](auto change) {
        NDIlib_video_frame_v2_t copy = f;
        change(copy);
        return !capture.add(copy, 0.0, false);
    };
    EXPECT_TRUE(bad([](auto& v) { v.p_data = nullptr; }));
    EXPECT_TRUE(bad([](auto& v) { v.xres = 0; }));
    EXPECT_TRUE(bad([](auto& v) { v.yres = 16385; }));
    // 64 pixels of 2 bytes need 128 bytes a line; this gives 126.
    EXPECT_TRUE(bad([](auto& v) { v.line_stride_in_bytes = 2 * v.xres - 2; }));
    EXPECT_TRUE(bad([](auto& v) { v.FourCC = NDIlib_FourCC_video_type_BGRA; }));  // 4 bytes a pixel
    EXPECT_EQ(capture.report()["frames"], 0);
}

}  // namespace
