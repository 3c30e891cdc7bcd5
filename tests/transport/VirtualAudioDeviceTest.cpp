// The software block clock: its cadence, its overrun report, and stopping it safely.
#include "transport/VirtualAudioDevice.h"
#include "support/CapturedStderr.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

class CountingCallback : public juce::AudioIODeviceCallback {
public:
    void audioDeviceIOCallbackWithContext(const float* const*, int numInputs, float* const* outputs,
                                          int numOutputs, int numSamples,
                                          const juce::AudioIODeviceCallbackContext&) override
    {
        std::lock_guard<std::mutex> lock(mutex);
        starts.push_back(Clock::now());
        argumentsEmpty = argumentsEmpty && numInputs == 0 && outputs == nullptr && numOutputs == 0 &&
                         numSamples == 0;
        if (int(starts.size()) == slowBlock)
            std::this_thread::sleep_for(slowFor);
    }
    void audioDeviceAboutToStart(juce::AudioIODevice* device) override
    {
        aboutToStartRate = device->getCurrentSampleRate();
        aboutToStartSize = device->getCurrentBufferSizeSamples();
        aboutToStartThread = std::this_thread::get_id();
    }
    void audioDeviceStopped() override {}

    std::mutex mutex;
    std::vector<Clock::time_point> starts;
    bool argumentsEmpty = true;
    int slowBlock = -1;
    std::chrono::milliseconds slowFor {0};
    double aboutToStartRate = 0;
    int aboutToStartSize = 0;
    std::thread::id aboutToStartThread;
};

}  // namespace

TEST(VirtualAudioDevice, ItsScheduleIsExactlyOneBlockOf512SamplesPer512Over48000Seconds)
{
    VirtualAudioDevice device;
    EXPECT_EQ(device.dueAfterAnchorNs(0), 0);
    EXPECT_EQ(device.dueAfterAnchorNs(3), 32000000);  // 1536 samples = 32 ms
    EXPECT_EQ(device.dueAfterAnchorNs(375), 4000000000);  // 192000 samples
    // A week of blocks: still exact, no drift from rounding.
    const int64_t week = int64_t(7) * 24 * 3600 * 48000 / 512;
    EXPECT_EQ(device.dueAfterAnchorNs(week), int64_t(7) * 24 * 3600 * 1000000000);
}

TEST(VirtualAudioDevice, OverTenSecondsItKeeps48000SamplesASecond)
{
    // The rate over many blocks: block starts from the first to the last, 512 samples each.
    CountingCallback callback;
    CapturedStderr captured;
    {
        VirtualAudioDevice device;
        device.start(&callback);
        std::this_thread::sleep_for(10s);
        device.stop();
    }
    if (captured.text().find("callbacks taking too long!") != std::string::npos)
        GTEST_SKIP() << "the machine held the clock up past a block: the rate is not its own";
    std::lock_guard<std::mutex> lock(callback.mutex);
    ASSERT_GT(callback.starts.size(), 900u);
    const double span =
        std::chrono::duration<double>(callback.starts.back() - callback.starts.front()).count();
    const double rate = double(callback.starts.size() - 1) * 512.0 / span;
    EXPECT_NEAR(rate, 48000.0, 48000.0 * 0.0005) << rate << " samples a second";
}

TEST(VirtualAudioDevice, ItReportsAndKeepsTheFormatItWasMadeWithWhateverIsAsked)
{
    struct Case {
        const char* what;
        std::unique_ptr<VirtualAudioDevice> device;
        double rate;
        int block;
        int64_t n;           // a block whose due time is whole
        int64_t expectedNs;
    };
    Case cases[] = {
        {"the default", std::make_unique<VirtualAudioDevice>(), 48000, 512, 375, 4000000000},
        // Taking over from a lost device keeps that device's format.
        {"44.1 kHz, 256", std::make_unique<VirtualAudioDevice>(44100, 256), 44100, 256, 11025, 64000000000},
        {"96 kHz, 1024", std::make_unique<VirtualAudioDevice>(96000, 1024), 96000, 1024, 375, 4000000000},
    };
    for (Case& c : cases) {
        SCOPED_TRACE(c.what);
        VirtualAudioDevice& device = *c.device;
        EXPECT_TRUE(device.open({}, {}, 22050, 128).isEmpty());
        EXPECT_EQ(device.getCurrentSampleRate(), c.rate);
        EXPECT_EQ(device.getCurrentBufferSizeSamples(), c.block);
        EXPECT_EQ(device.getAvailableSampleRates(), juce::Array<double> {c.rate});
        EXPECT_EQ(device.dueAfterAnchorNs(c.n), c.expectedNs);
        EXPECT_EQ(device.getName(), "Virtual Audio Device");
        EXPECT_EQ(device.getActiveOutputChannels().toInteger(), 2);
    }
}

TEST(VirtualAudioDevice, StartingTellsTheCallbackFirstThenCallsItOnItsOwnThreadWithNoBuffers)
{
    CountingCallback callback;
    VirtualAudioDevice device;
    device.start(&callback);
    EXPECT_EQ(callback.aboutToStartThread, std::this_thread::get_id());
    EXPECT_EQ(callback.aboutToStartRate, 48000.0);
    EXPECT_EQ(callback.aboutToStartSize, 512);
    std::this_thread::sleep_for(300ms);
    device.stop();
    EXPECT_FALSE(device.isPlaying());
    std::lock_guard<std::mutex> lock(callback.mutex);
    EXPECT_GT(callback.starts.size(), 20u);
    EXPECT_TRUE(callback.argumentsEmpty);
}

TEST(VirtualAudioDevice, AFifteenMillisecondBlockReportsAnOverrunAndTheNextStartsAtOnce)
{
    CountingCallback callback;
    callback.slowBlock = 5;
    callback.slowFor = 15ms;
    CapturedStderr captured;
    {
        VirtualAudioDevice device;
        device.start(&callback);
        std::this_thread::sleep_for(200ms);
        device.stop();
    }
    const std::string text = captured.text();
    const size_t at = text.find("callbacks taking too long!\n");
    ASSERT_NE(at, std::string::npos) << text;
    EXPECT_EQ(text.find("callbacks taking too long!", at + 1), std::string::npos) << text;
    long long elapsed = 0;
    long long late = 0;
    ASSERT_EQ(std::sscanf(text.c_str() + at, "callbacks taking too long!\n%lld\n%lld\n", &elapsed, &late), 2);
    EXPECT_GE(elapsed, 15000000);
    EXPECT_GT(late, 0);
    EXPECT_LT(late, elapsed);
    std::lock_guard<std::mutex> lock(callback.mutex);
    // No sleep after the late block: well under the 15 ms plus a whole block period.
    EXPECT_LT(callback.starts[5] - callback.starts[4], 15ms + 10ms);
}

TEST(VirtualAudioDevice, StoppingWaitsForABusyCallbackInsteadOfKillingTheThread)
{
    // A block that holds the engine's lock for a second, as applying a mapping file does.
    CountingCallback callback;
    callback.slowBlock = 2;
    callback.slowFor = 1000ms;
    VirtualAudioDevice device;
    device.start(&callback);
    std::this_thread::sleep_for(100ms);
    device.stop();
    EXPECT_FALSE(device.isPlaying());
    std::lock_guard<std::mutex> lock(callback.mutex);
    EXPECT_EQ(callback.starts.size(), 2u);
}

TEST(VirtualAudioDevice, StoppingWhileItSleepsReturnsWithinABlock)
{
    for (auto after : {0ms, 3ms, 7ms, 55ms}) {
        SCOPED_TRACE(after.count());
        VirtualAudioDevice device;
        device.start(nullptr);  // no callback: the loop still keeps its cadence
        std::this_thread::sleep_for(after);
        EXPECT_TRUE(device.isPlaying());
        const auto t0 = Clock::now();
        device.stop();
        EXPECT_LT(Clock::now() - t0, 200ms);  // one period is 10.6 ms; generous for a busy machine
    }
}

TEST(VirtualAudioDevice, AnOverrunKeepsTheClockGoingWhileAnotherThreadHoldsStderr)
{
    // Another thread's log line may hold stderr's lock for long (a full pipe, a slow terminal):
    // the clock must not wait on it to say it overran.
    CountingCallback callback;
    callback.slowBlock = 5;
    callback.slowFor = 15ms;
    CapturedStderr captured;
    size_t whileHeld = 0;
    {
        VirtualAudioDevice device;
        flockfile(stderr);
        const auto from = Clock::now();
        device.start(&callback);
        std::this_thread::sleep_for(400ms);
        {
            std::lock_guard<std::mutex> lock(callback.mutex);
            for (const auto& t : callback.starts)
                whileHeld += t - from > 100ms ? 1 : 0;
        }
        funlockfile(stderr);
        device.stop();
    }
    // 300 ms of blocks after the overrun: about 28; none if the clock waited for the lock.
    EXPECT_GT(whileHeld, 20u);
    EXPECT_NE(captured.text().find("callbacks taking too long!\n"), std::string::npos) << captured.text();
}
