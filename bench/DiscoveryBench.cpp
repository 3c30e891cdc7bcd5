// Figures of discovery at scale: how soon an engine lists N sources of 8 channels and knows every
// count, how often it connects to a source nobody routes, and what it costs idle with them listed.
//
// The sources are real senders of the project's NDI runtime in a separate process, the farm: this
// program run again with --farm N, its senders fed 8-channel blocks at 48 kHz by a few threads
// and counting what they send (VLTRN_send_get_traffic), which the farm writes to a file twice a
// second. The engine is an RoutingEngine on no device, its blocks driven at 94 a second as the
// software clock drives them, with the application's three default senders, discovery started,
// the page reported ready and nothing routed. It runs pinned to two cores and the farm on the
// others, so that the farm's own work neither counts nor crowds the engine. It prints figures and
// asserts nothing; the engine's log goes to standard error.
#include "BenchReadings.h"

#include "controller/RoutingEngine.h"
#include "support/RuntimeDir.h"
#include "support/TestProcess.h"

#include <nlohmann/json.hpp>
#include <QtCore/QLoggingCategory>

#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

namespace {

constexpr int kRate = 48000;
constexpr int kBlock = 512;
constexpr int kChannels = 8;
constexpr int kBlocksPerSecond = 94;
constexpr int kFarmFeeders = 4;
constexpr auto kTrafficPeriod = 500ms;
// The application's senders when it starts without a mapping file.
constexpr int kDefaultSenders[] = {4, 2, 6};
// A pass that has not ended by then is reported as not reached.
constexpr auto kPassLimit = 120s;

const char* const kUsage =
    "usage: bench_discovery [--sources N,N,...] [--seconds S] [--all-cores]\n"
    "       bench_discovery --farm N --traffic FILE\n"
    "  defaults: sources 50,200,500; the idle window after every count is known, 60 s, over\n"
    "  which the CPU and the connections per source are measured; the engine on two cores and\n"
    "  the farm on the others unless --all-cores. --farm runs only the source farm: N senders\n"
    "  of 8 channels, their traffic written to FILE as JSON every 0.5 s, until SIGTERM.\n";

double secondsSince(Clock::time_point start)
{
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// Seconds on the steady clock, which the farm's process reads too.
double nowSeconds()
{
    return std::chrono::duration<double>(Clock::now().time_since_epoch()).count();
}

int64_t monotonicNs()
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
}

double cpuSeconds()
{
    rusage usage {};
    getrusage(RUSAGE_SELF, &usage);
    const auto seconds = [](const timeval& t) { return double(t.tv_sec) + double(t.tv_usec) / 1e6; };
    return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

// ---- the farm ------------------------------------------------------------------------------

std::atomic<bool> farmStopping {false};

void onFarmSignal(int)
{
    farmStopping.store(true);
}

// The farm's traffic, whole: written beside the file and renamed, so a reader never sees half.
void writeTraffic(const std::string& path, const std::vector<NDIlib_send_instance_t>& senders)
{
    nlohmann::json doc;
    std::vector<int64_t> connections;
    connections.reserve(senders.size());
    int64_t audio = 0, video = 0, audioOnlyAudio = 0;
    for (auto* sender : senders) {
        VLTRN_send_traffic_t t;
        VLTRN_send_get_traffic(sender, &t);
        connections.push_back(t.connections_accepted);
        audio += t.audio_bytes;
        video += t.video_bytes;
        audioOnlyAudio += t.audio_only_audio_bytes;
    }
    doc["monotonic_ns"] = monotonicNs();
    doc["cpu_s"] = cpuSeconds();
    doc["connections"] = connections;
    doc["audio_bytes"] = audio;
    doc["video_bytes"] = video;
    doc["audio_only_audio_bytes"] = audioOnlyAudio;
    const std::string temporary = path + ".new";
    {
        std::ofstream file(temporary, std::ios::trunc);
        file << doc.dump() << '\n';
    }
    std::rename(temporary.c_str(), path.c_str());
}

int runFarm(int count, const std::string& trafficPath)
{
    // The bench's end, however it ends, ends the farm.
    prctl(PR_SET_PDEATHSIG, SIGTERM);
    signal(SIGTERM, onFarmSignal);
    signal(SIGINT, onFarmSignal);
    // Two descriptors a sender, and more for each receiver: past the usual soft limit at 500.
    rlimit files {};
    if (getrlimit(RLIMIT_NOFILE, &files) == 0) {
        files.rlim_cur = files.rlim_max;
        setrlimit(RLIMIT_NOFILE, &files);
    }
    if (!VLTRN_send_traffic_available()) {
        std::fprintf(stderr, "bench_discovery --farm: the NDI library in use counts no traffic\n");
        return 1;
    }
    // Each channel a sine of whole cycles in a block, so one block repeated is a steady tone.
    std::vector<float> block(size_t(kChannels) * kBlock);
    for (int c = 0; c < kChannels; ++c)
        for (int j = 0; j < kBlock; ++j)
            block[size_t(c) * kBlock + size_t(j)] =
                float(0.1 * std::sin(2.0 * 3.14159265358979323846 * (4 + 3 * c) * j / kBlock));
    std::vector<NDIlib_send_instance_t> senders;
    for (int i = 0; i < count; ++i) {
        char name[32];
        std::snprintf(name, sizeof name, "Farm Source %03d", i + 1);
        NDIlib_send_create_t settings;
        settings.p_ndi_name = name;
        settings.clock_audio = false;  // the feeders pace themselves
        settings.clock_video = false;
        NDIlib_send_instance_t sender = NDIlib_send_create_v2(&settings);
        if (!sender) {
            std::fprintf(stderr, "bench_discovery --farm: cannot create sender %d\n", i + 1);
            return 1;
        }
        senders.push_back(sender);
    }
    std::vector<std::thread> feeders;
    for (int lane = 0; lane < kFarmFeeders; ++lane) {
        feeders.emplace_back([&, lane] {
            NDIlib_audio_frame_v2_t frame;
            frame.sample_rate = kRate;
            frame.no_channels = kChannels;
            frame.no_samples = kBlock;
            frame.p_data = block.data();
            frame.channel_stride_in_bytes = kBlock * int(sizeof(float));
            const auto start = Clock::now();
            for (int64_t n = 1; !farmStopping.load(); ++n) {
                for (size_t i = size_t(lane); i < senders.size(); i += kFarmFeeders)
                    NDIlib_send_send_audio_v2(senders[i], &frame);
                // Due times in whole samples from the start: the pace does not drift.
                std::this_thread::sleep_until(start + std::chrono::nanoseconds(n * kBlock * 1000000000LL / kRate));
            }
        });
    }
    writeTraffic(trafficPath, senders);
    std::printf("ready %d\n", count);
    std::fflush(stdout);
    while (!farmStopping.load()) {
        std::this_thread::sleep_for(kTrafficPeriod);
        writeTraffic(trafficPath, senders);
    }
    for (auto& feeder : feeders)
        feeder.join();
    writeTraffic(trafficPath, senders);
    for (auto* sender : senders)
        NDIlib_send_destroy(sender);
    return 0;
}

// The farm as the bench sees it: the process, and its traffic file read back.
struct Traffic {
    double t = 0;       // seconds, on the steady clock both processes share
    double cpu = 0;     // the farm's own CPU seconds
    std::vector<int64_t> connections;
    int64_t audioBytes = 0;
    int64_t videoBytes = 0;
    int64_t audioOnlyAudioBytes = 0;
    int64_t total() const
    {
        int64_t sum = 0;
        for (int64_t c : connections)
            sum += c;
        return sum;
    }
};

bool readTraffic(const std::string& path, Traffic& out)
{
    std::ifstream file(path);
    if (!file)
        return false;
    std::stringstream text;
    text << file.rdbuf();
    const auto doc = nlohmann::json::parse(text.str(), nullptr, false);
    if (doc.is_discarded() || !doc.contains("connections"))
        return false;
    out.t = double(doc["monotonic_ns"].get<int64_t>()) / 1e9;
    out.cpu = doc["cpu_s"].get<double>();
    out.connections = doc["connections"].get<std::vector<int64_t>>();
    out.audioBytes = doc["audio_bytes"].get<int64_t>();
    out.videoBytes = doc["video_bytes"].get<int64_t>();
    out.audioOnlyAudioBytes = doc["audio_only_audio_bytes"].get<int64_t>();
    return true;
}

// A reading written after `after` (steady seconds), so it tells the state from then on.
Traffic freshTraffic(const std::string& path, double after)
{
    Traffic traffic;
    const auto deadline = Clock::now() + 5s;
    while (Clock::now() < deadline) {
        if (readTraffic(path, traffic) && traffic.t >= after)
            return traffic;
        std::this_thread::sleep_for(50ms);
    }
    return traffic;
}

// ---- the engine's side -----------------------------------------------------------------------

// Records when each source was listed and when its 8 channels were told to the page.
// Threads: the reports come from the discovery thread and the clock thread; the main thread reads.
class PassListener : public RoutingEngine::Listener {
public:
    // Each new revision of the routing state (the housekeeping thread, or processQueue's
    // caller): when each source was first listed and first known at its channel count.
    void observe(const RoutingSnapshot& snapshot)
    {
        std::lock_guard<std::mutex> lock(mutex_);
        const double now = secondsSince(start_);
        for (const auto& [name, source] : snapshot.sources) {
            Entry& entry = entries_[name];
            if (entry.listed < 0)
                entry.listed = now;
            if (source.channels == entry.channels)
                continue;
            entry.channels = source.channels;
            if (source.channels == kChannels && entry.counted < 0)
                entry.counted = now;
            else if (source.channels != kChannels && source.channels >= 0)
                ++otherCounts_;
        }
    }

    void startClock()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        start_ = Clock::now();
    }
    struct Figures {
        size_t listed = 0, counted = 0;
        double firstListed = -1, allListed = -1, firstCounted = -1, allCounted = -1;
        long otherCounts = 0;
    };
    // The figures over the farm's sources (names ending in "(Farm Source NNN)").
    Figures figures(size_t expected)
    {
        std::lock_guard<std::mutex> lock(mutex_);
        Figures f;
        f.otherCounts = otherCounts_;
        double lastListed = -1, lastCounted = -1, firstListed = -1, firstCounted = -1;
        for (const auto& [name, entry] : entries_) {
            if (name.find("(Farm Source ") == std::string::npos)
                continue;
            if (entry.listed >= 0) {
                ++f.listed;
                lastListed = std::max(lastListed, entry.listed);
                firstListed = firstListed < 0 ? entry.listed : std::min(firstListed, entry.listed);
            }
            if (entry.counted >= 0) {
                ++f.counted;
                lastCounted = std::max(lastCounted, entry.counted);
                firstCounted = firstCounted < 0 ? entry.counted : std::min(firstCounted, entry.counted);
            }
        }
        f.firstListed = firstListed;
        f.firstCounted = firstCounted;
        if (f.listed >= expected)
            f.allListed = lastListed;
        if (f.counted >= expected)
            f.allCounted = lastCounted;
        return f;
    }

private:
    struct Entry {
        double listed = -1;
        double counted = -1;
        int channels = -1;
    };
    std::mutex mutex_;
    Clock::time_point start_ = Clock::now();
    std::unordered_map<std::string, Entry> entries_;
    long otherCounts_ = 0;
};

// runBlock 94 times a second on its own thread, as the software clock calls it.
class BlockDriver {
public:
    explicit BlockDriver(RoutingEngine& controller)
        : thread_([this, &controller] {
              auto due = Clock::now();
              while (!stop_.load(std::memory_order_acquire)) {
                  controller.blocks().runBlock();
                  due += std::chrono::nanoseconds(1000000000 / kBlocksPerSecond);
                  const auto now = Clock::now();
                  if (now > due + 20ms)
                      due = now;  // behind: go on from now, not in a burst
                  std::this_thread::sleep_until(due);
              }
          })
    {
    }
    ~BlockDriver()
    {
        stop_.store(true, std::memory_order_release);
        thread_.join();
    }
    BlockDriver(const BlockDriver&) = delete;
    BlockDriver& operator=(const BlockDriver&) = delete;

private:
    std::atomic<bool> stop_ {false};
    std::thread thread_;
};

struct Options {
    std::vector<int> sources {50, 200, 500};
    double seconds = 60.0;
    bool allCores = false;
    int farm = 0;
    std::string traffic;
};

bool parse(int argc, char** argv, Options& options)
{
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        const bool hasValue = i + 1 < argc;
        char* end = nullptr;
        if (arg == "--sources" && hasValue) {
            options.sources.clear();
            std::stringstream list(argv[++i]);
            std::string item;
            while (std::getline(list, item, ',')) {
                const long n = std::strtol(item.c_str(), &end, 10);
                if (item.empty() || *end != '\0' || n < 1 || n > 2000)
                    return false;
                options.sources.push_back(int(n));
            }
            if (options.sources.empty())
                return false;
        } else if (arg == "--seconds" && hasValue) {
            options.seconds = std::strtod(argv[++i], &end);
            if (*end != '\0' || !(options.seconds >= 5.0) || options.seconds > 3600.0)
                return false;
        } else if (arg == "--all-cores") {
            options.allCores = true;
        } else if (arg == "--farm" && hasValue) {
            const long n = std::strtol(argv[++i], &end, 10);
            if (*end != '\0' || n < 1 || n > 2000)
                return false;
            options.farm = int(n);
        } else if (arg == "--traffic" && hasValue) {
            options.traffic = argv[++i];
        } else {
            return false;
        }
    }
    return options.farm == 0 || !options.traffic.empty();
}

// The first two cores this process may use, and the rest, as CPU sets and as text.
struct Cores {
    cpu_set_t engine, farm;
    std::string engineText, farmText;
    bool split = false;
};

Cores chooseCores()
{
    Cores cores;
    CPU_ZERO(&cores.engine);
    CPU_ZERO(&cores.farm);
    cpu_set_t allowed;
    CPU_ZERO(&allowed);
    if (sched_getaffinity(0, sizeof allowed, &allowed) != 0)
        return cores;
    int taken = 0;
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
        if (!CPU_ISSET(cpu, &allowed))
            continue;
        std::string& text = taken < 2 ? cores.engineText : cores.farmText;
        CPU_SET(cpu, taken < 2 ? &cores.engine : &cores.farm);
        text += (text.empty() ? "" : ",") + std::to_string(cpu);
        ++taken;
    }
    cores.split = taken > 2;
    return cores;
}

struct Row {
    int sources = 0;
    PassListener::Figures pass;
    double windowS = 0;
    double cpuPercent = 0, cpuSliceMin = 0, cpuSliceMax = 0;
    double perSourcePerMinute = 0;
    int64_t minPerSource = 0, maxPerSource = 0;
    double passConnectionsPerSource = 0;
    uint64_t probeConnections = 0, probesDone = 0;
    double farmCpuPercent = 0;
    double audioMiBps = 0;
};

Row runOne(int count, const Options& options, const Cores& cores, const std::string& folder)
{
    Row row;
    row.sources = count;
    const std::string trafficPath = folder + "/farm-" + std::to_string(count) + ".json";
    // A child takes the cores of the thread that starts it: the farm gets the other cores, and
    // this thread, whose threads the engine's will be, the engine's two.
    const bool apart = !options.allCores && cores.split;
    if (apart)
        sched_setaffinity(0, sizeof cores.farm, &cores.farm);
    TestProcess farm("bench_discovery", {"--farm", std::to_string(count), "--traffic", trafficPath});
    if (apart)
        sched_setaffinity(0, sizeof cores.engine, &cores.engine);
    const auto farmDeadline = Clock::now() + 60s;
    while (farm.output().find("ready") == std::string::npos && Clock::now() < farmDeadline)
        std::this_thread::sleep_for(20ms);
    std::this_thread::sleep_for(500ms);  // every announcement in the registry

    PassListener listener;
    RoutingEngine controller(&listener, RoutingEngine::Clock::None);
    controller.state().subscribe(
        [&](uint64_t) { listener.observe(*controller.state().snapshot()); });
    controller.blocks().setFormat(kRate, kBlock);
    for (size_t i = 0; i < std::size(kDefaultSenders); ++i)
        controller.commands().addSender("VLTRN Sender " + std::to_string(i + 1), kDefaultSenders[i]);
    controller.processQueue();
    BlockDriver blocks(controller);
    const Traffic atStart = freshTraffic(trafficPath, 0);
    listener.startClock();
    controller.enableDiscovery();
    controller.setUiReady();

    const auto passDeadline = Clock::now() + kPassLimit;
    for (;;) {
        row.pass = listener.figures(size_t(count));
        if (row.pass.allCounted >= 0 || Clock::now() > passDeadline)
            break;
        std::this_thread::sleep_for(5ms);
    }
    const Traffic begin = freshTraffic(trafficPath, nowSeconds());
    if (!atStart.connections.empty() && begin.connections.size() == atStart.connections.size())
        row.passConnectionsPerSource = double(begin.total() - atStart.total()) / count;

    // The idle window: the CPU of this process (the engine, its clock and its discovery), in
    // slices of 5 s so that the minute's re-probes show beside the quiet stretches.
    const double wall0 = nowSeconds();
    const double cpu0 = cpuSeconds();
    double sliceCpu = cpu0, sliceWall = wall0;
    row.cpuSliceMin = 1e9;
    while (nowSeconds() - wall0 < options.seconds) {
        std::this_thread::sleep_for(
            std::chrono::duration<double>(std::min(5.0, options.seconds - (nowSeconds() - wall0))));
        const double wall = nowSeconds();
        const double cpu = cpuSeconds();
        if (wall - sliceWall > 1.0) {
            const double percent = 100.0 * (cpu - sliceCpu) / (wall - sliceWall);
            row.cpuSliceMin = std::min(row.cpuSliceMin, percent);
            row.cpuSliceMax = std::max(row.cpuSliceMax, percent);
        }
        sliceCpu = cpu;
        sliceWall = wall;
    }
    row.cpuPercent = 100.0 * (cpuSeconds() - cpu0) / (nowSeconds() - wall0);
    const Traffic end = freshTraffic(trafficPath, nowSeconds());
    row.windowS = end.t - begin.t;
    if (row.windowS > 0 && end.connections.size() == size_t(count) && begin.connections.size() == size_t(count)) {
        row.perSourcePerMinute = double(end.total() - begin.total()) / count / (row.windowS / 60.0);
        row.minPerSource = INT64_MAX;
        for (size_t i = 0; i < end.connections.size(); ++i) {
            const int64_t made = end.connections[i] - begin.connections[i];
            row.minPerSource = std::min(row.minPerSource, made);
            row.maxPerSource = std::max(row.maxPerSource, made);
        }
        row.farmCpuPercent = 100.0 * (end.cpu - begin.cpu) / row.windowS;
        row.audioMiBps = double(end.audioBytes - begin.audioBytes) / row.windowS / (1 << 20);
    }
    row.probeConnections = controller.sourceFinder().probeConnections();
    row.probesDone = controller.sourceFinder().probesDone();
    farm.signal(SIGTERM);
    farm.wait(30s);
    return row;
}

std::string secondsText(double s)
{
    if (s < 0)
        return "not reached";
    char text[32];
    std::snprintf(text, sizeof text, "%.2f", s);
    return text;
}

}  // namespace

int main(int argc, char** argv)
{
    Options options;
    if (!parse(argc, argv, options)) {
        std::fputs(kUsage, stderr);
        return 64;
    }
    if (options.farm > 0)
        return runFarm(options.farm, options.traffic);

    // As the application runs without --verbose: no debug lines, among them the names.
    QLoggingCategory::setFilterRules(QStringLiteral("default.debug=false"));
    const auto started = Clock::now();
    const Cores cores = chooseCores();
    RuntimeDir folder;
    if (!options.allCores && cores.split)
        sched_setaffinity(0, sizeof cores.engine, &cores.engine);
    std::printf("bench_discovery: %d cores, engine on cores %s, farm on %s, load average %s at start\n",
                int(std::thread::hardware_concurrency()),
                options.allCores ? "all" : cores.engineText.c_str(),
                options.allCores || !cores.split ? "the same cores" : cores.farmText.c_str(),
                loadAverage().c_str());
    std::printf("sources: senders of %d ch in a farm process, each sent a %d-sample block at %d Hz; the\n"
                "engine: blocks at %d/s, senders %d, %d and %d ch, discovery on, page ready, nothing routed;\n"
                "idle window %.0f s after every count is known\n\n",
                kChannels, kBlock, kRate, kBlocksPerSecond, kDefaultSenders[0], kDefaultSenders[1],
                kDefaultSenders[2], options.seconds);

    std::vector<Row> rows;
    for (const int count : options.sources) {
        rows.push_back(runOne(count, options, cores, folder.path()));
        const Row& r = rows.back();
        std::printf("%d sources: listed %zu, counted %zu; first listed %s s, all listed %s s; first count "
                    "%s s, all counts (the pass) %s s\n",
                    r.sources, r.pass.listed, r.pass.counted, secondsText(r.pass.firstListed).c_str(),
                    secondsText(r.pass.allListed).c_str(), secondsText(r.pass.firstCounted).c_str(),
                    secondsText(r.pass.allCounted).c_str());
        std::printf("  connections per source during the pass %.2f; over the %.1f s after it %.2f a minute "
                    "(fewest %lld, most %lld a source in the window)\n",
                    r.passConnectionsPerSource, r.windowS, r.perSourcePerMinute,
                    (long long)r.minPerSource, (long long)r.maxPerSource);
        std::printf("  engine process CPU idle %.2f %% of a core (5 s slices %.2f to %.2f %%); probes %llu, "
                    "probe receivers %llu; other counts reported %ld\n",
                    r.cpuPercent, r.cpuSliceMin, r.cpuSliceMax, (unsigned long long)r.probesDone,
                    (unsigned long long)r.probeConnections, r.pass.otherCounts);
        std::printf("  (farm, not counted: %.1f %% of a core, %.2f MiB/s of audio to receivers)\n\n",
                    r.farmCpuPercent, r.audioMiBps);
        std::fflush(stdout);
    }

    std::printf("%8s | %9s %9s | %12s %12s | %10s\n", "sources", "listed s", "counted s",
                "conn/src/min", "pass conn", "idle CPU %");
    for (const Row& r : rows)
        std::printf("%8d | %9s %9s | %12.2f %12.2f | %10.2f\n", r.sources, secondsText(r.pass.allListed).c_str(),
                    secondsText(r.pass.allCounted).c_str(), r.perSourcePerMinute, r.passConnectionsPerSource,
                    r.cpuPercent);
    std::printf("\nconn/src/min: connections the farm accepted per source over the idle window, scaled to a\n"
                "minute; pass conn: per source from discovery start until every count was known.\n"
                "load average %s at the end; %.0f s in all\n",
                loadAverage().c_str(), std::chrono::duration<double>(Clock::now() - started).count());
    return 0;
}
