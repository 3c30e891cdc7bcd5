// ndi-tone: publishes a sender that plays a steady sine per channel, optional clicks on each whole
// second and moving pictures that carry their frame number.
//
// Pulse mode (--pulse) sets one sample per second to +0.9 on every channel; the probe finds
// clicks as samples above 0.5, so the tone should stay at or below -6 dBFS there.
#include "StopSignal.h"
#include "TestPicture.h"
#include "ToneGenerator.h"
#include "ToolLibrary.h"
#include "ToolOptions.h"

#include <NdiLib.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

// Publishes one NDI sender and feeds it from a single loop. parse() turns the command line into
// Settings, main() creates the sender, and each turn of the loop works out when the next audio
// block and the next picture are due, sleeps until the earlier one and sends it. Due times are
// reckoned from one start time, so delays do not build up. An optional TrafficFile polls the
// sender's counters on a second thread and must be gone before the sender is destroyed. The loop
// ends at --seconds or on a stop signal.
constexpr int kUsageExit = 64;
constexpr int kMaxChannels = 1024;
// Sleeps are cut into slices this long so a stop signal is seen promptly.
constexpr auto kSleepSlice = std::chrono::milliseconds(50);

// How often --traffic rewrites its file.
constexpr auto kTrafficPeriod = std::chrono::milliseconds(500);

const char* const kUsage =
    "usage: ndi-tone [--ndi-library PATH] --name NAME [--channels N] [--freq F1,F2,...] [--rate HZ] "
    "[--block SAMPLES] [--level DBFS] [--ppm P] [--pulse] [--video WxH] [--fps N/D] [--no-audio] "
    "[--seconds S] [--traffic FILE]\n";
const char* const kHelp =
    "Publishes the sender NAME playing a sine on each channel, and test pictures with --video.\n"
    "  --traffic FILE  write what the sender has sent as JSON to FILE, every 0.5 s and at exit:\n"
    "                  connections accepted, bytes by kind, and bytes by kind to receivers that\n"
    "                  asked for audio only (the built-in runtime only)\n";

// Filled by parse(), which checks the ranges; the code after it relies on them without testing
// again.
struct Settings {
    std::string name;
    int channels = 2;
    // Exactly one entry per channel once parse() has succeeded.
    std::vector<double> freqs;
    int rate = 48000;
    int block = 512;
    double levelDb = -20.0;
    double ppm = 0.0;
    bool pulse = false;
    bool audio = true;
    int width = 0;  // 0: no video
    int height = 0;
    // 30000 / 1001 is about 29.97 pictures a second; keeping it as a fraction keeps the pace
    // exact.
    int fpsN = 30000;
    int fpsD = 1001;
    double seconds = 0.0;  // 0: until stopped
    std::string trafficFile;  // empty: none written
};

// Returns the exit code so that main() can report and leave in one statement.
int usage(const std::string& error)
{
    std::fprintf(stderr, "ndi-tone: %s\n%s", error.c_str(), kUsage);
    return kUsageExit;
}

// Empty string on success, else what was wrong.
std::string parse(int argc, char** argv, Settings& s)
{
    // The order of the checks below matters: --channels and --rate are settled before --freq,
    // which depends on both.
    ToolOptions options({{"--name", 1}, {"--channels", 1}, {"--freq", 1}, {"--rate", 1},
                         {"--block", 1}, {"--level", 1}, {"--ppm", 1}, {"--pulse", 0},
                         {"--video", 1}, {"--fps", 1}, {"--no-audio", 0}, {"--seconds", 1},
                         {"--traffic", 1}});
    std::string error;
    if (!options.parse(argc, argv, error))
        return error;
    if (!options.value("--name") || options.value("--name")->empty())
        return "--name is required";
    s.name = *options.value("--name");
    if (auto v = options.value("--channels")) {
        const auto n = parseInteger(*v, 1, kMaxChannels);
        if (!n)
            return "--channels must be 1 to " + std::to_string(kMaxChannels);
        s.channels = int(*n);
    }
    if (auto v = options.value("--rate")) {
        const auto n = parseInteger(*v, 8000, 768000);
        if (!n)
            return "--rate must be 8000 to 768000";
        s.rate = int(*n);
    }
    if (auto v = options.value("--block")) {
        const auto n = parseInteger(*v, 1, 1 << 16);
        if (!n)
            return "--block must be 1 to 65536";
        s.block = int(*n);
    }
    if (auto v = options.value("--freq")) {
        // The lower bound keeps 0 out of the list, which leaves 0 free to mark a channel without a
        // frequency. The upper one follows the rate: 24000 at 48000 Hz.
        const auto list = parseNumberList(*v, 1e-3, s.rate / 2.0);
        if (!list)
            return "--freq must be a comma-separated list of frequencies below half the rate";
        s.freqs = *list;
    }
    // Pads a short list with 0 for the loop to fill in. With 3 channels, --freq 440 becomes 440,
    // 2000, 3000. A longer list keeps its extra entries until the resize after the loop.
    s.freqs.resize(std::max<std::size_t>(s.freqs.size(), std::size_t(s.channels)), 0.0);
    for (int c = 0; c < s.channels; ++c) {
        if (s.freqs[c] == 0.0)
            s.freqs[c] = 1000.0 * (c + 1);
        // Defaults rise by 1000 Hz a channel, so many channels can reach the limit: at 48000 Hz
        // channel 24 would get 24000 and is refused.
        if (s.freqs[c] >= s.rate / 2.0)
            return "channel " + std::to_string(c + 1) + "'s default frequency is not below half the rate; give --freq";
    }
    s.freqs.resize(std::size_t(s.channels));
    if (auto v = options.value("--level")) {
        const auto n = parseNumber(*v, -200.0, 0.0);
        if (!n)
            return "--level must be -200 to 0 dBFS";
        s.levelDb = *n;
    }
    if (auto v = options.value("--ppm")) {
        const auto n = parseNumber(*v, -10000.0, 10000.0);
        if (!n)
            return "--ppm must be -10000 to 10000";
        s.ppm = *n;
    }
    s.pulse = options.has("--pulse");
    s.audio = !options.has("--no-audio");
    if (auto v = options.value("--video")) {
        const auto size = parseSize(*v, 16384);
        // The width must be even because UYVY stores two pixels together, sharing their colour
        // samples.
        if (!size || !TestPicture::fits(size->first, size->second))
            return "--video must be WxH with an even width of at least 16 and room for the frame "
                   "number (e.g. 640x360)";
        s.width = size->first;
        s.height = size->second;
    }
    if (auto v = options.value("--fps")) {
        const auto ratio = parseRatio(*v);
        // parseRatio gives positive parts only, so the division is sound; it is done in double so
        // that 30000/1001 is not cut to 29.
        if (!ratio || double(ratio->first) / ratio->second > 1000.0)
            return "--fps must be N/D, at most 1000 frames per second";
        s.fpsN = ratio->first;
        s.fpsD = ratio->second;
    }
    if (auto v = options.value("--seconds")) {
        const auto n = parseNumber(*v, 1e-3, 1e9);
        if (!n)
            return "--seconds must be positive";
        s.seconds = *n;
    }
    if (auto v = options.value("--traffic")) {
        if (v->empty())
            return "--traffic needs the name of a file";
        s.trafficFile = *v;
    }
    return {};
}

// Writes the sender's traffic to a file every kTrafficPeriod on a thread of its own, so that the
// sending loop keeps its timing, and once more when stopped. Readers only ever see a whole file:
// each one is written beside it and renamed over it.
class TrafficFile {
public:
    // The sender is borrowed and must outlive this object, since the destructor asks it for the
    // counters one last time.
    TrafficFile(NDIlib_send_instance_t sender, std::string path)
        : sender_(sender), path_(std::move(path)), thread_([this] { run(); })
    {
    }
    ~TrafficFile()
    {
        {
            // Set under the mutex so that run() cannot miss it between testing stop_ and going to
            // sleep; otherwise the join could wait out a whole period.
            std::lock_guard<std::mutex> lock(mutex_);
            stop_ = true;
        }
        wake_.notify_all();
        thread_.join();
        // Runs on the destroying thread after the join, so two writes cannot overlap on the
        // temporary file or on failed_.
        write();
    }

private:
    void run()
    {
        std::unique_lock<std::mutex> lock(mutex_);
        // Waiting releases the lock, but write() runs with it held, so the destructor waits for a
        // write in progress. The wait gives false when the period ran out and true on stop, so the
        // first file comes about 500 ms after the start.
        while (!wake_.wait_for(lock, kTrafficPeriod, [this] { return stop_; }))
            write();
    }

    void write()
    {
        VLTRN_send_traffic_t t;
        // Without counters nothing is written, and a file from an earlier round stays as it was.
        if (!VLTRN_send_get_traffic(sender_, &t))
            return;
        const nlohmann::ordered_json json = {
            {"connections_accepted", t.connections_accepted},
            {"bytes", {{"audio", t.audio_bytes}, {"video", t.video_bytes}, {"metadata", t.metadata_bytes}}},
            {"audio_only_bytes",
             {{"audio", t.audio_only_audio_bytes},
              {"video", t.audio_only_video_bytes},
              {"metadata", t.audio_only_metadata_bytes}}},
        };
        const std::string temporary = path_ + ".tmp";
        bool written = false;
        {
            std::ofstream out(temporary, std::ios::trunc);
            out << json.dump() << '\n';
            // Closed before the state is tested, so that an error in flushing the last bytes
            // counts as a failed write too.
            out.close();
            written = bool(out);
        }
        if (!written || std::rename(temporary.c_str(), path_.c_str()) != 0) {
            // Drops the partial file and leaves the one already in place alone. The next period
            // tries again; only the message is held back.
            std::remove(temporary.c_str());
            if (!failed_)
                std::fprintf(stderr, "ndi-tone: cannot write the traffic file %s\n", path_.c_str());
            failed_ = true;
        }
    }

    NDIlib_send_instance_t sender_;
    std::string path_;
    bool failed_ = false;  // said once
    std::mutex mutex_;
    std::condition_variable wake_;
    bool stop_ = false;
    std::thread thread_;  // last: starts once the rest is made
};

Clock::time_point after(Clock::time_point t0, double seconds)
{
    return t0 + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
}

// Sleeps until `when` or a stop signal; true when the time was reached.
bool sleepUntil(Clock::time_point when)
{
    // The signal is tested before the time, so once a stop is requested this gives false even for
    // a time already past.
    while (!StopSignal::requested()) {
        const auto now = Clock::now();
        if (now >= when)
            return true;
        std::this_thread::sleep_until(std::min(when, now + kSleepSlice));
    }
    return false;
}

// Sends the generator's next block; main() asks for the next due time again afterwards.
void sendAudio(NDIlib_send_instance_t sender, ToneGenerator& tone)
{
    const std::vector<float>& samples = tone.next();
    NDIlib_audio_frame_v2_t frame;
    frame.sample_rate = tone.rate();
    frame.no_channels = tone.channels();
    frame.no_samples = tone.block();
    frame.p_data = const_cast<float*>(samples.data());
    // Channels lie one after another, each a full block long: 512 samples make a stride of 2048
    // bytes.
    frame.channel_stride_in_bytes = tone.block() * int(sizeof(float));
    NDIlib_send_send_audio_v2(sender, &frame);
}

// Draws into the caller's buffer, which is reused from picture to picture and must hold 2 * width
// * height bytes: 460800 for 640x360.
void sendPicture(NDIlib_send_instance_t sender, const Settings& s, std::vector<uint8_t>& picture,
                 uint32_t number)
{
    TestPicture::draw(picture.data(), s.width, s.height, 2 * s.width, number);
    NDIlib_video_frame_v2_t frame;
    frame.xres = s.width;
    frame.yres = s.height;
    frame.FourCC = NDIlib_FourCC_video_type_UYVY;
    frame.frame_rate_N = s.fpsN;
    frame.frame_rate_D = s.fpsD;
    frame.picture_aspect_ratio = float(s.width) / float(s.height);
    frame.frame_format_type = NDIlib_frame_format_type_progressive;
    frame.p_data = picture.data();
    frame.line_stride_in_bytes = 2 * s.width;
    // This is the synchronous send, so the buffer may be drawn over again once it returns.
    NDIlib_send_send_video_v2(sender, &frame);
}

}  // namespace

int main(int argc, char** argv)
{
    // Looked for before the library is loaded and the options are parsed, so help needs neither an
    // NDI library nor --name.
    for (int i = 1; i < argc; ++i)
        if (std::string(argv[i]) == "--help") {
            std::printf("%s%s", kUsage, kHelp);
            return 0;
        }
    if (const auto exit = ToolLibrary::load("ndi-tone", argc, argv, kUsageExit, false))
        return *exit;
    Settings settings;
    if (const std::string error = parse(argc, argv, settings); !error.empty())
        return usage(error);
    StopSignal::install();

    if (!NDIlib_initialize()) {
        std::fprintf(stderr, "ndi-tone: the NDI runtime did not start\n");
        return 1;
    }
    NDIlib_send_create_t create;
    create.p_ndi_name = settings.name.c_str();
    // The tool paces itself from its own clock.
    create.clock_audio = false;
    create.clock_video = false;
    NDIlib_send_instance_t sender = NDIlib_send_create_v2(&create);
    if (sender == nullptr) {
        std::fprintf(stderr, "ndi-tone: could not create the sender \"%s\"\n", settings.name.c_str());
        NDIlib_destroy();
        return 1;
    }
    // The library's full name can differ from --name, and the full one is what ndi-probe compares
    // --source with.
    const NDIlib_source_t* source = NDIlib_send_get_source_name(sender);
    std::fprintf(stderr, "ndi-tone: sending as \"%s\"\n",
                 source != nullptr && source->p_ndi_name != nullptr ? source->p_ndi_name
                                                                    : settings.name.c_str());

    {
        // Declared inside this block so that it is destroyed, with its last write, before
        // NDIlib_send_destroy below.
        std::unique_ptr<TrafficFile> traffic;
        if (!settings.trafficFile.empty()) {
            if (VLTRN_send_traffic_available())
                traffic = std::make_unique<TrafficFile>(sender, settings.trafficFile);
            else
                std::fprintf(stderr, "ndi-tone: this NDI library does not count what a sender "
                                     "sends: no traffic file is written\n");
        }
        const Clock::time_point t0 = Clock::now();
        // max() stands for no end, so without --seconds only a stop signal ends the loop.
        const Clock::time_point end =
            settings.seconds > 0.0 ? after(t0, settings.seconds) : Clock::time_point::max();
        ToneGenerator::Settings toneSettings;
        toneSettings.freqs = settings.freqs;
        toneSettings.rate = settings.rate;
        toneSettings.block = settings.block;
        // Decibels to a linear factor: -20 dBFS gives 0.1 and 0 dBFS gives 1.
        toneSettings.amplitude = std::pow(10.0, settings.levelDb / 20.0);
        toneSettings.ppm = settings.ppm;
        toneSettings.pulse = settings.pulse;
        ToneGenerator tone(toneSettings,
                           std::chrono::duration_cast<std::chrono::nanoseconds>(t0.time_since_epoch()).count());
        const bool video = settings.width > 0;
        // Two bytes a pixel for UYVY; stays empty without --video, when sendPicture is not called.
        std::vector<uint8_t> picture(video ? std::size_t(2 * settings.width) * std::size_t(settings.height) : 0);
        int64_t pictures = 0;
        // Audio and pictures share this thread, each sent when it falls due.
        while (!StopSignal::requested()) {
            const Clock::time_point audioDue =
                settings.audio ? after(t0, tone.nextDueSeconds()) : Clock::time_point::max();
            // Taken from the picture count rather than by adding up intervals: at 30000/1001,
            // picture 30000 is due at exactly 1001 s.
            const Clock::time_point videoDue =
                video ? after(t0, double(pictures) * settings.fpsD / settings.fpsN) : Clock::time_point::max();
            const Clock::time_point next = std::min(audioDue, videoDue);
            // With --no-audio and no --video both due times are max(), so this branch keeps an
            // idle sender up until the end or a stop signal.
            if (next >= end) {
                sleepUntil(end);
                break;
            }
            // Returns at once for a time already past, so after a delay the overdue blocks and
            // pictures go out back to back until the loop has caught up.
            if (!sleepUntil(next))
                break;
            // On a tie audio goes first; the picture is still due and follows on the next turn.
            if (audioDue <= videoDue)
                sendAudio(sender, tone);
            else
                sendPicture(sender, settings, picture, uint32_t(pictures++));
        }
    }

    // The sender goes before the runtime it was created in.
    NDIlib_send_destroy(sender);
    NDIlib_destroy();
    return 0;
}
