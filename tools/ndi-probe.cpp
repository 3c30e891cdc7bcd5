// ndi-probe: waits for a sender, receives it for a while (every frame as sent, or through a frame
// synchroniser read at a fixed rate) and prints what it measured as one JSON object.
#include "AudioCapture.h"
#include "StopSignal.h"
#include "ToolLibrary.h"
#include "ToolOptions.h"
#include "VideoCapture.h"

#include <NdiLib.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <iostream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
using Json = nlohmann::ordered_json;

// Turns a source name into one JSON line of measurements. main() parses the options, waits for the
// source by name, connects a receiver to the address found and runs one of two capture loops,
// which feed the same AudioCapture and VideoCapture and count refused frames in rejected. The
// reports are drawn up after capture has ended and the runtime is shut down. Waits are cut into
// slices of at most kPoll, so a stop signal ends them early and still leads to a JSON line.
// Results go to stdout and diagnostics to stderr.
constexpr int kUsageExit = 64;
constexpr int kNotFoundExit = 2;
constexpr int kMinRate = AudioCapture::kMinRate;
constexpr int kMaxRate = AudioCapture::kMaxRate;
constexpr auto kPoll = std::chrono::milliseconds(50);

const char* const kUsage =
    "usage: ndi-probe [--ndi-library PATH] --source FULLNAME [--seconds S] [--framesync RATE BLOCK]\n"
    "                 [--levels-every MS]\n";

// Absolute time on the steady clock, not time since the capture began; ndi-tone hands its
// generator a start time taken from the same kind of clock.
double seconds(Clock::time_point t)
{
    return std::chrono::duration<double>(t.time_since_epoch()).count();
}

struct Settings {
    std::string source;
    double seconds = 5.0;
    bool framesync = false;
    int rate = 48000;
    int block = 512;
    int levelsEveryMs = 0;  // 0: no levels over time
};

// Returns an empty string on success, else the message to show. On failure s may already hold some
// of the new values, so the caller must not go on with it.
std::string parse(int argc, char** argv, Settings& s)
{
    ToolOptions options({{"--source", 1}, {"--seconds", 1}, {"--framesync", 2}, {"--levels-every", 1}});
    std::string error;
    if (!options.parse(argc, argv, error))
        return error;
    if (!options.value("--source") || options.value("--source")->empty())
        return "--source is required";
    s.source = *options.value("--source");
    if (auto v = options.value("--seconds")) {
        const auto n = parseNumber(*v, 1e-3, 1e6);
        if (!n)
            return "--seconds must be positive";
        s.seconds = *n;
    }
    if (auto v = options.value("--levels-every")) {
        const auto n = parseInteger(*v, 1, 60000);
        if (!n)
            return "--levels-every needs 1 to 60000 milliseconds";
        s.levelsEveryMs = int(*n);
    }
    if (options.has("--framesync")) {
        const auto& v = options.values("--framesync");
        // options.parse has already refused a --framesync with a missing value, so both entries
        // exist here.
        const auto rate = parseInteger(v[0], kMinRate, kMaxRate);
        const auto block = parseInteger(v[1], 1, 1 << 16);
        if (!rate || !block)
            return "--framesync needs a RATE of 1000 to 768000 and a BLOCK of 1 to 65536 samples";
        s.framesync = true;
        s.rate = int(*rate);
        s.block = int(*block);
    }
    return {};
}

Clock::time_point after(Clock::time_point t0, double secondsLater)
{
    return t0 + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(secondsLater));
}

// Polls the finder until the source shows; its address when it does.
std::optional<std::string> waitForSource(const std::string& name, double timeout)
{
    // The finder lives only for this search. A finder that cannot be created gives the same empty
    // result as a source that did not show in time.
    NDIlib_find_instance_t finder = NDIlib_find_create_v3(nullptr);
    if (finder == nullptr)
        return std::nullopt;
    std::optional<std::string> url;
    const Clock::time_point deadline = after(Clock::now(), timeout);
    while (!url && !StopSignal::requested()) {
        uint32_t count = 0;
        const NDIlib_source_t* sources = NDIlib_find_get_current_sources_v2(finder, &count);
        for (uint32_t i = 0; sources != nullptr && i < count; ++i) {
            if (sources[i].p_ndi_name != nullptr && name == sources[i].p_ndi_name) {
                // An empty string means found but without an address, which differs from nullopt
                // for not found. main() then connects by name alone.
                url = sources[i].p_url_address != nullptr ? sources[i].p_url_address : "";
                break;
            }
        }
        // Tested after the list has been read, so even a very short timeout gets one look at the
        // sources.
        if (url || Clock::now() >= deadline)
            break;
        std::this_thread::sleep_for(kPoll);
    }
    // url holds its own copy of the address, so it stays valid once the finder and its list are
    // gone.
    NDIlib_find_destroy(finder);
    return url;
}

// Takes frames one by one as they arrive until the deadline or a stop signal. A frame that add()
// refuses raises rejected but does not end the capture.
void captureFrames(NDIlib_recv_instance_t receiver, Clock::time_point deadline, AudioCapture& audio,
                   VideoCapture& video, int64_t& rejected)
{
    while (!StopSignal::requested()) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0)
            break;
        NDIlib_video_frame_v2_t v;
        NDIlib_audio_frame_v3_t a;
        NDIlib_metadata_frame_t m;
        // Waits no longer than the time left: with 20 ms to go it waits 20, not 50. Less than a
        // whole millisecond counts as 0 and has already ended the loop.
        const auto type = NDIlib_recv_capture_v3(receiver, &v, &a, &m, uint32_t(std::min(left, kPoll).count()));
        // Read straight after the capture returns, so the time spent analysing this frame does not
        // count towards its arrival.
        const double arrival = seconds(Clock::now());
        switch (type) {
        case NDIlib_frame_type_audio: {
            const bool ok = a.FourCC == NDIlib_FourCC_audio_type_FLTP &&
                            audio.add(reinterpret_cast<const float*>(a.p_data), a.no_channels, a.no_samples,
                                      a.channel_stride_in_bytes, a.sample_rate, arrival);
            rejected += ok ? 0 : 1;
            // Freed whether or not add() took the frame, and only after add() has read it, since
            // the samples belong to the receiver until then.
            NDIlib_recv_free_audio_v3(receiver, &a);
            break;
        }
        case NDIlib_frame_type_video:
            // false: each received frame is a picture of its own here, so none is skipped as a
            // repeat.
            rejected += video.add(v, arrival, false) ? 0 : 1;
            NDIlib_recv_free_video_v2(receiver, &v);
            break;
        case NDIlib_frame_type_metadata:
            NDIlib_recv_free_metadata(receiver, &m);
            break;
        default:
            break;
        }
    }
}

// Pulls audio and the current picture at a fixed pace instead of waiting for frames, so the
// synchroniser has to fit the source to this clock.
void captureThroughFrameSync(NDIlib_recv_instance_t receiver, const Settings& s,
                             Clock::time_point deadline, AudioCapture& audio, VideoCapture& video,
                             int64_t& rejected)
{
    NDIlib_framesync_instance_t sync = NDIlib_framesync_create(receiver);
    if (sync == nullptr) {
        std::fprintf(stderr, "ndi-probe: could not create the frame synchroniser\n");
        return;
    }
    // Read as a sound card would: one block every BLOCK / RATE seconds of our own clock.
    const Clock::time_point t0 = Clock::now();
    for (int64_t k = 0; !StopSignal::requested(); ++k) {
        // Worked out from t0 and the block number, so late wake-ups do not add up. At 48000 Hz
        // with blocks of 512, block 375 is due at 375 * 512 / 48000 = 4 s.
        const Clock::time_point due = after(t0, double(k) * s.block / s.rate);
        if (due >= deadline)
            break;
        while (!StopSignal::requested() && Clock::now() < due)
            std::this_thread::sleep_until(std::min(due, Clock::now() + kPoll));
        NDIlib_audio_frame_v2_t a;
        // A channel count of 0 asks for as many channels as the source has.
        NDIlib_framesync_capture_audio(sync, &a, s.rate, 0, s.block);
        const double readTime = seconds(Clock::now());
        // No channels yet: the source has sent no audio.
        if (a.no_channels > 0)
            rejected += audio.add(a.p_data, a.no_channels, a.no_samples, a.channel_stride_in_bytes,
                                  a.sample_rate, readTime)
                            ? 0
                            : 1;
        NDIlib_framesync_free_audio(sync, &a);

        NDIlib_video_frame_v2_t v;
        NDIlib_framesync_capture_video(sync, &v, NDIlib_frame_format_type_progressive);
        // Without data there has been no picture yet, which is not a malformed one. true makes
        // add() count a picture once however many blocks it is handed out for.
        if (v.p_data != nullptr)
            rejected += video.add(v, readTime, true) ? 0 : 1;
        NDIlib_framesync_free_video(sync, &v);
    }
    // The synchroniser was made on the receiver, so it goes first; main() destroys the receiver
    // afterwards.
    NDIlib_framesync_destroy(sync);
}

}  // namespace

int main(int argc, char** argv)
{
    // Comes before parse(), whose option table has no --ndi-library, and before the first NDI
    // call.
    if (const auto exit = ToolLibrary::load("ndi-probe", argc, argv, kUsageExit, false))
        return *exit;
    Settings settings;
    if (const std::string error = parse(argc, argv, settings); !error.empty()) {
        std::fprintf(stderr, "ndi-probe: %s\n%s", error.c_str(), kUsage);
        return kUsageExit;
    }
    StopSignal::install();
    if (!NDIlib_initialize()) {
        std::fprintf(stderr, "ndi-probe: the NDI runtime did not start\n");
        return 1;
    }

    // --seconds limits this wait and then, counted afresh, the capture. With 5 s, a source that
    // shows after 4 s is measured until about 9 s.
    const std::optional<std::string> url = waitForSource(settings.source, settings.seconds);
    if (!url) {
        NDIlib_destroy();
        // A stop signal during the wait ends up here as well, so the caller still gets a JSON
        // object to parse.
        std::cout << Json{{"appeared", false}}.dump() << std::endl;
        return kNotFoundExit;
    }

    NDIlib_recv_create_v3_t create;
    // These pointers borrow from settings and url, which both live until main() returns.
    create.source_to_connect_to.p_ndi_name = settings.source.c_str();
    create.source_to_connect_to.p_url_address = url->empty() ? nullptr : url->c_str();
    // Asks for UYVY, or BGRA where there is alpha: the 2 and 4 bytes a pixel that
    // VideoCapture::add checks the stride against. Frame numbers are read from UYVY only.
    create.color_format = NDIlib_recv_color_format_UYVY_BGRA;
    create.bandwidth = NDIlib_recv_bandwidth_highest;
    create.allow_video_fields = false;
    create.p_ndi_recv_name = "ndi-probe";
    NDIlib_recv_instance_t receiver = NDIlib_recv_create_v4(&create);
    if (receiver == nullptr) {
        std::fprintf(stderr, "ndi-probe: could not create a receiver\n");
        NDIlib_destroy();
        return 1;
    }

    AudioCapture audio;
    VideoCapture video;
    int64_t rejected = 0;
    const Clock::time_point deadline = after(Clock::now(), settings.seconds);
    if (settings.framesync)
        captureThroughFrameSync(receiver, settings, deadline, audio, video, rejected);
    else
        captureFrames(receiver, deadline, audio, video, rejected);
    NDIlib_recv_destroy(receiver);
    NDIlib_destroy();
    // Sent to stderr so that stdout holds nothing but the JSON object.
    if (rejected > 0)
        std::fprintf(stderr, "ndi-probe: set aside %lld malformed frames\n", static_cast<long long>(rejected));

    if (audio.truncated())
        std::fprintf(stderr, "ndi-probe: capture too large, analysed only its start\n");

    AudioCapture::Report report = audio.report(settings.levelsEveryMs);
    std::vector<double>& latencies = report.latenciesMs;
    Json out;
    out["appeared"] = true;
    out["audio"] = report.audio;
    out["video"] = video.report();
    // latency_ms is left out altogether when no latency was measured, so a reader must allow for
    // its absence.
    if (!latencies.empty()) {
        std::sort(latencies.begin(), latencies.end());
        const std::size_t n = latencies.size();
        // Needs the sorted order, as does back() for the maximum. For 2, 4, 6 and 10 the median is
        // (4 + 6) / 2 = 5.
        const double median = n % 2 == 1 ? latencies[n / 2] : (latencies[n / 2 - 1] + latencies[n / 2]) / 2.0;
        out["latency_ms"] = {{"median", std::round(median * 1000.0) / 1000.0},
                            {"max", std::round(latencies.back() * 1000.0) / 1000.0}};
    }
    std::cout << out.dump() << std::endl;
    return 0;
}
