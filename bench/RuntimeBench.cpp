// Figures of the NDI runtime: send-to-capture latency, CPU per stream, streams per core, and the
// resident memory a connection costs.
//
// Everything runs in this process through the real registry and sockets (each memory case in a
// process of its own, this program again, so that one case's freed memory does not hide the
// next one's). Run it on an otherwise idle machine; it prints figures and asserts nothing.
#include "NdiLib.h"

#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

namespace {

int64_t nowNs()
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
}

double cpuSeconds()
{
    rusage usage {};
    getrusage(RUSAGE_SELF, &usage);
    return double(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           double(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) * 1e-6;
}

std::string fullName(NDIlib_send_instance_t sender)
{
    return NDIlib_send_get_source_name(sender)->p_ndi_name;
}

NDIlib_send_instance_t makeSender(const std::string& name)
{
    NDIlib_send_create_t settings;
    settings.p_ndi_name = name.c_str();
    settings.clock_video = false;
    settings.clock_audio = false;
    return NDIlib_send_create_v2(&settings);
}

NDIlib_recv_instance_t makeReceiver(const std::string& source,
                                    NDIlib_recv_bandwidth_e bandwidth = NDIlib_recv_bandwidth_highest)
{
    NDIlib_recv_create_v3_t settings;
    settings.source_to_connect_to.p_ndi_name = source.c_str();
    settings.bandwidth = bandwidth;
    return NDIlib_recv_create_v4(&settings);
}

// n senders named prefix 0, prefix 1, ..., each with one receiver of the bandwidth asked for and,
// when synchronised, a frame synchroniser on it; made connected, destroyed synchronisers first.
struct Connections {
    Connections(const std::string& prefix, int n, NDIlib_recv_bandwidth_e bandwidth, bool synchronised)
    {
        for (int i = 0; i < n; ++i) {
            senders.push_back(makeSender(prefix + std::to_string(i)));
            receivers.push_back(makeReceiver(fullName(senders.back()), bandwidth));
            if (synchronised)
                syncs.push_back(NDIlib_framesync_create(receivers.back()));
        }
        for (auto* s : senders)
            NDIlib_send_get_no_connections(s, 5000);
    }
    ~Connections()
    {
        for (auto* f : syncs)
            NDIlib_framesync_destroy(f);
        for (auto* r : receivers)
            NDIlib_recv_destroy(r);
        for (auto* s : senders)
            NDIlib_send_destroy(s);
    }
    Connections(const Connections&) = delete;
    Connections& operator=(const Connections&) = delete;

    std::vector<NDIlib_send_instance_t> senders;
    std::vector<NDIlib_recv_instance_t> receivers;
    std::vector<NDIlib_framesync_instance_t> syncs;
};

// Sends one block of 512 samples to every sender each 512 / 48000 s, until stop.
std::thread feedBlocks(const std::vector<NDIlib_send_instance_t>& senders, int channels,
                       const std::atomic<bool>& stop)
{
    return std::thread([&senders, channels, &stop] {
        std::vector<float> data(size_t(channels) * 512, 0.1f);
        auto due = Clock::now();
        while (!stop.load()) {
            for (auto* s : senders) {
                NDIlib_audio_frame_v2_t frame;
                frame.no_channels = channels;
                frame.no_samples = 512;
                frame.p_data = data.data();
                frame.channel_stride_in_bytes = 512 * 4;
                NDIlib_send_send_audio_v2(s, &frame);
            }
            due += std::chrono::microseconds(10667);
            std::this_thread::sleep_until(due);
        }
    });
}

// Reads one block of 512 samples (channels 0: the source's own) from every synchroniser each
// period, until stop.
std::thread readBlocks(const std::vector<NDIlib_framesync_instance_t>& syncs, int channels,
                       std::chrono::microseconds period, const std::atomic<bool>& stop)
{
    return std::thread([&syncs, channels, period, &stop] {
        auto due = Clock::now();
        while (!stop.load()) {
            for (auto* f : syncs) {
                NDIlib_audio_frame_v2_t frame;
                NDIlib_framesync_capture_audio(f, &frame, 48000, channels, 512);
                NDIlib_framesync_free_audio(f, &frame);
            }
            due += period;
            std::this_thread::sleep_until(due);
        }
    });
}

void latency(int channels, int samples, int frames)
{
    NDIlib_send_instance_t sender = makeSender("Latency");
    NDIlib_recv_instance_t receiver = makeReceiver(fullName(sender));
    NDIlib_send_get_no_connections(sender, 5000);
    std::vector<float> data(size_t(channels) * size_t(samples), 0.1f);
    std::vector<double> micros;
    std::thread capture([&] {
        while (int(micros.size()) < frames) {
            NDIlib_audio_frame_v3_t frame;
            if (NDIlib_recv_capture_v3(receiver, nullptr, &frame, nullptr, 1000) != NDIlib_frame_type_audio)
                continue;
            micros.push_back(double(nowNs() - frame.timecode) / 1000.0);
            NDIlib_recv_free_audio_v3(receiver, &frame);
        }
    });
    for (int i = 0; i < frames; ++i) {
        NDIlib_audio_frame_v2_t frame;
        frame.no_channels = channels;
        frame.no_samples = samples;
        frame.p_data = data.data();
        frame.channel_stride_in_bytes = samples * 4;
        frame.timecode = nowNs();  // carries the send time to the capture side
        NDIlib_send_send_audio_v2(sender, &frame);
        std::this_thread::sleep_for(2ms);
    }
    capture.join();
    std::sort(micros.begin(), micros.end());
    std::printf("send-to-capture latency, %d ch x %d samples: p50 %.0f us, p99 %.0f us, max %.0f us\n",
                channels, samples, micros[micros.size() / 2], micros[micros.size() * 99 / 100],
                micros.back());
    NDIlib_recv_destroy(receiver);
    NDIlib_send_destroy(sender);
}

// streams senders paced at 48000 / 512 frames a second, each received through a frame
// synchroniser read 94 times a second: the whole cost of a routed source, both ends.
void streamCost(int streams, int channels, double seconds)
{
    Connections c("Stream ", streams, NDIlib_recv_bandwidth_highest, true);
    std::atomic<bool> stop {false};
    std::thread source = feedBlocks(c.senders, channels, stop);
    std::thread reader = readBlocks(c.syncs, 0, std::chrono::microseconds(10638), stop);
    std::this_thread::sleep_for(1s);  // past connection and priming
    const double cpu0 = cpuSeconds();
    const auto t0 = Clock::now();
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    const double cpu = cpuSeconds() - cpu0;
    const double wall = std::chrono::duration<double>(Clock::now() - t0).count();
    stop = true;
    source.join();
    reader.join();
    const double perStream = cpu / wall / streams;
    std::printf("%d streams of %d ch: CPU per stream %.2f %% of a core (send, receive, "
                "synchronise); one core carries about %.0f such streams\n",
                streams, channels, perStream * 100.0, 1.0 / perStream);
}

// This process's resident memory (VmRSS), in KiB; 0 if it cannot be read.
long residentKiB()
{
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("VmRSS:", 0) == 0)
            return std::strtol(line.c_str() + 6, nullptr, 10);
    return 0;
}

struct MemoryCase {
    const char* name;
    NDIlib_recv_bandwidth_e bandwidth;
    bool synchronised;  // read through a frame synchroniser, as the engine does; else nobody captures
};

const MemoryCase kMemoryCases[] = {
    {"audio-only receivers, synchronised", NDIlib_recv_bandwidth_audio_only, true},
    {"audio-only receivers, nobody captures", NDIlib_recv_bandwidth_audio_only, false},
    {"receivers that asked for video, nobody captures", NDIlib_recv_bandwidth_highest, false},
};

// 32 senders of 16 channels, each with one receiver, sending at real time for 4 s: what the
// process holds more than before them, a connection (both ends: the sender's queue for it, the
// receiver, its thread, its buffers and what it keeps).
void connectionMemory(const MemoryCase& c)
{
    constexpr int kConnections = 32;
    constexpr int kChannels = 16;
    const long before = residentKiB();
    Connections connections("Memory ", kConnections, c.bandwidth, c.synchronised);
    std::atomic<bool> stop {false};
    std::thread source = feedBlocks(connections.senders, kChannels, stop);
    std::thread reader = readBlocks(connections.syncs, kChannels, std::chrono::microseconds(10667), stop);
    std::this_thread::sleep_for(4s);
    const long after = residentKiB();
    stop = true;
    source.join();
    reader.join();
    std::printf("%-50s %6.2f MiB a connection (%d connections, %ld MiB in all)\n", c.name,
                double(after - before) / 1024.0 / kConnections, kConnections, (after - before) / 1024);
    std::fflush(stdout);
}

// Each memory case in a fresh process: this program with --memory N.
void memoryCases(const char* self)
{
    std::printf("resident memory a connection, 16 channels of 512 samples at 48 kHz, no pictures "
                "sent:\n");
    std::fflush(stdout);
    for (size_t i = 0; i < std::size(kMemoryCases); ++i) {
        const std::string index = std::to_string(i);
        char* argv[] = {const_cast<char*>(self), const_cast<char*>("--memory"),
                        const_cast<char*>(index.c_str()), nullptr};
        pid_t pid = 0;
        if (posix_spawn(&pid, "/proc/self/exe", nullptr, nullptr, argv, environ) != 0)
            continue;
        int status = 0;
        waitpid(pid, &status, 0);
    }
}

}  // namespace

int main(int argc, char** argv)
{
    // A registry of its own, so the figures are not disturbed by other senders.
    char pattern[] = "/tmp/veltrane-bench-XXXXXX";
    const char* dir = mkdtemp(pattern);
    if (!dir)
        return 1;
    setenv("VELTRANE_NDI_REGISTRY", dir, 1);
    NDIlib_initialize();
    if (argc == 3 && std::string(argv[1]) == "--memory") {
        const size_t i = size_t(std::strtoul(argv[2], nullptr, 10));
        if (i < std::size(kMemoryCases))
            connectionMemory(kMemoryCases[i]);
    } else {
        latency(16, 512, 1000);
        streamCost(16, 8, 5.0);
        streamCost(16, 16, 5.0);
        memoryCases(argv[0]);
    }
    NDIlib_destroy();
    std::filesystem::remove_all(dir);
    return 0;
}
