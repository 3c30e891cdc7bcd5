// Figures of the software block clock (rate, period spread, overruns) and of the engine's start
// and shutdown on it.
//
// bench_clock [SECONDS]    the clock for SECONDS (default 60), then the engine's start and stop
// bench_clock --minutes M  the clock alone for M minutes, a line a minute
// It prints figures and asserts nothing.
#include "BenchReadings.h"

#include "controller/RoutingEngine.h"
#include "support/CapturedStderr.h"
#include "support/RuntimeDir.h"
#include "transport/VirtualAudioDevice.h"

#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

namespace {

constexpr double kNominalPeriodNs = 1e9 / VirtualAudioDevice::kBlocksPerSecond;
// A period this much longer than nominal is one the audio would hear as a late block.
constexpr double kLateFactor = 1.5;
constexpr const char* kOverrunLine = "callbacks taking too long!";

const char* const kUsage = "usage: bench_clock [SECONDS] | bench_clock --minutes M\n";

double msSince(Clock::time_point t0)
{
    return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

// The clock's callback: it only notes when each block starts, in room reserved beforehand.
// Threads: the callback on the clock's thread; count and at on any thread (entries below count
// are complete).
class TimestampCallback : public juce::AudioIODeviceCallback {
public:
    explicit TimestampCallback(size_t capacity) : starts_(capacity) {}

    void audioDeviceIOCallbackWithContext(const float* const*, int, float* const*, int, int,
                                          const juce::AudioIODeviceCallbackContext&) override
    {
        const size_t n = count_.load(std::memory_order_relaxed);
        if (n == starts_.size())
            return;
        starts_[n] = clockNs(CLOCK_MONOTONIC);
        count_.store(n + 1, std::memory_order_release);
    }
    void audioDeviceAboutToStart(juce::AudioIODevice*) override {}
    void audioDeviceStopped() override {}

    size_t count() const { return count_.load(std::memory_order_acquire); }
    int64_t at(size_t i) const { return starts_[i]; }

private:
    std::vector<int64_t> starts_;
    std::atomic<size_t> count_ {0};
};

long countLines(const std::string& text, const char* marker)
{
    long n = 0;
    for (size_t at = text.find(marker); at != std::string::npos; at = text.find(marker, at + 1))
        ++n;
    return n;
}

long latePeriods(const TimestampCallback& callback, size_t from, size_t to)
{
    long late = 0;
    for (size_t i = std::max<size_t>(from, 1); i < to; ++i)
        late += double(callback.at(i) - callback.at(i - 1)) > kLateFactor * kNominalPeriodNs;
    return late;
}

double percentile(const std::vector<int64_t>& sorted, double q)
{
    const size_t index = size_t(std::ceil(q * double(sorted.size()))) - 1;
    return double(sorted[std::min(index, sorted.size() - 1)]);
}

void measureClock(double seconds, bool perMinute)
{
    TimestampCallback callback(size_t(seconds * VirtualAudioDevice::kBlocksPerSecond * 1.1) + 1000);
    std::string log;
    {
        CapturedStderr captured;
        {
            VirtualAudioDevice device;
            device.start(&callback);
            const auto t0 = Clock::now();
            if (perMinute) {
                size_t last = 0;
                for (int minute = 1; minute * 60.0 <= seconds; ++minute) {
                    std::this_thread::sleep_until(t0 + std::chrono::minutes(minute));
                    const size_t now = callback.count();
                    std::printf("minute %3d: %7zu blocks, %ld late periods in this minute\n", minute,
                                now, latePeriods(callback, last, now));
                    std::fflush(stdout);
                    last = now;
                }
            }
            std::this_thread::sleep_until(t0 + std::chrono::duration_cast<Clock::duration>(
                                                   std::chrono::duration<double>(seconds)));
            device.stop();
        }
        log = captured.text();
    }

    const size_t n = callback.count();
    if (n < 2) {
        std::printf("the clock ran %zu blocks: no figures\n", n);
        return;
    }
    std::vector<int64_t> periods;
    periods.reserve(n - 1);
    for (size_t i = 1; i < n; ++i)
        periods.push_back(callback.at(i) - callback.at(i - 1));
    const double span = double(callback.at(n - 1) - callback.at(0));
    const double rate = double(n - 1) * 1e9 / span;
    // How far the last block started behind where the nominal period puts it.
    const double behindMs = (span - double(n - 1) * kNominalPeriodNs) / 1e6;
    std::sort(periods.begin(), periods.end());

    std::printf("%-44s %zu\n", "blocks", n);
    std::printf("%-44s %.3f blocks/s (target %.2f; %+.0f ppm)\n", "measured rate", rate,
                VirtualAudioDevice::kBlocksPerSecond,
                (rate / VirtualAudioDevice::kBlocksPerSecond - 1.0) * 1e6);
    std::printf("%-44s %.1f ms after %.0f s\n", "last block behind the target cadence", behindMs,
                span / 1e9);
    std::printf("%-44s min %.1f, p50 %.1f, p99 %.1f, max %.1f us (nominal %.1f)\n", "period",
                double(periods.front()) / 1e3, percentile(periods, 0.50) / 1e3,
                percentile(periods, 0.99) / 1e3, double(periods.back()) / 1e3, kNominalPeriodNs / 1e3);
    char late[64];
    std::snprintf(late, sizeof late, "late periods (> %.1f x nominal)", kLateFactor);
    std::printf("%-44s %ld\n", late, latePeriods(callback, 0, n));
    std::printf("%-44s %ld\n", "overrun lines (stderr captured and counted)", countLines(log, kOverrunLine));
}

// The engine's reports, unused here.
class QuietListener : public RoutingEngine::Listener {
public:
    void sendersInForce() override {}
};

void measureEngineStart()
{
    // A registry and a data folder of this run's own: nothing else on the machine is seen and
    // no user's mapping file is touched.
    RuntimeDir folder;
    QuietListener listener;
    // The first construction writes the mapping file, the second finds it.
    for (int round = 0; round < 2; ++round) {
        const bool hadFile = round > 0 && std::filesystem::exists(MappingSession::defaultConfigFilePath());
        auto captured = std::make_unique<CapturedStderr>();
        const auto t0 = Clock::now();
        auto engine = std::make_unique<RoutingEngine>(&listener);
        const double built = msSince(t0);
        const bool fileThere = std::filesystem::exists(MappingSession::defaultConfigFilePath());
        const bool device = engine->outputDeviceOpen();
        // Let the first blocks apply the start's batch, as they would before anyone closes it.
        std::this_thread::sleep_for(1500ms);
        const auto t1 = Clock::now();
        engine.reset();
        const double stopped = msSince(t1);
        // The engine's log goes on to standard error once its overrun lines are counted.
        const std::string log = captured->text();
        captured.reset();
        std::fputs(log.c_str(), stderr);
        std::printf("%-44s %.0f ms (%s; on the %s)\n",
                    hadFile ? "construction with the mapping file" : "construction without a mapping file",
                    built, fileThere ? "the file is there after it" : "NO FILE after it",
                    device ? "output device" : "software clock");
        std::printf("%-44s %ld\n", "  overrun lines from start to shutdown", countLines(log, kOverrunLine));
        std::printf("%-44s %.0f ms\n", "  its shutdown", stopped);
    }
}

}  // namespace

int main(int argc, char** argv)
{
    double seconds = 60.0;
    bool minutes = false;
    if (argc == 3 && std::strcmp(argv[1], "--minutes") == 0) {
        char* end = nullptr;
        const double m = std::strtod(argv[2], &end);
        if (end == argv[2] || *end != '\0' || !(m >= 1.0) || m > 24 * 60) {
            std::fputs(kUsage, stderr);
            return 64;
        }
        seconds = m * 60.0;
        minutes = true;
    } else if (argc == 2) {
        char* end = nullptr;
        seconds = std::strtod(argv[1], &end);
        if (end == argv[1] || *end != '\0' || !(seconds >= 1.0) || seconds > 24 * 3600) {
            std::fputs(kUsage, stderr);
            return 64;
        }
    } else if (argc != 1) {
        std::fputs(kUsage, stderr);
        return 64;
    }

    std::printf("bench_clock: the software clock for %.0f s, its callback only timestamps; %d cores, "
                "load average %s\n\n",
                seconds, int(std::thread::hardware_concurrency()), loadAverage().c_str());
    measureClock(seconds, minutes);
    if (!minutes) {
        std::printf("\nthe engine on it (Clock::Device, a private data folder; each construction "
                    "includes the engine's 500 ms start pause)\n");
        measureEngineStart();
    }
    std::printf("\nload average %s at the end\n", loadAverage().c_str());
    return 0;
}
