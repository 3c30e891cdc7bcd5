// Figures of the routing engine at growing scale: block time and CPU per block, 8 to 128 sources;
// then, on the software clock itself, a video case and a churn case.
//
// The sources are senders of the project's NDI runtime in this process, fed at real time from
// two threads with a precomputed block, so feeding them costs little and is measured apart. The
// engine receives them over the runtime's sockets and is driven block by block at the software
// clock's pace. It prints figures and asserts nothing; the engine's own log goes to standard
// error (2>/dev/null keeps the tables alone). The whole run is pinned to two cores.
//
// The video case passes four 1080p30 sources through to senders beside 64 sources x 8 channels
// routed to 32 senders x 16 channels; the churn case moves a delay slider and loads the mapping
// file every 5 s on the same routing; the listened case is the video case with a receiver of the
// runtime in this process on every engine sender, so that every send goes through the runtime's
// per-receiver queues. They run on VirtualAudioDevice, so its overrun
// lines are the ones a user would see, and count every allocation the clock thread makes.
#include "BenchReadings.h"
#include "CountingAllocator.h"

#include "controller/RoutingEngine.h"
#include "records/NDISenderData.h"
#include "NdiLibrary.h"
#include "runtime/AudioFrameSync.h"
#include "runtime/LatencyTrace.h"
#include "support/CapturedStderr.h"
#include "support/RuntimeDir.h"
#include "support/SenderReceiver.h"
#include "support/TestProcess.h"

#include <nlohmann/json.hpp>
#include "transport/VirtualAudioDevice.h"

#include <dlfcn.h>
#include <pthread.h>
#include <sched.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

namespace {

constexpr int kRate = 48000;
constexpr int kBlock = 512;
constexpr int kSourceChannels = 8;
constexpr int kSenderChannels = 16;
constexpr int kBlocksPerSecond = 94;
constexpr int kFeeders = 2;
constexpr int64_t kPeriodNs = 1000000000 / kBlocksPerSecond;

const char* const kUsage =
    "usage: bench_engine [--seconds S] [--warmup S] [--sources N,N,...] [--senders N,N,...] "
    "[--no-breakdown] [--cases scale,video,churn,listened,latency,mixer,plain] [--all-cores] [--realtime-clock]\n"
    "  [--latency-targets BLOCKS:MARGIN_MS,...]\n"
    "  defaults: 10 s per scale after a 2 s warm-up, sources 8,32,64,128, senders 16,32,64 (a\n"
    "  sender count above 32 runs only with at least twice as many sources); the breakdown\n"
    "  runs the largest source count again, split and unrouted, for half the time;\n"
    "  then the video, churn and listened cases, 10 s each, the latency case, 8 s a run, and the\n"
    "  mixer case (plain: the same size with one route per channel at unity, only when asked); all\n"
    "  on two cores unless --all-cores. The scale case's clock is an ordinary thread unless\n"
    "  --realtime-clock: then SCHED_RR 50 where allowed, as the software clock's thread runs.\n"
    "  --latency-targets: the latency case at these targets and blocks of 512 only (default: a\n"
    "  sweep of five targets, then the engine's own at blocks of 256)\n";

constexpr int kCameras = 4;
constexpr int kCameraWidth = 1920;
constexpr int kCameraHeight = 1080;
constexpr int kCameraFps = 30;
constexpr int kCaseSources = 64;
constexpr int kCaseSenders = 32;
// The mixer case: every channel of 128 sources x 8 into 64 senders x 16, with 4 cameras.
constexpr int kMixSources = 128;
constexpr int kMixSenders = 64;
constexpr auto kLoadInterval = std::chrono::seconds(5);
constexpr auto kSliderStep = std::chrono::milliseconds(50);

int64_t nowNs()
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
}

struct Options {
    double seconds = 10.0;
    double warmup = 2.0;
    std::vector<int> sources {8, 32, 64, 128};
    std::vector<int> senders {16, 32, 64};
    bool breakdown = true;
    bool scale = true;
    bool video = true;
    bool churn = true;
    bool listened = true;
    bool latency = true;
    bool mixer = true;
    bool mixerPlain = false;  // the mixer case's size with one route per channel at unity
    bool allCores = false;
    bool realtimeClock = false;
    std::vector<std::pair<double, double>> latencyTargets;  // blocks, margin in seconds
};

bool parseList(const std::string& text, int low, int high, std::vector<int>& out)
{
    out.clear();
    std::stringstream stream(text);
    std::string item;
    while (std::getline(stream, item, ',')) {
        char* end = nullptr;
        const long value = std::strtol(item.c_str(), &end, 10);
        if (item.empty() || *end != '\0' || value < low || value > high)
            return false;
        out.push_back(int(value));
    }
    return !out.empty();
}

bool parseSeconds(const char* text, double low, double& out)
{
    char* end = nullptr;
    const double value = std::strtod(text, &end);
    if (end == text || *end != '\0' || !(value >= low) || value > 3600.0)
        return false;
    out = value;
    return true;
}

bool parse(int argc, char** argv, Options& options)
{
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        const bool hasValue = i + 1 < argc;
        if (arg == "--seconds" && hasValue) {
            if (!parseSeconds(argv[++i], 1.0, options.seconds))
                return false;
        } else if (arg == "--warmup" && hasValue) {
            if (!parseSeconds(argv[++i], 0.0, options.warmup))
                return false;
        } else if (arg == "--sources" && hasValue) {
            if (!parseList(argv[++i], 1, 256, options.sources))
                return false;
        } else if (arg == "--senders" && hasValue) {
            if (!parseList(argv[++i], 1, 128, options.senders))
                return false;
        } else if (arg == "--no-breakdown") {
            options.breakdown = false;
        } else if (arg == "--all-cores") {
            options.allCores = true;
        } else if (arg == "--realtime-clock") {
            options.realtimeClock = true;
        } else if (arg == "--latency-targets" && hasValue) {
            std::stringstream stream(argv[++i]);
            std::string item;
            while (std::getline(stream, item, ',')) {
                double blocks = 0.0;
                double marginMs = 0.0;
                char tail = 0;
                if (std::sscanf(item.c_str(), "%lf:%lf%c", &blocks, &marginMs, &tail) != 2 ||
                    !(blocks >= 0.0 && blocks <= 16.0 && marginMs >= 0.0 && marginMs <= 1000.0))
                    return false;
                options.latencyTargets.emplace_back(blocks, marginMs / 1000.0);
            }
            if (options.latencyTargets.empty())
                return false;
        } else if (arg == "--cases" && hasValue) {
            const std::string cases = std::string(",") + argv[++i] + ",";
            options.scale = cases.find(",scale,") != std::string::npos;
            options.video = cases.find(",video,") != std::string::npos;
            options.churn = cases.find(",churn,") != std::string::npos;
            options.listened = cases.find(",listened,") != std::string::npos;
            options.latency = cases.find(",latency,") != std::string::npos;
            options.mixer = cases.find(",mixer,") != std::string::npos;
            options.mixerPlain = cases.find(",plain,") != std::string::npos;
            if (!options.scale && !options.video && !options.churn && !options.listened &&
                !options.latency && !options.mixer && !options.mixerPlain)
                return false;
        } else {
            return false;
        }
    }
    std::sort(options.sources.begin(), options.sources.end());
    return true;
}

// The engine's reports, unused here.
class QuietListener : public RoutingEngine::Listener {
public:
    void sendersInForce() override {}
};

// The sources: senders of 8 channels, each sent a 512-sample block every 512 / 48000 s by one of
// kFeeders threads. Each channel's sine has a whole number of cycles in a block, so repeating one
// block is a continuous tone and no synthesis weighs on the figures.
// Threads: construction, names and feederCpuNs on the main thread; the feeders on their own.
class ToneSources {
public:
    explicit ToneSources(int count) : block_(size_t(kSourceChannels) * kBlock)
    {
        constexpr double kPi = 3.14159265358979323846;
        for (int c = 0; c < kSourceChannels; ++c) {
            const int cycles = 4 + 3 * c;  // 375 Hz, 656.25 Hz, ...: k × 48000 / 512
            for (int j = 0; j < kBlock; ++j)
                block_[size_t(c) * kBlock + size_t(j)] = float(0.1 * std::sin(2.0 * kPi * cycles * j / kBlock));
        }
        for (int i = 0; i < count; ++i) {
            char name[32];
            std::snprintf(name, sizeof name, "Bench Source %02d", i + 1);
            NDIlib_send_create_t settings;
            settings.p_ndi_name = name;
            settings.clock_audio = false;  // the feeders pace themselves
            settings.clock_video = false;
            NDIlib_send_instance_t sender = NDIlib_send_create_v2(&settings);
            if (!sender)
                throw std::runtime_error("cannot create a source sender");
            senders_.push_back(sender);
            names_.emplace_back(NDIlib_send_get_source_name(sender)->p_ndi_name);
        }
        for (int lane = 0; lane < kFeeders; ++lane)
            threads_.emplace_back(&ToneSources::feed, this, size_t(lane));
    }
    ~ToneSources()
    {
        stop_.store(true, std::memory_order_release);
        for (auto& thread : threads_)
            thread.join();
        for (auto* sender : senders_)
            NDIlib_send_destroy(sender);
    }
    ToneSources(const ToneSources&) = delete;
    ToneSources& operator=(const ToneSources&) = delete;

    const std::vector<std::string>& names() const { return names_; }
    // The feeders' CPU time so far, as of their last round (any thread).
    int64_t feederCpuNs() const
    {
        int64_t total = 0;
        for (const auto& cpu : cpu_)
            total += cpu.load(std::memory_order_relaxed);
        return total;
    }

private:
    void feed(size_t lane)
    {
        NDIlib_audio_frame_v2_t frame;
        frame.sample_rate = kRate;
        frame.no_channels = kSourceChannels;
        frame.no_samples = kBlock;
        frame.p_data = block_.data();
        frame.channel_stride_in_bytes = kBlock * int(sizeof(float));
        const Clock::time_point start = Clock::now();
        for (int64_t n = 1; !stop_.load(std::memory_order_acquire); ++n) {
            for (size_t i = lane; i < senders_.size(); i += kFeeders)
                NDIlib_send_send_audio_v2(senders_[i], &frame);
            cpu_[lane].store(clockNs(CLOCK_THREAD_CPUTIME_ID), std::memory_order_relaxed);
            // Due times from the start in whole samples: the pace does not drift with rounding.
            std::this_thread::sleep_until(start + std::chrono::nanoseconds(n * kBlock * 1000000000LL / kRate));
        }
    }

    std::vector<float> block_;
    std::vector<NDIlib_send_instance_t> senders_;
    std::vector<std::string> names_;
    std::atomic<bool> stop_ {false};
    std::atomic<int64_t> cpu_[kFeeders] {};
    std::vector<std::thread> threads_;
};

// What one run measured on the clock thread.
struct Measurement {
    std::vector<int64_t> whole;    // ns per block, the receive step included
    std::vector<int64_t> receive;  // ns of the receive wait alone (split runs)
    int64_t wallNs = 0;
    int64_t processCpuNs = 0;
    int64_t clockCpuNs = 0;
    int64_t feederCpuNs = 0;
    long blocks = 0;
    long liveChannels = 0;
    long channels = 0;
};

// Drives runBlock 94 times a second on its own thread, as the software clock does, and times
// every block once measuring has begun. A split clock runs the receive step itself just before
// runBlock (whose own receive step then finds no task to wait for), so the receive wait is timed
// apart from the rest of the block.
// Threads: construction, startMeasuring and finish on the main thread; the blocks on the clock's
// own thread, which alone touches the controller until finish has joined it.
class BlockClock {
public:
    BlockClock(RoutingEngine& controller, const ToneSources& sources, bool split, bool realtime,
               size_t capacity)
        : controller_(controller), sources_(sources), split_(split), realtime_(realtime)
    {
        m_.whole.reserve(capacity);
        m_.receive.reserve(split ? capacity : 0);
        thread_ = std::thread(&BlockClock::run, this);
    }
    ~BlockClock() { finish(); }
    BlockClock(const BlockClock&) = delete;
    BlockClock& operator=(const BlockClock&) = delete;

    void startMeasuring() { phase_.store(kMeasure, std::memory_order_release); }
    Measurement finish()
    {
        phase_.store(kStop, std::memory_order_release);
        if (thread_.joinable())
            thread_.join();
        return m_;
    }

private:
    enum : int { kWarmUp, kMeasure, kStop };

    void run()
    {
        if (realtime_) {
            // The priority JUCE gives a real-time thread by default, which the software clock
            // asks for: the receive tasks (40) and every ordinary thread then wait for the block.
            sched_param param {};
            param.sched_priority = 50;
            pthread_setschedparam(pthread_self(), SCHED_RR, &param);
        }
        Clock::time_point due = Clock::now();
        bool measuring = false;
        int64_t wall0 = 0, process0 = 0, clock0 = 0, feeder0 = 0;
        for (;;) {
            const int phase = phase_.load(std::memory_order_acquire);
            if (phase == kStop)
                break;
            if (phase == kMeasure && !measuring) {
                measuring = true;
                wall0 = nowNs();
                process0 = clockNs(CLOCK_PROCESS_CPUTIME_ID);
                clock0 = clockNs(CLOCK_THREAD_CPUTIME_ID);
                feeder0 = sources_.feederCpuNs();
            }
            const int64_t t0 = nowNs();
            int64_t t1 = t0;
            if (split_) {
                controller_.blocks().ndiRx().run();
                t1 = nowNs();
            }
            controller_.blocks().runBlock();
            const int64_t t2 = nowNs();
            if (measuring) {
                ++m_.blocks;
                if (m_.whole.size() < m_.whole.capacity())
                    m_.whole.push_back(t2 - t0);
                if (split_ && m_.receive.size() < m_.receive.capacity())
                    m_.receive.push_back(t1 - t0);
            }
            due += std::chrono::nanoseconds(kPeriodNs);
            // Over a block behind: go on from now, as the software clock does, not in a burst.
            const Clock::time_point now = Clock::now();
            if (now > due + std::chrono::nanoseconds(kPeriodNs))
                due = now;
            std::this_thread::sleep_until(due);
        }
        if (!measuring)
            return;
        m_.wallNs = nowNs() - wall0;
        m_.processCpuNs = clockNs(CLOCK_PROCESS_CPUTIME_ID) - process0;
        m_.clockCpuNs = clockNs(CLOCK_THREAD_CPUTIME_ID) - clock0;
        m_.feederCpuNs = sources_.feederCpuNs() - feeder0;
        // The last block's frames, still in the senders: a channel with any sound is live.
        for (const auto& [name, record] : controller_.blocks().ndiSendersData()) {
            const NDIlib_audio_frame_v2_t& frame = record->audioFrame;
            for (int c = 0; frame.p_data && c < frame.no_channels; ++c) {
                const float* channel = frame.p_data + size_t(c) * size_t(frame.no_samples);
                m_.liveChannels += std::any_of(channel, channel + frame.no_samples,
                                               [](float s) { return s != 0.0f; });
                ++m_.channels;
            }
        }
    }

    RoutingEngine& controller_;
    const ToneSources& sources_;
    const bool split_;
    const bool realtime_;
    std::atomic<int> phase_ {kWarmUp};
    Measurement m_;
    std::thread thread_;
};

enum class Mode { Routed, Split, Unrouted };

struct Spread {
    double p50 = 0, p99 = 0, max = 0;  // microseconds
};

Spread spreadOf(std::vector<int64_t> values)
{
    Spread s;
    if (values.empty())
        return s;
    std::sort(values.begin(), values.end());
    const auto at = [&](double q) {
        const size_t index = size_t(std::ceil(q * double(values.size()))) - 1;
        return double(values[std::min(index, values.size() - 1)]) / 1000.0;
    };
    s.p50 = at(0.50);
    s.p99 = at(0.99);
    s.max = double(values.back()) / 1000.0;
    return s;
}

struct Result {
    int sources = 0;
    int senders = 0;
    Mode mode = Mode::Routed;
    Measurement m;
    Spread whole;
    Spread receive;
    Spread rest;
    long overPeriod = 0;  // blocks longer than a period
};

// Every sender channel from some source channel, dealt over the sources in turn so that every
// source is needed: sender channel g, counted across the senders, takes source g mod N and its
// channel (g / N) mod 8.
void route(RoutingEngine& controller, const std::vector<std::string>& sources,
           const std::vector<std::string>& senders)
{
    std::vector<RoutingService::Crosspoint> batch;
    const size_t n = sources.size();
    for (size_t i = 0; i < senders.size(); ++i) {
        for (int j = 0; j < kSenderChannels; ++j) {
            const size_t g = i * kSenderChannels + size_t(j);
            const std::string& source = sources[g % n];
            batch.push_back({source, int((g / n) % kSourceChannels), senders[i], j});
        }
    }
    controller.routing().change({}, batch);
    controller.processQueue();
}

// The mixer case's routing: every sender channel g sums 4 source channels, dealt as route() deals
// one, each 29 sources further on and one channel up, at -3, -4.5, -6 and -7.5 dB.
constexpr int kSummed = 4;
void routeSums(RoutingEngine& controller, const std::vector<std::string>& sources,
               const std::vector<std::string>& senders)
{
    std::vector<RoutingService::Crosspoint> batch;
    const size_t n = sources.size();
    for (size_t i = 0; i < senders.size(); ++i)
        for (int j = 0; j < kSenderChannels; ++j) {
            const size_t g = i * kSenderChannels + size_t(j);
            for (int k = 0; k < kSummed; ++k)
                batch.push_back({sources[(g + size_t(k) * 29) % n], int((g / n + size_t(k)) % kSourceChannels),
                                 senders[i], j, -3.0 - 1.5 * k, false, k > 0});
        }
    const RoutingResult result = controller.routing().change({}, batch);
    if (!result.applied())
        std::fprintf(stderr, "bench_engine: the sums were refused: %s\n", result.reason.c_str());
    controller.processQueue();
}

// Adds count senders "Bench Out NN" of the bench's width and returns their names.
std::vector<std::string> addBenchSenders(RoutingEngine& controller, int count)
{
    std::vector<std::string> senders;
    for (int i = 0; i < count; ++i) {
        char name[32];
        std::snprintf(name, sizeof name, "Bench Out %02d", i + 1);
        senders.emplace_back(name);
        controller.commands().addSender(name, kSenderChannels);
    }
    return senders;
}

// Turns routing on and waits for it, so every block the clock then runs is a whole one.
void startRouting(RoutingEngine& controller)
{
    controller.setUiReady();
    const auto limit = Clock::now() + 5s;
    while (!controller.blocks().routing() && Clock::now() < limit)
        std::this_thread::sleep_for(10ms);
}

Result runScale(const ToneSources& sources, int senderCount, Mode mode, bool realtime, double warmup,
                double seconds)
{
    QuietListener listener;
    auto controller = std::make_unique<RoutingEngine>(&listener, RoutingEngine::Clock::None);
    controller->blocks().setFormat(kRate, kBlock);
    const std::vector<std::string> senders = addBenchSenders(*controller, senderCount);
    controller->processQueue();
    controller->commands().sourceListChanged(std::set<std::string>(sources.names().begin(), sources.names().end()));
    controller->processQueue();
    if (mode != Mode::Unrouted)
        route(*controller, sources.names(), senders);

    startRouting(*controller);

    Result r;
    r.sources = int(sources.names().size());
    r.senders = senderCount;
    r.mode = mode;
    {
        const size_t capacity = size_t((seconds + 1.0) * kBlocksPerSecond * 1.1) + 16;
        BlockClock clock(*controller, sources, mode == Mode::Split, realtime, capacity);
        std::this_thread::sleep_for(std::chrono::duration<double>(warmup));
        clock.startMeasuring();
        std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
        r.m = clock.finish();
    }
    controller.reset();

    r.whole = spreadOf(r.m.whole);
    if (mode == Mode::Split) {
        r.receive = spreadOf(r.m.receive);
        std::vector<int64_t> rest(r.m.whole.size());
        for (size_t i = 0; i < rest.size(); ++i)
            rest[i] = r.m.whole[i] - r.m.receive[i];
        r.rest = spreadOf(std::move(rest));
    }
    r.overPeriod = long(std::count_if(r.m.whole.begin(), r.m.whole.end(),
                                      [](int64_t ns) { return ns > kPeriodNs; }));
    return r;
}

// The scales measured: every pair of the lists, but many senders only with sources enough to
// fill them (64 senders from 128 sources, not from 8).
bool pairRuns(int sources, int senders)
{
    return senders <= 32 || sources >= 2 * senders;
}

double perBlockUs(int64_t ns, long blocks)
{
    return blocks > 0 ? double(ns) / 1000.0 / double(blocks) : 0.0;
}

void printHeader()
{
    std::printf("%7s %7s %6s | %9s %9s %9s %5s | %9s %9s %9s %9s | %9s\n", "sources", "senders",
                "blocks", "p50 us", "p99 us", "max us", "over", "process", "engine", "clock thr",
                "feeders", "live ch");
}

void printRow(const Result& r)
{
    const long b = r.m.blocks;
    char live[32];
    std::snprintf(live, sizeof live, "%ld/%ld", r.m.liveChannels, r.m.channels);
    std::printf("%7d %7d %6ld | %9.1f %9.1f %9.1f %5ld | %9.1f %9.1f %9.1f %9.1f | %9s\n",
                r.sources, r.senders, b, r.whole.p50, r.whole.p99, r.whole.max, r.overPeriod,
                perBlockUs(r.m.processCpuNs, b), perBlockUs(r.m.processCpuNs - r.m.feederCpuNs, b),
                perBlockUs(r.m.clockCpuNs, b), perBlockUs(r.m.feederCpuNs, b), live);
    std::fflush(stdout);
}

// Pins this process, and every thread and child it starts from here on, to the first two cores
// it may use. Returns them, as "a,b".
std::string pinToTwoCores()
{
    cpu_set_t allowed;
    CPU_ZERO(&allowed);
    if (sched_getaffinity(0, sizeof allowed, &allowed) != 0)
        return "not pinned";
    cpu_set_t two;
    CPU_ZERO(&two);
    std::string cores;
    for (int cpu = 0, taken = 0; cpu < CPU_SETSIZE && taken < 2; ++cpu) {
        if (!CPU_ISSET(cpu, &allowed))
            continue;
        CPU_SET(cpu, &two);
        cores += (taken++ ? "," : "") + std::to_string(cpu);
    }
    return sched_setaffinity(0, sizeof two, &two) == 0 ? cores : "not pinned";
}

// Cameras: senders of 1080p UYVY pictures at 30 frames a second, from one thread; each picture
// has a new time code, so a pass-through sends every one once.
// Threads: construction and names on the main thread; the pictures on their own thread.
class Cameras {
public:
    Cameras() : picture_(size_t(2) * kCameraWidth * kCameraHeight, uint8_t(0x80))
    {
        for (int i = 0; i < kCameras; ++i) {
            char name[32];
            std::snprintf(name, sizeof name, "Bench Camera %d", i + 1);
            NDIlib_send_create_t settings;
            settings.p_ndi_name = name;
            settings.clock_audio = false;
            settings.clock_video = false;
            NDIlib_send_instance_t sender = NDIlib_send_create_v2(&settings);
            if (!sender)
                throw std::runtime_error("cannot create a camera");
            senders_.push_back(sender);
            names_.emplace_back(NDIlib_send_get_source_name(sender)->p_ndi_name);
        }
        thread_ = std::thread(&Cameras::run, this);
    }
    ~Cameras()
    {
        stop_.store(true, std::memory_order_release);
        thread_.join();
        for (auto* sender : senders_)
            NDIlib_send_destroy(sender);
    }
    Cameras(const Cameras&) = delete;
    Cameras& operator=(const Cameras&) = delete;
    const std::vector<std::string>& names() const { return names_; }

private:
    void run()
    {
        NDIlib_video_frame_v2_t frame;
        frame.xres = kCameraWidth;
        frame.yres = kCameraHeight;
        frame.FourCC = NDIlib_FourCC_video_type_UYVY;
        frame.frame_rate_N = kCameraFps;
        frame.frame_rate_D = 1;
        frame.line_stride_in_bytes = 2 * kCameraWidth;
        frame.p_data = picture_.data();
        const Clock::time_point start = Clock::now();
        for (int64_t n = 1; !stop_.load(std::memory_order_acquire); ++n) {
            frame.timecode = n * 10000000 / kCameraFps;
            for (auto* sender : senders_)
                NDIlib_send_send_video_v2(sender, &frame);
            std::this_thread::sleep_until(start + std::chrono::nanoseconds(n * 1000000000LL / kCameraFps));
        }
    }

    std::vector<uint8_t> picture_;
    std::vector<NDIlib_send_instance_t> senders_;
    std::vector<std::string> names_;
    std::atomic<bool> stop_ {false};
    std::thread thread_;
};

// A receiver of the runtime on one sender that reads every message off its socket and keeps
// the newest frames in its queue, as a program that listens would; nobody captures them, so the
// listener costs its reading alone and the figures stay the sender's.
using Listener = SenderReceiver;

// One listener on every sender of the engine: every block the engine sends then goes through the
// runtime's queue of each receiver. Returns how many connected.
int listenToEverySender(RoutingEngine& controller, std::vector<std::unique_ptr<Listener>>& listeners)
{
    int connected = 0;
    for (const auto& entry : controller.blocks().ndiSendersData()) {
        if (!entry.second->sendInstance)
            continue;
        listeners.push_back(std::make_unique<Listener>(entry.second->sendInstance));
        connected += listeners.back()->connected;
    }
    return connected;
}

// What the software clock calls: one runBlock, timed, its allocations counted.
// Threads: the callback on the clock's thread; the rest on the main thread while it is stopped,
// or (startMeasuring) at any time.
class TimedBlocks : public juce::AudioIODeviceCallback {
public:
    TimedBlocks(RoutingEngine& controller, size_t capacity) : controller_(controller)
    {
        times_.reserve(capacity);
    }
    void audioDeviceIOCallbackWithContext(const float* const*, int, float* const*, int, int,
                                          const juce::AudioIODeviceCallbackContext&) override
    {
        const bool measuring = measuring_.load(std::memory_order_acquire);
        const int64_t t0 = nowNs();
        counting::countHere = true;
        const long before = counting::allocationsCounted();
        const int64_t commands = controller_.blocks().clockStats().commandsApplied.load(std::memory_order_relaxed);
        controller_.blocks().runBlock();
        const long made = counting::allocationsCounted() - before;
        // Steady: no command applied in this block or the one before (the first send of a sender
        // just added fills the runtime's buffers for it).
        const bool applied = controller_.blocks().clockStats().commandsApplied.load(std::memory_order_relaxed) != commands;
        const bool steady = !applied && !appliedBefore_;
        appliedBefore_ = applied;
        counting::countHere = false;
        const int64_t t1 = nowNs();
        if (!measuring)
            return;
        if (times_.size() < times_.capacity())
            times_.push_back(t1 - t0);
        if (steady) {
            ++steadyBlocks_;
            steadyAllocations_ += made;
            steadyAllocating_ += made > 0;
        } else {
            allocations_ += made;
            blocksAllocating_ += made > 0;
        }
    }
    void audioDeviceAboutToStart(juce::AudioIODevice*) override {}  // the format is set already
    void audioDeviceStopped() override {}

    void startMeasuring() { measuring_.store(true, std::memory_order_release); }
    const std::vector<int64_t>& times() const { return times_; }
    long allocations() const { return allocations_; }
    long blocksAllocating() const { return blocksAllocating_; }
    long steadyBlocks() const { return steadyBlocks_; }
    long steadyAllocations() const { return steadyAllocations_; }
    long steadyAllocating() const { return steadyAllocating_; }

private:
    RoutingEngine& controller_;
    std::atomic<bool> measuring_ {false};
    bool appliedBefore_ = false;
    std::vector<int64_t> times_;
    long allocations_ = 0;  // blocks that applied commands
    long blocksAllocating_ = 0;
    long steadyBlocks_ = 0;  // blocks that applied none
    long steadyAllocations_ = 0;
    long steadyAllocating_ = 0;
};

struct CaseResult {
    const char* name = "";
    Spread block;
    long blocks = 0;
    double seconds = 0;
    long overrunLines = 0;
    int64_t longestLockWaitNs = 0;
    long queueStepsSkipped = 0;
    long allocations = 0;
    long blocksAllocating = 0;
    long steadyBlocks = 0;
    long steadyAllocations = 0;
    long steadyAllocating = 0;
    long loads = 0;
    long delayMoves = 0;
    long gainMoves = 0;  // crosspoint gains changed (the mixer case)
    long liveVideo = 0;  // senders that carried video at the end
    int listeners = 0;   // receivers connected to the engine's senders
    long rssMiB = 0;     // the process's resident memory at the end, all of the bench included
};

long countLines(const std::string& text, const std::string& line)
{
    long n = 0;
    for (size_t at = text.find(line); at != std::string::npos; at = text.find(line, at + 1))
        ++n;
    return n;
}

// This process's resident memory (VmRSS), in MiB; 0 if it cannot be read.
long residentMiB()
{
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("VmRSS:", 0) == 0)
            return std::strtol(line.c_str() + 6, nullptr, 10) / 1024;
    return 0;
}

CaseResult runCase(const char* name, const ToneSources& sources, const Cameras* cameras, bool churn,
                   bool listened, const std::string& folder, double warmup, double seconds,
                   int senderCount = kCaseSenders, bool mixing = false)
{
    QuietListener listener;
    auto controller = std::make_unique<RoutingEngine>(&listener, RoutingEngine::Clock::None);
    controller->blocks().setFormat(kRate, kBlock);
    const std::vector<std::string> senders = addBenchSenders(*controller, senderCount);
    controller->processQueue();
    std::set<std::string> known(sources.names().begin(), sources.names().end());
    if (cameras)
        known.insert(cameras->names().begin(), cameras->names().end());
    controller->commands().sourceListChanged(known);
    controller->processQueue();
    if (mixing)
        routeSums(*controller, sources.names(), senders);
    else
        route(*controller, sources.names(), senders);
    if (cameras)
        for (int i = 0; i < kCameras; ++i)
            controller->routing().setVideo(senders[size_t(i)], cameras->names()[size_t(i)]);
    controller->processQueue();
    const std::string file = folder + "/churn.vltrnc";
    if (churn)
        controller->session().saveChannelMappings(file);
    startRouting(*controller);

    CaseResult r;
    r.name = name;
    std::vector<std::unique_ptr<Listener>> listeners;
    if (listened)
        r.listeners = listenToEverySender(*controller, listeners);
    TimedBlocks blocks(*controller, size_t((seconds + 1.0) * 100.0) + 64);
    std::string log;
    {
        CapturedStderr captured;
        VirtualAudioDevice device;
        device.start(&blocks);
        std::this_thread::sleep_for(std::chrono::duration<double>(warmup));
        const long skipped0 = controller->blocks().clockStats().queueStepsSkipped.load();
        blocks.startMeasuring();
        const auto t0 = Clock::now();
        const auto end = t0 + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
        auto nextLoad = t0 + kLoadInterval;
        int slider = 0;
        // The mixer case keeps a quarter of the sender channels ramping: every 20 ms (the ramp's
        // length) the first crosspoint of every fourth channel moves between -3 and -9 dB.
        const size_t n = sources.names().size();
        for (int round = 0; mixing && Clock::now() < end; ++round) {
            const auto next = Clock::now() + 20ms;
            for (size_t i = 0; i < senders.size(); ++i)
                for (int j = 0; j < kSenderChannels; j += 4) {
                    const size_t g = i * kSenderChannels + size_t(j);
                    controller->routing().setCrosspoint(senders[i], j, sources.names()[g % n],
                                                        int((g / n) % kSourceChannels), round % 2 ? -3.0 : -9.0, {});
                    ++r.gainMoves;
                }
            std::this_thread::sleep_until(next);
        }
        while (!mixing && Clock::now() < end) {
            if (!churn) {
                std::this_thread::sleep_until(end);
                break;
            }
            // A delay slider dragged up and down on one sender, and a Load Config every 5 s.
            slider = (slider + 20) % 400;
            controller->commands().setSenderDelay(senders[1], slider);
            ++r.delayMoves;
            if (Clock::now() >= nextLoad) {
                controller->session().restoreSavedChannelMappings(file);
                ++r.loads;
                nextLoad += kLoadInterval;
            }
            std::this_thread::sleep_for(kSliderStep);
        }
        r.seconds = std::chrono::duration<double>(Clock::now() - t0).count();
        device.stop();
        r.queueStepsSkipped = controller->blocks().clockStats().queueStepsSkipped.load() - skipped0;
        log = captured.text();
    }
    r.overrunLines = countLines(log, "callbacks taking too long!");
    r.longestLockWaitNs = controller->blocks().clockStats().longestLockWaitNs.load();
    r.block = spreadOf(blocks.times());
    r.blocks = long(blocks.times().size());
    r.allocations = blocks.allocations();
    r.blocksAllocating = blocks.blocksAllocating();
    r.steadyBlocks = blocks.steadyBlocks();
    r.steadyAllocations = blocks.steadyAllocations();
    r.steadyAllocating = blocks.steadyAllocating();
    {
        std::lock_guard<std::mutex> lock(controller->blocks().queueMutex());
        for (const auto& [sender, record] : controller->blocks().ndiSendersData())
            r.liveVideo += !record->videoSource.empty();
    }
    r.rssMiB = residentMiB();
    listeners.clear();
    controller.reset();
    return r;
}

void printCases(const std::vector<CaseResult>& results)
{
    std::printf("\n%-8s %6s %9s %9s %9s %8s %8s %8s | %-22s | %-22s | %s\n", "case", "blocks",
                "p50 us", "p99 us", "max us", "overrun", "lock us", "skipped",
                "steady: blocks/allocs", "commands: blocks/allocs", "churn");
    for (const CaseResult& r : results) {
        char churn[64] = "-";
        if (r.loads || r.delayMoves)
            std::snprintf(churn, sizeof churn, "%ld loads, %ld delay moves", r.loads, r.delayMoves);
        if (r.gainMoves)
            std::snprintf(churn, sizeof churn, "%ld gain moves", r.gainMoves);
        char steady[32];
        std::snprintf(steady, sizeof steady, "%ld / %ld in %ld", r.steadyBlocks, r.steadyAllocations,
                      r.steadyAllocating);
        char commands[32];
        std::snprintf(commands, sizeof commands, "%ld / %ld in %ld", r.blocks - r.steadyBlocks,
                      r.allocations, r.blocksAllocating);
        std::printf("%-8s %6ld %9.1f %9.1f %9.1f %8ld %8.1f %8ld | %-22s | %-22s | %s; %.2f blocks/s; "
                    "%ld video senders, %d listened to; rss %ld MiB\n",
                    r.name, r.blocks, r.block.p50, r.block.p99, r.block.max, r.overrunLines,
                    double(r.longestLockWaitNs) / 1000.0, r.queueStepsSkipped, steady, commands, churn,
                    r.seconds > 0 ? double(r.blocks) / r.seconds : 0.0, r.liveVideo, r.listeners,
                    r.rssMiB);
    }
    std::printf("\noverrun: \"callbacks taking too long!\" lines of the software clock (one per late "
                "block); lock us: the clock thread's longest\nwait for a lock; skipped: blocks whose "
                "queue step found the model lock busy (their commands waited a block);\nsteady: blocks "
                "that applied no command and followed none, their allocations on the clock thread and\n"
                "in how many blocks; commands: the same for the other blocks.\n");
    std::fflush(stdout);
}

// The engine's NDI library, as loaded at run time: the synchronisers the engine makes live there,
// not in this benchmark's own linked copy of the runtime, so their target and the pulse trace are
// reached through the functions the library exports for tools.
class EngineRuntime {
public:
    EngineRuntime()
    {
        const NdiLibrary& library = NdiLibrary::current();
        void* handle = dlopen(library.file().c_str(), RTLD_NOW | RTLD_NOLOAD);
        if (handle) {
            setTarget_ = reinterpret_cast<void (*)(double, double)>(
                dlsym(handle, "VLTRN_framesync_set_target"));
            trace_ = reinterpret_cast<void (*)(bool)>(dlsym(handle, "VLTRN_latency_trace"));
            take_ = reinterpret_cast<int (*)(ndirt::LatencyTrace::Event*, int)>(
                dlsym(handle, "VLTRN_latency_trace_take"));
            dlclose(handle);  // NOLOAD took a reference of its own; the loader keeps the library
        }
    }
    bool ok() const { return setTarget_ && trace_ && take_; }
    void setTarget(double blocks, double margin) const { setTarget_(blocks, margin); }
    void trace(bool on) const { trace_(on); }
    std::vector<ndirt::LatencyTrace::Event> take() const
    {
        std::vector<ndirt::LatencyTrace::Event> events(ndirt::LatencyTrace::kCapacity);
        events.resize(size_t(take_(events.data(), int(events.size()))));
        return events;
    }

private:
    void (*setTarget_)(double, double) = nullptr;
    void (*trace_)(bool) = nullptr;
    int (*take_)(ndirt::LatencyTrace::Event*, int) = nullptr;
};

// One end-to-end run: a pulse tone (a process of its own) routed through the engine on the
// software clock to a sender that a probe (another process) receives; with `busy`, the 64-source
// routing of the cases above runs beside it.
struct LatencyRun {
    int rate = 48000;
    double ppm = 0.0;
    double blocks = 0.0;   // the synchroniser's target, in reader blocks
    double margin = 0.0;   // and its jitter margin in seconds
    bool busy = false;
    int block = kBlock;    // the engine's block
};

// Where the pulses' milliseconds went, medians over the pulses heard. Each stage is timed where
// the pulse passes it: the engine's synchroniser handed its frame (arrival), the synchroniser's
// read that put it out (the receive task's capture), the clock's next block, the engine sender
// given it, the probe's receiver; a pulse counts from its whole second, and at each stage from
// its frame's time plus its offset in the frame (as the probe counts).
struct LatencyBudget {
    int pulses = 0;
    double sourceMs = 0.0;   // whole second -> arrival: the source's frame and the network
    double fillMs = 0.0;     // arrival -> read: the synchroniser's fill
    double leadMs = 0.0;     // read -> the block's start: the capture lead
    double blockMs = 0.0;    // block start -> send: the block's own steps before its send
    double probeMs = 0.0;    // send -> the probe's receiver: the send queue, the network, the probe
};

struct LatencyResult {
    bool ok = false;
    double targetMs = 0.0;
    double medianMs = 0.0;
    double maxMs = 0.0;
    long glitches = 0;
    long overruns = 0;
    LatencyBudget budget;
    std::string error;
};

// Runs the engine's blocks from the software clock and notes when each began.
class ClockedEngine : public juce::AudioIODeviceCallback {
public:
    ClockedEngine(RoutingEngine& controller, size_t capacity)
        : controller_(controller), starts_(capacity) {}
    void audioDeviceIOCallbackWithContext(const float* const*, int, float* const*, int, int,
                                          const juce::AudioIODeviceCallbackContext&) override
    {
        const size_t n = count_.load(std::memory_order_relaxed);
        if (n < starts_.size()) {
            starts_[n] = nowNs();
            count_.store(n + 1, std::memory_order_release);
        }
        controller_.blocks().runBlock();
    }
    void audioDeviceAboutToStart(juce::AudioIODevice*) override {}
    void audioDeviceStopped() override {}
    // Once the device stopped.
    std::vector<int64_t> starts() const
    {
        return {starts_.begin(), starts_.begin() + std::ptrdiff_t(count_.load(std::memory_order_acquire))};
    }

private:
    RoutingEngine& controller_;
    std::vector<int64_t> starts_;
    std::atomic<size_t> count_ {0};
};

double medianOf(std::vector<double> values)
{
    if (values.empty())
        return 0.0;
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

// Matches the trace's events to the pulses by their whole second: the first arrival, read and
// send of each second's pulse, and the first block started at or after its read.
LatencyBudget budgetOf(const std::vector<ndirt::LatencyTrace::Event>& events,
                       const std::vector<int64_t>& blockStarts, double probeMedianMs)
{
    struct Pulse {
        double arrival = -1, read = -1, send = -1;  // s, at the pulse's own sample
        int64_t readNs = -1, sendNs = -1;
    };
    std::map<int64_t, Pulse> pulses;
    for (const auto& e : events) {
        const double t = double(e.timeNs) / 1e9 + double(e.offset) / double(std::max(e.rate, 1));
        const int64_t second = int64_t(std::floor(t + 0.2));
        Pulse& p = pulses[second];
        double* at = e.stage == ndirt::LatencyTrace::kArrival ? &p.arrival
                     : e.stage == ndirt::LatencyTrace::kRead  ? &p.read
                                                                : &p.send;
        if (*at >= 0.0)
            continue;
        *at = t;
        if (e.stage == ndirt::LatencyTrace::kRead)
            p.readNs = e.timeNs;
        if (e.stage == ndirt::LatencyTrace::kSend)
            p.sendNs = e.timeNs;
    }
    std::vector<double> source, fill, lead, block, sent;
    for (const auto& [second, p] : pulses) {
        if (p.arrival < 0 || p.read < 0 || p.send < 0)
            continue;
        const auto next = std::lower_bound(blockStarts.begin(), blockStarts.end(), p.readNs);
        if (next == blockStarts.end() || *next > p.sendNs)
            continue;
        source.push_back(1000.0 * (p.arrival - double(second)));
        fill.push_back(1000.0 * (p.read - p.arrival));
        lead.push_back(double(*next - p.readNs) / 1e6);
        block.push_back(double(p.sendNs - *next) / 1e6);
        sent.push_back(1000.0 * (p.send - double(second)));
    }
    LatencyBudget b;
    b.pulses = int(source.size());
    b.sourceMs = medianOf(source);
    b.fillMs = medianOf(fill);
    b.leadMs = medianOf(lead);
    b.blockMs = medianOf(block);
    b.probeMs = b.pulses ? probeMedianMs - medianOf(sent) : 0.0;
    return b;
}

LatencyResult runLatency(const EngineRuntime& runtime, const LatencyRun& run, const ToneSources* busy,
                         double seconds)
{
    LatencyResult r;
    runtime.setTarget(run.blocks, run.margin);
    const double halfFilter = run.rate == kRate ? 8.0 : 16.0 * double(run.rate) / kRate;
    r.targetMs = 1000.0 * (run.blocks * run.block / kRate + run.margin + halfFilter / run.rate);
    char ppm[32];
    std::snprintf(ppm, sizeof ppm, "%g", run.ppm);
    TestProcess tone("ndi-tone", {"--name", "Latency Pulse", "--pulse", "--channels", "2", "--rate",
                                  std::to_string(run.rate), "--ppm", ppm});
    const std::string pulse = localSourceName("Latency Pulse");

    QuietListener listener;
    auto controller = std::make_unique<RoutingEngine>(&listener, RoutingEngine::Clock::None);
    controller->blocks().setFormat(kRate, run.block);
    controller->commands().addSender("Latency Out", 2);
    const std::vector<std::string> senders =
        busy ? addBenchSenders(*controller, kCaseSenders) : std::vector<std::string>();
    controller->processQueue();
    std::set<std::string> known {pulse};
    if (busy)
        known.insert(busy->names().begin(), busy->names().end());
    controller->commands().sourceListChanged(known);
    controller->processQueue();
    if (busy)
        route(*controller, busy->names(), senders);
    controller->routing().connect(pulse, 0, "Latency Out", 0);
    controller->routing().connect(pulse, 1, "Latency Out", 1);
    controller->processQueue();
    startRouting(*controller);

    ClockedEngine engine(*controller, size_t((seconds + 40.0) * kRate / run.block));
    std::string log;
    {
        CapturedStderr captured;
        VirtualAudioDevice device(kRate, run.block);
        device.start(&engine);
        std::this_thread::sleep_for(2s);  // receivers made, synchronisers settled
        runtime.trace(true);
        TestProcess probe("ndi-probe", {"--source", localSourceName("Latency Out"), "--seconds",
                                        std::to_string(int(std::lround(seconds)))});
        const int code = probe.wait(std::chrono::milliseconds(int64_t(seconds * 1000) + 30000));
        device.stop();
        const std::vector<ndirt::LatencyTrace::Event> events = runtime.take();
        runtime.trace(false);
        log = captured.text();
        if (code != 0) {
            r.error = "the probe ended with " + std::to_string(code);
        } else {
            const nlohmann::json out = nlohmann::json::parse(probe.output(), nullptr, false);
            if (out.is_discarded() || !out.contains("latency_ms")) {
                r.error = "no pulse heard";
            } else {
                r.ok = true;
                r.medianMs = out["latency_ms"]["median"].get<double>();
                r.maxMs = out["latency_ms"]["max"].get<double>();
                for (const auto& channel : out["audio"]["channel"])
                    r.glitches += channel["glitches"].get<long>();
                r.budget = budgetOf(events, engine.starts(), r.medianMs);
            }
        }
    }
    r.overruns = countLines(log, "callbacks taking too long!");
    controller.reset();
    tone.signal(SIGTERM);
    tone.wait(5s);
    return r;
}

void runLatencyCases(double seconds, const std::vector<std::pair<double, double>>& only)
{
    const EngineRuntime runtime;
    if (!runtime.ok()) {
        std::printf("\nlatency: the engine's NDI library (%s) does not export the synchroniser's "
                    "target and trace; skipped\n", NdiLibrary::current().file().c_str());
        return;
    }
    std::printf("\nend to end at delay 0: a pulse tone process -> engine on the software clock -> probe "
                "process, %.0f s a run;\nbusy: the 64 x 8 -> 32 x 16 routing beside it. target: the "
                "synchroniser's fill (blocks x block size at 48000 + margin + half a filter).\n"
                "budget, medians over the pulses traced: source = whole second -> the engine's "
                "synchroniser given the frame\n(the source's frame, the network); fill = -> its read; "
                "lead = -> the next block's start (the capture lead);\nblock = -> the engine's send; "
                "probe = -> the probe's receiver (send queue, network, probe). Each stage counts the\n"
                "pulse at its frame's time plus its offset in the frame.\n\n",
                seconds);
    std::printf("%-22s %-4s %-8s | %6s | %6s %6s %4s %4s | %6s %6s %6s %6s %6s %3s\n", "target",
                "load", "source", "target", "median", "max", "glit", "over", "source", "fill",
                "lead", "block", "probe", "n");
    struct Target {
        double blocks;
        double margin;
    };
    const Target targets[] = {{1.5, 0.004}, {1.25, 0.003}, {1.0, 0.003}, {0.75, 0.002}, {0.5, 0.002}};
    struct Source {
        int rate;
        double ppm;
        const char* name;
    };
    const Source sourcesList[] = {{48000, 0.0, "48k"}, {48000, 500.0, "48k+500"},
                                  {48000, -500.0, "48k-500"}, {44100, 0.0, "44.1k"}};
    ToneSources busy(kCaseSources);
    std::this_thread::sleep_for(300ms);
    // The sweep at the engine's block of 512, then the default target at blocks of 256, where
    // a block and the fill it needs take half as long.
    struct Sweep {
        Target target;
        int block;
    };
    std::vector<Sweep> sweeps;
    for (const auto& [blocks, margin] : only)
        sweeps.push_back({{blocks, margin}, kBlock});
    if (only.empty()) {
        for (const Target& target : targets)
            sweeps.push_back({target, kBlock});
        sweeps.push_back({{ndirt::AudioFrameSync::kTargetBlocks, ndirt::AudioFrameSync::kTargetMarginSeconds},
                          kBlock / 2});
    }
    for (const Sweep& sweep : sweeps) {
        const Target& target = sweep.target;
        for (const bool loaded : {false, true}) {
            for (const Source& source : sourcesList) {
                LatencyRun run;
                run.rate = source.rate;
                run.ppm = source.ppm;
                run.blocks = target.blocks;
                run.margin = target.margin;
                run.busy = loaded;
                run.block = sweep.block;
                const LatencyResult r = runLatency(runtime, run, loaded ? &busy : nullptr, seconds);
                char label[40];
                std::snprintf(label, sizeof label, "%.2f x %d + %.0f ms", target.blocks, sweep.block,
                              target.margin * 1000.0);
                if (!r.ok) {
                    std::printf("%-22s %-4s %-8s | %6.1f | %s\n", label, loaded ? "busy" : "idle",
                                source.name, r.targetMs, r.error.c_str());
                } else {
                    const LatencyBudget& b = r.budget;
                    std::printf("%-22s %-4s %-8s | %6.1f | %6.1f %6.1f %4ld %4ld | %6.1f %6.1f %6.1f "
                                "%6.1f %6.1f %3d\n",
                                label, loaded ? "busy" : "idle", source.name, r.targetMs, r.medianMs,
                                r.maxMs, r.glitches, r.overruns, b.sourceMs, b.fillMs, b.leadMs,
                                b.blockMs, b.probeMs, b.pulses);
                }
                std::fflush(stdout);
            }
        }
    }
    runtime.setTarget(ndirt::AudioFrameSync::kTargetBlocks, ndirt::AudioFrameSync::kTargetMarginSeconds);
    std::printf("\nthe engine's own target: %.2f blocks + %.0f ms\n", ndirt::AudioFrameSync::kTargetBlocks,
                ndirt::AudioFrameSync::kTargetMarginSeconds * 1000.0);
}

}  // namespace

int main(int argc, char** argv)
{
    Options options;
    if (!parse(argc, argv, options)) {
        std::fputs(kUsage, stderr);
        return 64;
    }
    const auto started = Clock::now();
    const std::string cores = options.allCores ? std::string("all") : pinToTwoCores();
    // A registry and a data folder of this run's own: nothing else on the machine is seen and
    // no user's mapping file is touched.
    RuntimeDir folder;
    std::printf("bench_engine: %d cores, run on cores %s, load average %s at start\n",
                int(std::thread::hardware_concurrency()), cores.c_str(), loadAverage().c_str());
    std::printf("sources of %d ch sent in this process by %d feeder threads at %d/%d blocks/s; engine "
                "senders of %d ch; runBlock driven at %d blocks/s (period %.1f us);\n%.0f s per scale "
                "after %.0f s of warm-up\n\n",
                kSourceChannels, kFeeders, kRate, kBlock, kSenderChannels, kBlocksPerSecond,
                kPeriodNs / 1000.0, options.seconds, options.warmup);
    std::printf("block time: the whole runBlock call; over: blocks longer than a period.\n"
                "CPU per block in us: process = all threads; engine = process less the feeders;\n"
                "clock thr = the thread calling runBlock. live ch: sender channels with sound in "
                "the last block.\n\n");
    if (options.scale) {
        std::printf("scale case: runBlock on %s\n\n", options.realtimeClock
                                                        ? "a real-time thread (SCHED_RR 50 where allowed)"
                                                        : "an ordinary thread");
        printHeader();
    }

    std::vector<Result> breakdown;
    for (const int count : options.scale ? options.sources : std::vector<int> {}) {
        ToneSources sources(count);
        std::this_thread::sleep_for(300ms);  // announced in the registry
        for (const int senders : options.senders) {
            if (!pairRuns(count, senders))
                continue;
            if (count > senders * kSenderChannels)
                std::printf("(%d sources exceed %d sender channels: some go unrouted)\n", count,
                            senders * kSenderChannels);
            printRow(runScale(sources, senders, Mode::Routed, options.realtimeClock, options.warmup, options.seconds));
        }
        if (!options.breakdown || count != options.sources.back())
            continue;
        const double seconds = std::max(3.0, options.seconds / 2.0);
        for (const int senders : options.senders) {
            if (!pairRuns(count, senders))
                continue;
            breakdown.push_back(runScale(sources, senders, Mode::Split, options.realtimeClock, options.warmup, seconds));
            breakdown.push_back(runScale(sources, senders, Mode::Unrouted, options.realtimeClock, options.warmup, seconds));
        }
    }

    if (!breakdown.empty()) {
        std::printf("\nbreakdown at %d sources (%.0f s each). split: the receive step run and timed "
                    "just before runBlock;\nunrouted: the same senders with no channel routed, so "
                    "nothing is received and silence is sent.\n\n",
                    options.sources.back(), std::max(3.0, options.seconds / 2.0));
        std::printf("%7s %-34s | %9s %9s %9s | %9s %9s\n", "senders", "part", "p50 us", "p99 us",
                    "max us", "engine", "clock thr");
        for (const Result& r : breakdown) {
            const long b = r.m.blocks;
            const double engine = perBlockUs(r.m.processCpuNs - r.m.feederCpuNs, b);
            const double clock = perBlockUs(r.m.clockCpuNs, b);
            if (r.mode == Mode::Split) {
                std::printf("%7d %-34s | %9.1f %9.1f %9.1f | %9.1f %9.1f\n", r.senders,
                            "routed: whole block", r.whole.p50, r.whole.p99, r.whole.max, engine, clock);
                std::printf("%7d %-34s | %9.1f %9.1f %9.1f |\n", r.senders, "  receive wait",
                            r.receive.p50, r.receive.p99, r.receive.max);
                std::printf("%7d %-34s | %9.1f %9.1f %9.1f |\n", r.senders,
                            "  transmit, video, queue, launch", r.rest.p50, r.rest.p99, r.rest.max);
            } else {
                std::printf("%7d %-34s | %9.1f %9.1f %9.1f | %9.1f %9.1f\n", r.senders,
                            "unrouted: whole block", r.whole.p50, r.whole.p99, r.whole.max, engine, clock);
            }
        }
        // Split and unrouted runs come in pairs, one pair per sender count.
        std::printf("\n");
        for (size_t i = 0; i + 1 < breakdown.size(); i += 2) {
            const Result& routed = breakdown[i];
            const Result& unrouted = breakdown[i + 1];
            const auto engine = [](const Result& r) {
                return perBlockUs(r.m.processCpuNs - r.m.feederCpuNs, r.m.blocks);
            };
            const double routing = engine(routed) - engine(unrouted);
            const double onClock = perBlockUs(routed.m.clockCpuNs, routed.m.blocks) -
                                   perBlockUs(unrouted.m.clockCpuNs, unrouted.m.blocks);
            std::printf("%d senders: routing the sources costs %.0f us of CPU per block, %.0f us of it "
                        "on the clock thread;\n  the receive wait is %.0f %% of the median block, "
                        "the rest of the block %.0f %%\n",
                        routed.senders, routing, onClock,
                        routed.whole.p50 > 0 ? 100.0 * routed.receive.p50 / routed.whole.p50 : 0.0,
                        routed.whole.p50 > 0 ? 100.0 * routed.rest.p50 / routed.whole.p50 : 0.0);
        }
    }
    if (options.video || options.churn || options.listened) {
        std::printf("\ncases on the software clock: %d sources x %d ch routed to %d senders x %d ch"
                    "%s, %.0f s each after %.0f s of warm-up\n",
                    kCaseSources, kSourceChannels, kCaseSenders, kSenderChannels,
                    options.video || options.listened ? "; video: 4 cameras 1080p30 passed through to 4 of them" : "",
                    options.seconds, options.warmup);
        std::vector<CaseResult> results;
        ToneSources sources(kCaseSources);
        std::this_thread::sleep_for(300ms);  // announced in the registry
        if (options.video) {
            Cameras cameras;
            std::this_thread::sleep_for(300ms);
            results.push_back(runCase("video", sources, &cameras, false, false, folder.path(),
                                      options.warmup, options.seconds));
        }
        if (options.listened) {
            Cameras cameras;
            std::this_thread::sleep_for(300ms);
            results.push_back(runCase("listened", sources, &cameras, false, true, folder.path(),
                                      options.warmup, options.seconds));
        }
        if (options.churn)
            results.push_back(runCase("churn", sources, nullptr, true, false, folder.path(),
                                      options.warmup, options.seconds));
        printCases(results);
    }
    if (options.mixerPlain) {
        std::printf("\nplain case on the software clock: the mixer case's %d sources x %d ch into %d senders x %d ch, "
                    "one route per channel at unity, no ramp; 4 cameras 1080p30\n",
                    kMixSources, kSourceChannels, kMixSenders, kSenderChannels);
        ToneSources sources(kMixSources);
        Cameras cameras;
        std::this_thread::sleep_for(300ms);
        printCases({runCase("plain", sources, &cameras, false, false, folder.path(), options.warmup,
                            options.seconds, kMixSenders, false)});
    }
    if (options.mixer) {
        std::printf("\nmixer case on the software clock: %d sources x %d ch into %d senders x %d ch, every "
                    "sender channel summing %d crosspoints at gains other than unity, a quarter of them\n"
                    "ramping all the time (a gain moved every 20 ms); 4 cameras 1080p30 passed through; "
                    "%.0f s after %.0f s of warm-up\n",
                    kMixSources, kSourceChannels, kMixSenders, kSenderChannels, kSummed, options.seconds,
                    options.warmup);
        ToneSources sources(kMixSources);
        Cameras cameras;
        std::this_thread::sleep_for(300ms);  // announced in the registry
        printCases({runCase("mixer", sources, &cameras, false, false, folder.path(), options.warmup,
                            options.seconds, kMixSenders, true)});
    }
    if (options.latency)
        runLatencyCases(std::max(4.0, options.seconds * 0.8), options.latencyTargets);
    std::printf("\nload average %s at the end; %.0f s in all\n", loadAverage().c_str(),
                std::chrono::duration<double>(Clock::now() - started).count());
    return 0;
}
