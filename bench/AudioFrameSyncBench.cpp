// Micro-benchmark of the audio frame synchroniser: the cost of one 512-sample read and its pushes.
#include "runtime/AudioFrameSync.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <vector>

namespace {

using Clock = ndirt::AudioFrameSync::Clock;

constexpr int kBlock = 512;
constexpr int kReaderRate = 48000;
constexpr double kBlocksPerSecond = double(kReaderRate) / kBlock;
constexpr int kSources = 64;

Clock::time_point at(double seconds)
{
    return Clock::time_point(std::chrono::hours(1)) +
           std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
}

// Arguments: channels, source rate. Each iteration is one reader block at 48000 Hz together with
// the source frames (10 ms each) that fall due meanwhile, on a virtual clock, the source running
// 100 ppm fast so the loop keeps adapting.
void pushAndRead(benchmark::State& state)
{
    const int channels = int(state.range(0));
    const int sourceRate = int(state.range(1));
    const int chunk = sourceRate / 100;
    const double pushPeriod = chunk / (sourceRate * 1.0001);
    std::vector<float> frame(size_t(channels) * size_t(chunk));
    for (size_t i = 0; i < frame.size(); ++i)
        frame[i] = float(0.5 * std::sin(0.05 * double(i)));
    std::vector<float> out(size_t(channels) * kBlock);

    ndirt::AudioFrameSync sync;
    double now = 0.0;
    double nextPush = 0.0;
    auto step = [&] {
        now += 1.0 / kBlocksPerSecond;
        for (; nextPush <= now; nextPush += pushPeriod)
            sync.push(frame.data(), channels, chunk, chunk, sourceRate, at(nextPush));
        sync.read(out.data(), channels, kBlock, kReaderRate, at(now));
    };
    for (int i = 0; i < 3000; ++i)
        step();  // past the start and the loop's settling

    const auto start = std::chrono::steady_clock::now();
    for (auto _ : state) {
        step();
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
    const double perBlock =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() /
        double(std::max<benchmark::IterationCount>(state.iterations(), 1));
    using benchmark::Counter;
    // Seconds per 512-sample block per channel.
    state.counters["per_block_channel"] =
        Counter(double(channels), Counter::kIsIterationInvariantRate | Counter::kInvert);
    // Cores that 64 such sources take at 93.75 blocks a second.
    state.counters["cores_64_sources"] = Counter(perBlock * kSources * kBlocksPerSecond);
}

}  // namespace

BENCHMARK(pushAndRead)
    ->ArgNames({"channels", "source_rate"})
    ->Args({2, 48000})
    ->Args({8, 48000})
    ->Args({2, 44100})
    ->Args({8, 44100})
    ->Unit(benchmark::kMicrosecond);

BENCHMARK_MAIN();
