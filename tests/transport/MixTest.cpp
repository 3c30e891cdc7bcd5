// The router-mixer heard on the network: a real tone in another process, routed through gains,
// polarities and sums, read back from the engine's sender by a receiver of the runtime and by the
// probe; levels in dBFS of a sine's amplitude (a -20 dBFS tone peaks at 0.1).
#include "controller/RoutingEngine.h"
#include "records/ChannelMixer.h"
#include "records/NDISenderData.h"
#include "support/Eventually.h"
#include "support/RuntimeDir.h"
#include "support/SenderLevel.h"
#include "support/SenderReceiver.h"
#include "support/SilentListener.h"
#include "support/TestProcess.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <functional>
#include <string>
#include <thread>
#include <vector>

using namespace std::chrono_literals;

namespace {

constexpr double kRate = 48000.0;

// Every channel of what the sender sends, frame after frame, while it runs.
class SenderCapture : public SenderReceiver {
public:
    using SenderReceiver::SenderReceiver;
    ~SenderCapture() { stop(); }

    void start()
    {
        running_ = true;
        thread_ = std::thread([this] {
            while (running_.load()) {
                NDIlib_audio_frame_v3_t audio;
                if (NDIlib_recv_capture_v3(receiver_, nullptr, &audio, nullptr, 50) != NDIlib_frame_type_audio)
                    continue;
                channels.resize(std::max(channels.size(), size_t(audio.no_channels)));
                for (int c = 0; c < audio.no_channels; ++c) {
                    const float* samples = reinterpret_cast<const float*>(
                        reinterpret_cast<const uint8_t*>(audio.p_data) + size_t(c) * size_t(audio.channel_stride_in_bytes));
                    channels[size_t(c)].insert(channels[size_t(c)].end(), samples, samples + audio.no_samples);
                }
                NDIlib_recv_free_audio_v3(receiver_, &audio);
            }
        });
    }
    void stop()
    {
        running_ = false;
        if (thread_.joinable())
            thread_.join();
    }

    std::vector<std::vector<float>> channels;  // read once stopped

private:
    std::atomic<bool> running_ {false};
    std::thread thread_;
};

// The level of one frequency in the samples, as the amplitude of its sine in dBFS: the mean of a
// Goertzel filter over 10 ms windows (frequencies on the 100 Hz grid fall on a bin; the slight
// drift of a resampled stream loses less than 0.01 dB).
double levelAt(const std::vector<float>& x, double hz)
{
    constexpr size_t kWindow = 480;
    double sum = 0.0;
    size_t windows = 0;
    const double w = 2.0 * M_PI * hz / kRate;
    for (size_t start = 0; start + kWindow <= x.size(); start += kWindow, ++windows) {
        double s1 = 0.0, s2 = 0.0;
        for (size_t i = 0; i < kWindow; ++i) {
            const double s = x[start + i] + 2.0 * std::cos(w) * s1 - s2;
            s2 = s1;
            s1 = s;
        }
        const double power = s1 * s1 + s2 * s2 - 2.0 * std::cos(w) * s1 * s2;
        sum += 2.0 * std::sqrt(std::max(power, 0.0)) / double(kWindow);
    }
    return windows ? 20.0 * std::log10(std::max(sum / double(windows), 1e-12)) : -240.0;
}

double rmsDbfs(const std::vector<float>& x)
{
    double energy = 0.0;
    for (float v : x)
        energy += double(v) * v;
    return x.empty() ? -240.0 : 10.0 * std::log10(std::max(energy / double(x.size()), 1e-24));
}

class Mix : public ::testing::Test {
protected:
    // Its third channel is a copy of its first, sample for sample.
    Mix() : tone("ndi-tone", {"--name", "MixTone", "--channels", "3", "--freq", "1000,1500,1000", "--level", "-20"})
    {
        toneName = localSourceName("MixTone");
        engine.setUiReady();
        EXPECT_TRUE(routing().addSender("Mix", 4).applied());
        EXPECT_TRUE(eventually([&] { return sendInstance() != nullptr; }, 5000ms));
    }

    RoutingService& routing() { return engine.routing(); }
    NDIlib_send_instance_t sendInstance()
    {
        std::lock_guard<std::mutex> lock(engine.blocks().queueMutex());
        const auto it = engine.blocks().ndiSendersData().find("Mix");
        return it == engine.blocks().ndiSendersData().end() ? nullptr : it->second->sendInstance;
    }
    void require(const RoutingResult& result)
    {
        ASSERT_TRUE(result.applied()) << result.reason;
        const RoutingResult inForce = routing().awaitInForce(result, 3000ms);
        ASSERT_TRUE(inForce.applied()) << inForce.reason;
    }
    // The sender's channels over `seconds`, with `during` run a third of the way in.
    std::vector<std::vector<float>> capture(double seconds, const std::function<void()>& during = {})
    {
        SenderCapture tap(sendInstance());
        EXPECT_TRUE(tap.connected);
        tap.start();
        std::this_thread::sleep_for(std::chrono::duration<double>(seconds / 3));
        if (during)
            during();
        std::this_thread::sleep_for(std::chrono::duration<double>(seconds * 2 / 3));
        tap.stop();
        return tap.channels;
    }

    RuntimeDir dir;
    SilentListener listener;
    TestProcess tone;
    std::string toneName;
    RoutingEngine engine {&listener};
};

}  // namespace

TEST_F(Mix, GainsPolaritiesAndSumsAreHeardAtTheirLevels)
{
    // Sender channel 0: the tone's 1 kHz at -6 dB. 1: that channel summed with an inverted copy of
    // itself. 2: 1 kHz at -6 dB and 1.5 kHz at -3 dB summed. 3: 1.5 kHz at unity.
    require(routing().change({}, {{toneName, 0, "Mix", 0, -6.0, false, false},
                                  {toneName, 0, "Mix", 1, 0.0, false, false},
                                  {toneName, 2, "Mix", 1, 0.0, true, true},
                                  {toneName, 0, "Mix", 2, -6.0, false, false},
                                  {toneName, 1, "Mix", 2, -3.0, false, true},
                                  {toneName, 1, "Mix", 3, 0.0, false, false}}));
    ASSERT_TRUE(eventually([&] { return senderSounds(engine, "Mix", {0, 2, 3}); }, 10000ms));
    std::this_thread::sleep_for(300ms);  // every fade-in done
    const auto heard = capture(1.5);
    ASSERT_EQ(heard.size(), 4u);
    ASSERT_GE(heard[0].size(), size_t(kRate));

    struct Case {
        const char* what;
        size_t channel;
        double hz;
        double dbfs;
    };
    const Case cases[] = {
        {"a -20 dBFS tone through a crosspoint at -6.0 dB", 0, 1000, -26.0},
        {"the first of two tones summed", 2, 1000, -26.0},
        {"the second of two tones summed", 2, 1500, -23.0},
        {"a tone at unity", 3, 1500, -20.0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_NEAR(levelAt(heard[c.channel], c.hz), c.dbfs, 0.2);
    }
    EXPECT_LT(rmsDbfs(heard[1]), -90.0) << "a channel summed with an inverted copy of itself";
}

TEST_F(Mix, AGainChangeGlidesOverTheRampWithNoStepAndMuteAndUnmuteMakeNoBreak)
{
    require(routing().connect(toneName, 1, "Mix", 3));
    ASSERT_TRUE(eventually([&] { return senderSounds(engine, "Mix", {3}); }, 10000ms));
    std::this_thread::sleep_for(300ms);

    // From unity to -40 dB in one request: the amplitude, measured over windows of 3 periods of
    // the 1.5 kHz tone (2 ms), moves no faster than the raised cosine lets it, and takes the
    // ramp's time to get there, not one window.
    const auto heard = capture(1.5, [&] { require(routing().setCrosspoint("Mix", 3, toneName, 1, -40.0, {})); });
    ASSERT_EQ(heard.size(), 4u);
    constexpr size_t kWindow = 96;
    std::vector<double> amplitude;
    for (size_t start = 0; start + kWindow <= heard[3].size(); start += kWindow) {
        double energy = 0.0;
        for (size_t i = 0; i < kWindow; ++i)
            energy += double(heard[3][start + i]) * heard[3][start + i];
        amplitude.push_back(std::sqrt(2.0 * energy / kWindow));
    }
    const double from = 0.1;
    const double to = 0.001;
    double steepest = 0.0;
    size_t within = 0;  // windows between 90 % and 10 % of the way
    for (size_t k = 1; k < amplitude.size(); ++k) {
        steepest = std::max(steepest, std::fabs(amplitude[k] - amplitude[k - 1]));
        const double way = (from - amplitude[k]) / (from - to);
        within += way > 0.1 && way < 0.9;
    }
    // The steepest a raised cosine over N samples moves is (from - to) * pi / (2 N) a sample.
    const double allowed = (from - to) * M_PI / (2.0 * ChannelMixer::kRampSamples) * kWindow;
    EXPECT_LE(steepest, allowed * 1.25) << "a step in the gain";
    EXPECT_GE(within * kWindow, size_t(ChannelMixer::kRampSamples) / 2) << "the change was too quick";
    EXPECT_NEAR(20.0 * std::log10(amplitude.back()), -60.0, 0.3);

    // A mute and an unmute, while the probe listens: the tone fades out and in, with no click or
    // cut on the way.
    require(routing().setCrosspoint("Mix", 3, toneName, 1, 0.0, {}));
    TestProcess probe("ndi-probe", {"--source", localSourceName("Mix"), "--seconds", "4"});
    std::this_thread::sleep_for(1500ms);
    require(routing().setChannelLevel("Mix", 3, {}, true));
    std::this_thread::sleep_for(800ms);
    require(routing().setChannelLevel("Mix", 3, {}, false));
    ASSERT_EQ(probe.wait(30s), 0);
    const auto probed = nlohmann::json::parse(probe.output());
    const auto& channel = probed["audio"]["channel"][3];
    EXPECT_EQ(channel["breaks"], 0) << probed.dump();
    EXPECT_GT(channel["rms_dbfs"].get<double>(), -30.0) << probed.dump();
}
