// The engine on a real output device: a private JACK server with its dummy driver clocks the
// default ALSA device, and what the device plays is recorded from JACK and measured.
#include "controller/RoutingEngine.h"
#include "support/ChannelRoute.h"
#include "transport/DeviceClock.h"
#include "transport/ResilientClock.h"
#include "support/RuntimeDir.h"
#include "support/TestProcess.h"

#include "support/CapturedLog.h"
#include "support/Eventually.h"
#include "support/SenderReceiver.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <QString>
#include <QtGlobal>

#include <dlfcn.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>
#include <thread>

extern char** environ;

using namespace std::chrono_literals;

namespace {

// ---- programs of the system ----------------------------------------------------------------

struct CommandResult {
    int code = -1;  // exit code, 128 + signal, or -1 when it could not start
    std::string output;  // standard output and error together
};

// Runs a program found on PATH with the test's environment; ends it when it overruns the
// time-out, so a hung JACK tool fails the test instead of stalling it.
CommandResult runCommand(const std::vector<std::string>& args, std::chrono::milliseconds timeout)
{
    CommandResult result;
    std::vector<std::string> argv = args;
    std::vector<char*> raw;
    for (auto& a : argv)
        raw.push_back(a.data());
    raw.push_back(nullptr);
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) {
        result.output = "pipe failed";
        return result;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, fds[1], STDERR_FILENO);
    pid_t pid = -1;
    const int rc = posix_spawnp(&pid, raw[0], &actions, nullptr, raw.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    close(fds[1]);
    if (rc != 0) {
        close(fds[0]);
        result.output = "cannot start " + args[0] + ": " + std::strerror(rc);
        return result;
    }
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    bool killed = false;
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left <= 0ms) {
            kill(pid, SIGKILL);
            killed = true;
            break;
        }
        pollfd p {fds[0], POLLIN, 0};
        if (poll(&p, 1, int(std::min<long long>(left.count(), 100))) <= 0)
            continue;
        char buffer[4096];
        const ssize_t n = read(fds[0], buffer, sizeof buffer);
        if (n <= 0)
            break;
        result.output.append(buffer, size_t(n));
    }
    close(fds[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    if (killed)
        result.output += "\n(" + args[0] + " ran over its time-out and was killed)";
    result.code = WIFEXITED(status) ? WEXITSTATUS(status) : WIFSIGNALED(status) ? 128 + WTERMSIG(status) : -1;
    return result;
}

std::string readFile(const std::string& path)
{
    std::ifstream file(path);
    std::ostringstream text;
    text << file.rdbuf();
    return text.str();
}

// Sets one environment variable while it lives, then puts back what was there.
class ScopedEnv {
public:
    ScopedEnv(const char* name, const std::string& value) : name_(name)
    {
        if (const char* old = std::getenv(name)) {
            had_ = true;
            previous_ = old;
        }
        setenv(name, value.c_str(), 1);
    }
    ~ScopedEnv()
    {
        if (had_)
            setenv(name_, previous_.c_str(), 1);
        else
            unsetenv(name_);
    }
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

private:
    const char* name_;
    bool had_ = false;
    std::string previous_;
};

// A JACK server of this test alone on the dummy driver (48 kHz, 512-sample periods), and an ALSA
// configuration, read through XDG_CONFIG_HOME, whose default device plays into it. The server
// has a name of its own so that parallel runs do not share one; every JACK client started from
// here, the engine's ALSA device included, finds it through JACK_DEFAULT_SERVER. It can be
// killed under its clients and started again with the same name.
class JackServer {
public:
    explicit JackServer(const std::string& folder)
        : plugin_(keepJackPluginLoaded()),
          name_("veltrane-test-" + std::to_string(getpid())),
          server_("JACK_DEFAULT_SERVER", name_),
          config_("XDG_CONFIG_HOME", folder + "/config"),
          log_(folder + "/jackd.log")
    {
        std::filesystem::create_directories(folder + "/config/alsa");
        std::ofstream(folder + "/config/alsa/asoundrc")
            << "pcm.!default { type plug slave.pcm \"jackpcm\" }\n"
               "pcm.jackpcm { type jack\n"
               "  playback_ports { 0 system:playback_1 1 system:playback_2 }\n"
               "  capture_ports { 0 system:capture_1 1 system:capture_2 } }\n";
        start();
    }
    ~JackServer() { end(SIGTERM); }
    JackServer(const JackServer&) = delete;
    JackServer& operator=(const JackServer&) = delete;

    // Empty when the server runs; else why it does not, with its log.
    const std::string& failure() const { return failure_; }
    // As a crash would: no goodbye to its clients.
    void kill() { end(SIGKILL); }
    // Empty when it runs again, else why not.
    const std::string& restart()
    {
        end(SIGTERM);
        failure_.clear();
        start();
        return failure_;
    }

private:
    void start()
    {
        std::vector<std::string> args {"jackd", "-n", name_, "--no-realtime", "-d", "dummy", "-r", "48000", "-p", "512"};
        std::vector<char*> raw;
        for (auto& a : args)
            raw.push_back(a.data());
        raw.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, log_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
        const int rc = posix_spawnp(&pid_, "jackd", &actions, nullptr, raw.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        if (rc != 0) {
            pid_ = -1;
            failure_ = std::string("cannot start jackd (") + std::strerror(rc) +
                       "); it comes with the packages jackd2 libasound2-plugins jack-capture";
            return;
        }
        const CommandResult ready = runCommand({"jack_wait", "-w", "-t", "10"}, 15s);
        int status = 0;
        if (waitpid(pid_, &status, WNOHANG) == pid_) {
            pid_ = -1;
            failure_ = "jackd ended at start-up:\n" + readFile(log_);
        } else if (ready.code != 0) {
            failure_ = "jackd did not become ready (jack_wait: " + ready.output + "):\n" + readFile(log_);
        }
    }
    void end(int signal)
    {
        if (pid_ <= 0)
            return;
        ::kill(pid_, signal);
        const auto deadline = std::chrono::steady_clock::now() + 5s;
        int status = 0;
        while (waitpid(pid_, &status, WNOHANG) != pid_) {
            if (std::chrono::steady_clock::now() > deadline) {
                ::kill(pid_, SIGKILL);
                waitpid(pid_, &status, 0);
                break;
            }
            std::this_thread::sleep_for(5ms);
        }
        pid_ = -1;
    }

    // ALSA unloads its jack plugin, and libjack with it, when the device closes; what they keep in
    // their own statics then looks leaked to LeakSanitizer at exit. The test keeps them loaded.
    static void* keepJackPluginLoaded()
    {
#ifdef ALSA_JACK_PLUGIN
        return dlopen(ALSA_JACK_PLUGIN, RTLD_NOW | RTLD_NODELETE);
#else
        return nullptr;
#endif
    }

    void* plugin_;
    std::string name_;
    ScopedEnv server_;
    ScopedEnv config_;
    std::string log_;
    pid_t pid_ = -1;
    std::string failure_;
};

// ---- the engine's surroundings --------------------------------------------------------------

class RecordingListener : public RoutingEngine::Listener {
public:
    // Clock thread: applying the start-up restore reports here.
    void sendersInForce() override
    {
        std::lock_guard<std::mutex> lock(mutex);
        initializedOn = std::this_thread::get_id();
        ++initialized;
    }

    std::mutex mutex;
    std::atomic<int> initialized {0};
    std::thread::id initializedOn;  // guarded by mutex
};

// A second callback on the engine's device, after the engine's own: it notes when and on which
// thread each block comes and writes silence, which the device manager adds to the engine's
// output, so the mix stays as the engine made it.
class BlockCounter : public juce::AudioIODeviceCallback {
public:
    // Device thread.
    void audioDeviceIOCallbackWithContext(const float* const*, int, float* const* outputs, int numOutputs,
                                          int numSamples, const juce::AudioIODeviceCallbackContext&) override
    {
        for (int c = 0; c < numOutputs; ++c)
            if (outputs[c])
                std::fill(outputs[c], outputs[c] + numSamples, 0.0f);
        const size_t n = count_.load(std::memory_order_relaxed);
        if (n == 0)
            thread_ = std::this_thread::get_id();
        if (n < times_.size())
            times_[n] = std::chrono::steady_clock::now();
        samples_.store(numSamples, std::memory_order_relaxed);
        count_.store(n + 1, std::memory_order_release);
    }
    void audioDeviceAboutToStart(juce::AudioIODevice*) override {}
    void audioDeviceStopped() override {}

    // Any thread.
    size_t count() const { return count_.load(std::memory_order_acquire); }
    int samplesPerBlock() const { return samples_.load(std::memory_order_relaxed); }
    // Valid once count() > 0.
    std::thread::id thread() const { return thread_; }
    // Block times [from, to), to <= count(): written once each, before count() covers them.
    std::vector<std::chrono::steady_clock::time_point> times(size_t from, size_t to) const
    {
        to = std::min(to, times_.size());
        return {times_.begin() + long(std::min(from, to)), times_.begin() + long(to)};
    }

private:
    std::atomic<size_t> count_ {0};
    std::atomic<int> samples_ {0};
    std::thread::id thread_;
    std::array<std::chrono::steady_clock::time_point, 16384> times_ {};
};

// ---- what the device played -----------------------------------------------------------------

struct Recording {
    double rate = 0;
    std::vector<std::vector<float>> channels;
};

uint32_t le32(const unsigned char* p) { return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24; }
uint16_t le16(const unsigned char* p) { return uint16_t(p[0] | p[1] << 8); }

// jack_capture's default take: a WAV of 32-bit float samples. Anything else is an error text.
std::optional<Recording> readWav(const std::string& path, std::string& error)
{
    const std::string bytes = readFile(path);
    const auto* data = reinterpret_cast<const unsigned char*>(bytes.data());
    if (bytes.size() < 12 || bytes.compare(0, 4, "RIFF") != 0 || bytes.compare(8, 4, "WAVE") != 0) {
        error = "not a WAV file (" + std::to_string(bytes.size()) + " bytes)";
        return std::nullopt;
    }
    Recording take;
    int channels = 0;
    bool isFloat = false;
    int bits = 0;
    for (size_t at = 12; at + 8 <= bytes.size();) {
        const std::string id = bytes.substr(at, 4);
        const size_t size = le32(data + at + 4);
        const size_t body = at + 8;
        if (body + size > bytes.size() && id != "data") {
            error = "chunk " + id + " runs past the end";
            return std::nullopt;
        }
        if (id == "fmt " && size >= 16) {
            uint16_t tag = le16(data + body);
            channels = le16(data + body + 2);
            take.rate = le32(data + body + 4);
            bits = le16(data + body + 14);
            if (tag == 0xFFFE && size >= 26)
                tag = le16(data + body + 24);  // the extensible form's sub-format
            isFloat = tag == 3;
        } else if (id == "data") {
            if (!isFloat || bits != 32 || channels <= 0) {
                error = "samples are not 32-bit float";
                return std::nullopt;
            }
            const size_t frames = std::min(size, bytes.size() - body) / (4 * size_t(channels));
            take.channels.assign(size_t(channels), std::vector<float>(frames));
            for (size_t f = 0; f < frames; ++f)
                for (int c = 0; c < channels; ++c)
                    std::memcpy(&take.channels[size_t(c)][f], data + body + 4 * (f * size_t(channels) + size_t(c)), 4);
            return take;
        }
        at = body + size + (size & 1);
    }
    error = "no data chunk";
    return std::nullopt;
}

struct Measure {
    double freqHz = 0;       // from the rising zero crossings; 0 without two of them
    double rmsDbfs = -200;
    float peak = 0;
    size_t longestHole = 0;  // longest run of digital silence: a dropped or unfilled block
    int jumps = 0;           // periods off the mean by over a quarter sample: a jump in phase
};

Measure measure(const std::vector<float>& x, double rate)
{
    Measure m;
    double energy = 0;
    size_t hole = 0;
    std::vector<double> crossings;
    for (size_t i = 0; i < x.size(); ++i) {
        const float v = x[i];
        m.peak = std::max(m.peak, std::fabs(v));
        energy += double(v) * v;
        hole = std::fabs(v) < 1e-6f ? hole + 1 : 0;
        m.longestHole = std::max(m.longestHole, hole);
        if (i > 0 && x[i - 1] < 0 && v >= 0) {
            crossings.push_back(double(i - 1) + double(-x[i - 1]) / double(v - x[i - 1]));
        }
    }
    if (!x.empty() && energy > 0)
        m.rmsDbfs = 10 * std::log10(energy / double(x.size()));
    if (crossings.size() < 2)
        return m;
    const double period = (crossings.back() - crossings.front()) / double(crossings.size() - 1);
    m.freqHz = rate / period;
    for (size_t i = 1; i < crossings.size(); ++i)
        m.jumps += std::fabs(crossings[i] - crossings[i - 1] - period) > 0.25;
    return m;
}

std::string describe(const Measure& m)
{
    char text[200];
    std::snprintf(text, sizeof text, "%.2f Hz, %.1f dBFS rms, peak %.4f, longest silence %zu samples, %d phase jumps",
                  m.freqHz, m.rmsDbfs, double(m.peak), m.longestHole, m.jumps);
    return text;
}

// ndi-tone's level is -20 dBFS peak: a sine's rms is 3 dB under it.
constexpr double kToneRmsDbfs = -23.0;

// One output as heard: a tone of that frequency (continuous, at the tone's level), or silence.
void expectTone(const Measure& m, double freqHz)
{
    EXPECT_NEAR(m.freqHz, freqHz, 1.0) << describe(m);
    EXPECT_NEAR(m.rmsDbfs, kToneRmsDbfs, 1.0) << describe(m);
    EXPECT_LT(m.longestHole, 8u) << describe(m);
    EXPECT_EQ(m.jumps, 0) << describe(m);
}

void expectSilence(const Measure& m) { EXPECT_LT(m.peak, 1e-6f) << describe(m); }

// The device's two outputs as recorded: the tone of each frequency, or silence where it is 0.
void expectHeard(const std::vector<Measure>& heard, const std::vector<double>& expectedHz)
{
    ASSERT_EQ(heard.size(), expectedHz.size());
    for (size_t output = 0; output < heard.size(); ++output) {
        SCOPED_TRACE("output " + std::to_string(output));
        if (expectedHz[output] > 0)
            expectTone(heard[output], expectedHz[output]);
        else
            expectSilence(heard[output]);
    }
}

// ---- what an engine sender sends ------------------------------------------------------------

// Reads every audio frame one engine sender sends, on a thread of its own, and notes when it came
// and whether it carried sound on its first channel.
class StreamTap : public SenderReceiver {
public:
    struct Frame {
        std::chrono::steady_clock::time_point arrival;
        std::chrono::nanoseconds length;
        bool sounding;
    };

    explicit StreamTap(NDIlib_send_instance_t sender) : SenderReceiver(sender)
    {
        reader_ = std::thread([this] { read(); });
    }
    ~StreamTap() { stop(); }

    void stop()
    {
        done_ = true;
        if (reader_.joinable())
            reader_.join();
    }
    std::vector<Frame> frames()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return frames_;
    }
    bool soundingSince(std::chrono::steady_clock::time_point since)
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return std::any_of(frames_.begin(), frames_.end(), [&](const Frame& f) { return f.arrival > since && f.sounding; });
    }

private:
    void read()
    {
        while (!done_) {
            NDIlib_audio_frame_v3_t audio;
            if (NDIlib_recv_capture_v3(receiver_, nullptr, &audio, nullptr, 20) != NDIlib_frame_type_audio)
                continue;
            Frame frame {std::chrono::steady_clock::now(),
                         std::chrono::nanoseconds(int64_t(audio.no_samples) * 1000000000 / std::max(audio.sample_rate, 1)),
                         false};
            const auto* first = reinterpret_cast<const float*>(audio.p_data);
            for (int i = 0; audio.no_channels > 0 && i < audio.no_samples && !frame.sounding; ++i)
                frame.sounding = std::fabs(first[i]) > 1e-6f;
            NDIlib_recv_free_audio_v3(receiver_, &audio);
            std::lock_guard<std::mutex> lock(mutex_);
            frames_.push_back(frame);
        }
    }

    std::atomic<bool> done_ {false};
    std::mutex mutex_;
    std::vector<Frame> frames_;
    std::thread reader_;
};

// The longest silence a listener would hear who plays each frame the moment it comes, or as soon
// as the one before it has played: the time the stream fell behind, frames without sound
// included, between from and to; and when the sound came back after it.
struct Silence {
    double ms = 0;
    std::chrono::steady_clock::time_point endedAt {};
};

Silence longestSilence(const std::vector<StreamTap::Frame>& frames, std::chrono::steady_clock::time_point from,
                       std::chrono::steady_clock::time_point to)
{
    Silence longest;
    std::optional<std::chrono::steady_clock::time_point> heardUntil;
    for (const StreamTap::Frame& f : frames) {
        if (f.arrival < from || f.arrival > to || !f.sounding)
            continue;
        if (heardUntil && f.arrival > *heardUntil) {
            const double ms = std::chrono::duration<double, std::milli>(f.arrival - *heardUntil).count();
            if (ms > longest.ms)
                longest = {ms, f.arrival};
        }
        heardUntil = std::max(heardUntil.value_or(f.arrival), f.arrival) + f.length;
    }
    return longest;
}

// ---- the fixture ----------------------------------------------------------------------------

class OutputDevice : public ::testing::Test {
protected:
    OutputDevice() : jack(dir.path()) { tone = localSourceName("Tone"); }
    ~OutputDevice() override
    {
        detachCounter();
        engine.reset();  // before the server it plays into
    }
    void SetUp() override
    {
        if (!jack.failure().empty())
            FAIL() << "no JACK server for the output device: " << jack.failure();
    }

    std::string configPath() const { return dir.path() + "/data/Tolvex/Veltrane/sendersChannelMappings.vltrnc"; }
    void writeConfig(const std::string& text)
    {
        std::filesystem::create_directories(std::filesystem::path(configPath()).parent_path());
        std::ofstream(configPath()) << text;
    }
    // A mapping file with the one sender "Monitor", its channels routed from the tone's channels
    // (0-based; -1 unrouted).
    static std::string monitorFile(const std::vector<int>& toneChannels, const std::string& toneName)
    {
        std::string list;
        for (int channel : toneChannels)
            list += std::string(list.empty() ? "" : ", ") + "{\"sourceChannel\": " + std::to_string(channel + 1) +
                    ", \"sourceName\": \"" + (channel < 0 ? std::string() : toneName) + "\"}";
        return "{\"senderChannelMappings\": [{\"senderName\": \"Monitor\", \"senderChannelMappings\": [" + list +
               "]}], \"senderDelayMappings\": []}";
    }

    void startEngine()
    {
        engine = std::make_unique<RoutingEngine>(&listener);
        if (!engine->outputDeviceOpen())
            ADD_FAILURE() << "the default ALSA device did not open on the JACK server:\n" << log.all();
        withDeviceManager([&](juce::AudioDeviceManager& manager) { manager.addAudioCallback(&counter); });
    }
    // The engine's clock, on the sound card (it plays into the JACK server here) or, once that is
    // lost, the software clock.
    ResilientClock* engineClock() { return engine ? dynamic_cast<ResilientClock*>(engine->clock()) : nullptr; }
    // The device manager of the device the engine plays on, if it does.
    void withDeviceManager(const std::function<void(juce::AudioDeviceManager&)>& fn)
    {
        if (ResilientClock* clock = engineClock())
            clock->withDeviceManager(fn);
        else if (auto* device = engine ? dynamic_cast<DeviceClock*>(engine->clock()) : nullptr)
            fn(device->deviceManager());
    }
    void detachCounter()
    {
        withDeviceManager([&](juce::AudioDeviceManager& manager) { manager.removeAudioCallback(&counter); });
    }
    // A four-channel tone at 1, 2, 3 and 4 kHz, found by the engine's discovery.
    void startToneAndFindIt()
    {
        toneProcess = std::make_unique<TestProcess>("ndi-tone", std::vector<std::string> {"--name", "Tone", "--channels", "4"});
        engine->setUiReady();
        ASSERT_TRUE(eventually([&] { return channelsOf(tone) == 4; }, 15000ms)) << "the engine did not find the tone";
        // Discovery counts the channels from the start; the routing itself starts later.
        ASSERT_TRUE(eventually([&] { return engine->blocks().routing(); }, 5000ms));
    }
    void routeMonitor(int monitorChannel, int toneChannel) { route(kMonitorSender, monitorChannel, toneChannel); }
    void route(const std::string& sender, int senderChannel, int toneChannel)
    {
        engine->routing().connect(tone, toneChannel, sender, senderChannel);
    }
    // Loads a mapping file as the page does and waits until its batch has been applied.
    void loadMappingFile(const std::string& path)
    {
        const int before = listener.initialized.load();
        engine->session().restoreSavedChannelMappings(path);
        ASSERT_TRUE(eventually([&] { return listener.initialized.load() > before; }, 4000ms)) << path << " not applied";
    }
    // A source's channel count as the engine's routing state has it; -1 while not listed.
    int channelsOf(const std::string& name)
    {
        const auto snapshot = engine->state().snapshot();
        const auto it = snapshot->sources.find(name);
        return it == snapshot->sources.end() ? -1 : it->second.channels;
    }
    int monitorChannels()
    {
        std::lock_guard<std::mutex> lock(engine->blocks().queueMutex());
        const auto& senders = engine->blocks().ndiSendersData();
        const auto it = senders.find(kMonitorSender);
        return it == senders.end() ? -1 : int(it->second->channels.size());
    }

    // The JACK ports of the engine's ALSA device; the ALSA plug-in names its client after the
    // program, so it is found among the clients that are not the server's own.
    std::vector<std::string> devicePorts()
    {
        const CommandResult list = runCommand({"jack_lsp"}, 10s);
        std::vector<std::string> ports;
        std::istringstream lines(list.output);
        for (std::string line; std::getline(lines, line);)
            if (line.rfind("system:", 0) != 0 && line.find(":out_00") != std::string::npos)
                ports.push_back(line);
        std::sort(ports.begin(), ports.end());
        return ports;
    }
    // Records the device's two outputs for whole seconds; each output measured.
    std::vector<Measure> record(int seconds)
    {
        const std::vector<std::string> ports = devicePorts();
        EXPECT_EQ(ports.size(), 2u) << "the device's JACK ports:\n" << runCommand({"jack_lsp"}, 10s).output;
        if (ports.size() != 2)
            return {};
        const std::string path = dir.path() + "/take-" + std::to_string(++takes) + ".wav";
        const CommandResult capture = runCommand({"jack_capture", "--daemon", "-d", std::to_string(seconds), "-c", "2",
                                                  "--port", ports[0], "--port", ports[1], path},
                                                 std::chrono::seconds(seconds + 15));
        EXPECT_EQ(capture.code, 0) << capture.output;
        std::string error;
        const std::optional<Recording> take = readWav(path, error);
        EXPECT_TRUE(take) << path << ": " << error << "\n" << capture.output;
        if (!take)
            return {};
        EXPECT_EQ(take->rate, 48000);
        EXPECT_GE(take->channels[0].size(), size_t(seconds) * 48000 * 9 / 10);
        std::vector<Measure> outputs;
        for (const auto& channel : take->channels)
            outputs.push_back(measure(channel, take->rate));
        return outputs;
    }

    RuntimeDir dir;
    JackServer jack;
    CapturedLog log;
    RecordingListener listener;
    BlockCounter counter;
    std::unique_ptr<TestProcess> toneProcess;
    std::unique_ptr<RoutingEngine> engine;
    std::string tone;
    int takes = 0;
};

}  // namespace

TEST_F(OutputDevice, TheEngineOpensTheDefaultDeviceAndItsThreadDrivesTheBlocks)
{
    startEngine();
    EXPECT_EQ(log.count(QtCriticalMsg, "Cannot init audio"), 0) << log.all();
    EXPECT_EQ(log.count(QtInfoMsg, "Added audio callback: out dev"), 1) << log.all();
    ASSERT_TRUE(eventually([&] { return listener.initialized == 1; }, 3000ms)) << "the start-up restore was not applied";
    EXPECT_EQ(monitorChannels(), 2);

    // The device's own setup is the one reported.
    const std::string added = log.first(QtInfoMsg, "Added audio callback: out dev");
    std::printf("%s\n", added.c_str());
    EXPECT_NE(added.find("sample rate 48000"), std::string::npos) << added;
    EXPECT_NE(added.find("buffer size 512"), std::string::npos) << added;

    // "Monitor" plays on the device only: the finder sees the other senders, not it.
    const std::vector<std::string> names = networkNames();
    const auto named = [&](const std::string& part) {
        return std::count_if(names.begin(), names.end(), [&](const std::string& n) { return n.find(part) != std::string::npos; });
    };
    EXPECT_EQ(named("(VLTRN Sender 1"), 1);
    EXPECT_EQ(named("(Monitor"), 0);

    // The blocks come from the device's thread, and the engine's commands are applied on it; the
    // page's documents are built elsewhere.
    ASSERT_TRUE(eventually([&] { return counter.count() > 0; }, 2000ms));
    EXPECT_NE(counter.thread(), std::this_thread::get_id());
    const std::string saved = dir.path() + "/applied-on-the-device.vltrnc";
    engine->session().saveChannelMappings(saved);
    loadMappingFile(saved);
    {
        std::lock_guard<std::mutex> lock(listener.mutex);
        EXPECT_NE(listener.initializedOn, counter.thread());
        EXPECT_NE(listener.initializedOn, std::thread::id());
    }
    const size_t from = counter.count();
    std::this_thread::sleep_for(2s);
    const size_t to = counter.count();
    EXPECT_GT(to, from + 10) << "the device stopped calling back";
    std::vector<double> gaps;
    const auto times = counter.times(from, to);
    for (size_t i = 1; i < times.size(); ++i)
        gaps.push_back(std::chrono::duration<double, std::milli>(times[i] - times[i - 1]).count());
    std::sort(gaps.begin(), gaps.end());
    if (!gaps.empty()) {
        const double span = std::chrono::duration<double>(times.back() - times.front()).count();
        std::printf("device callbacks: %.3f a second over %.1f s, %d samples each; between callbacks %.3f ms p50, "
                    "%.3f ms p99, %.3f ms max\n",
                    double(gaps.size()) / span, span, counter.samplesPerBlock(), gaps[gaps.size() / 2],
                    gaps[std::min(gaps.size() - 1, gaps.size() * 99 / 100)], gaps.back());
    }
}

TEST_F(OutputDevice, TheMonitorPlaysTheToneChannelsRoutedToItAndSilenceWhereNothingIs)
{
    startEngine();
    ASSERT_TRUE(eventually([&] { return listener.initialized == 1; }, 3000ms));
    ASSERT_EQ(monitorChannels(), 2);
    startToneAndFindIt();

    // One route after another, each heard on top of the ones before it.
    const struct {
        const char* what;
        int monitorChannel;
        int toneChannel;
        std::vector<double> expectedHz;  // per device output; 0: silent
    } steps[] = {
        {"Monitor 0 <- tone 2, Monitor 1 unrouted", 0, 2, {3000, 0}},
        {"Monitor 0 <- tone 2, Monitor 1 <- tone 0", 1, 0, {3000, 1000}},
    };
    for (const auto& step : steps) {
        SCOPED_TRACE(step.what);
        routeMonitor(step.monitorChannel, step.toneChannel);
        std::this_thread::sleep_for(700ms);
        expectHeard(record(1), step.expectedHz);
    }
}

TEST_F(OutputDevice, AMonitorFromTheMappingFilePlaysItsFirstTwoChannelsAndLeavesAMissingOneSilent)
{
    struct Case {
        const char* what;
        std::vector<int> toneChannels;      // Monitor channel i <- tone channel (-1 unrouted)
        std::vector<double> expectedHz;     // per device output; 0: silent
    };
    const Case cases[] = {
        {"one channel: output 1 is not written", {0}, {1000, 0}},
        {"four channels: outputs play channels 0 and 1", {3, 1, 0, 2}, {4000, 2000}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        writeConfig(monitorFile(c.toneChannels, tone));
        startEngine();
        ASSERT_TRUE(eventually([&] { return listener.initialized >= 1; }, 4000ms));
        // Listed by the file, "Monitor" keeps the file's channels: start-up adds it only when missing.
        EXPECT_EQ(monitorChannels(), int(c.toneChannels.size()));
        if (!toneProcess)
            startToneAndFindIt();
        else
            engine->setUiReady();
        ASSERT_TRUE(eventually([&] { return channelsOf(tone) == 4; }, 15000ms));
        std::this_thread::sleep_for(700ms);
        expectHeard(record(1), c.expectedHz);
        detachCounter();
        engine.reset();
        std::lock_guard<std::mutex> lock(listener.mutex);
        listener.initialized = 0;
    }
}

TEST_F(OutputDevice, AListenPlaysTheChannelChosenOnBothOutputsInPlaceOfTheMixAndChangesNoRoute)
{
    startEngine();
    ASSERT_TRUE(eventually([&] { return listener.initialized == 1; }, 3000ms));
    startToneAndFindIt();
    ASSERT_TRUE(engine->routing().addSender("Desk", 2).applied());
    routeMonitor(0, 2);
    routeMonitor(1, 0);
    route("Desk", 1, 3);
    std::this_thread::sleep_for(700ms);
    const auto routes = [&] { return engine->state().snapshot()->senders; };
    const auto before = routes();
    using Kind = RoutingSnapshot::Listen::Kind;
    const struct {
        const char* what;
        RoutingSnapshot::Listen listen;  // Kind::None: taken off
        std::vector<double> expectedHz;  // per device output
    } steps[] = {
        {"a source channel no route takes", {Kind::SourceChannel, tone, 1}, {2000, 2000}},
        {"a sender channel", {Kind::SenderChannel, "Desk", 1}, {4000, 4000}},
        {"a source that is not there: silence, not the mix", {Kind::SourceChannel, "ELSEWHERE (Nothing)", 0}, {0, 0}},
        {"taken off: the mix again", {}, {3000, 1000}},
    };
    for (const auto& step : steps) {
        SCOPED_TRACE(step.what);
        const RoutingResult result = engine->routing().setListen(step.listen);
        ASSERT_TRUE(result.applied()) << result.reason;
        ASSERT_TRUE(engine->routing().awaitInForce(result, 2000ms).applied());
        EXPECT_EQ(engine->state().snapshot()->listen, step.listen);
        std::this_thread::sleep_for(700ms);
        expectHeard(record(1), step.expectedHz);
        EXPECT_EQ(routes(), before);
    }
}

// The device does not clear its buffers between blocks: an output the mix stops writing must
// not go on playing its last block.
TEST_F(OutputDevice, OutputsTheMonitorNoLongerFeedsFallSilent)
{
    struct Case {
        const char* what;
        std::string file;                // loaded while a two-channel Monitor plays on both outputs
        std::vector<double> expectedHz;  // per device output; 0: silent
    };
    startEngine();
    ASSERT_TRUE(eventually([&] { return listener.initialized == 1; }, 3000ms));
    startToneAndFindIt();
    const Case cases[] = {
        {"the Monitor shrinks to one channel", monitorFile({2}, tone), {3000, 0}},
        {"the Monitor is removed",
         R"js({"senderChannelMappings": [{"senderName": "Desk", "senderChannelMappings": [
             {"sourceChannel": 1, "sourceName": ""}]}], "senderDelayMappings": []})js",
         {0, 0}},
    };
    const std::string file = dir.path() + "/loaded.vltrnc";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::ofstream(file) << monitorFile({2, 0}, tone);
        loadMappingFile(file);
        ASSERT_EQ(monitorChannels(), 2);
        std::this_thread::sleep_for(700ms);
        expectHeard(record(1), {3000, 1000});

        std::ofstream(file) << c.file;
        loadMappingFile(file);
        std::this_thread::sleep_for(700ms);
        expectHeard(record(1), c.expectedHz);
    }
}

// A sound card that goes away mid-run (here the JACK server behind the default ALSA device is
// killed) must not stop the senders: the blocks move to the software clock at once, the routed
// tone plays on, commands are applied there, and the blocks return to the device when it is back.
TEST_F(OutputDevice, TheSendersPlayOnThroughTheLossAndReturnOfTheOutputDevice)
{
    startEngine();
    ASSERT_TRUE(eventually([&] { return listener.initialized == 1; }, 3000ms));
    ResilientClock* clock = engineClock();
    ASSERT_NE(clock, nullptr) << "the engine does not run on a clock that outlives its device";
    ASSERT_TRUE(clock->playsOnDevice());
    startToneAndFindIt();
    const std::string sender = "VLTRN Sender 1";
    route(sender, 0, 0);  // 1 kHz
    routeMonitor(0, 2);   // 3 kHz
    NDIlib_send_instance_t instance = nullptr;
    {
        std::lock_guard<std::mutex> lock(engine->blocks().queueMutex());
        instance = engine->blocks().ndiSendersData().at(sender)->sendInstance;
    }
    StreamTap tap(instance);
    ASSERT_TRUE(tap.connected);
    ASSERT_TRUE(eventually([&] { return tap.soundingSince({}); }, 5000ms)) << "the routed tone was never sent";
    std::this_thread::sleep_for(1000ms);

    // The device dies under the engine.
    const auto killed = std::chrono::steady_clock::now();
    jack.kill();
    ASSERT_TRUE(eventually([&] { return !clock->playsOnDevice(); }, 2000ms)) << "the blocks stayed on the dead device";
    // A command queued now is applied on the software clock: channel 1 takes the tone's 2 kHz.
    // The probe listens right after the move: the tone's synchroniser cuts what piled up
    // during the pause rather than play it off faster (1 % sharp for seconds, heard here as
    // 1010 Hz), so the pitch is the tone's own at once.
    route(sender, 1, 1);
    std::this_thread::sleep_for(300ms);
    TestProcess probe("ndi-probe", {"--source", localSourceName(sender), "--seconds", "2"});
    ASSERT_EQ(probe.wait(60s), 0) << probe.output();
    const nlohmann::json heard = nlohmann::json::parse(probe.output());
    for (const auto& [channel, hz] : {std::pair {0, 1000.0}, std::pair {1, 2000.0}}) {
        SCOPED_TRACE("channel " + std::to_string(channel) + " on the software clock");
        const nlohmann::json& c = heard["audio"]["channel"][channel];
        EXPECT_NEAR(c["freq_hz"].get<double>(), hz, hz * 0.001) << heard.dump();
        EXPECT_NEAR(c["rms_dbfs"].get<double>(), kToneRmsDbfs, 1.0) << heard.dump();
        EXPECT_EQ(c["glitches"], 0) << heard.dump();
    }

    // The server returns: the blocks go back to the device, which plays the Monitor again.
    const auto restarted = std::chrono::steady_clock::now();
    ASSERT_EQ(jack.restart(), "");
    ASSERT_TRUE(eventually([&] { return clock->playsOnDevice(); }, 8000ms)) << "the blocks did not return to the device";
    const auto returned = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(3000ms);
    const std::vector<Measure> played = record(1);
    ASSERT_EQ(played.size(), 2u);
    // Heard, whole and at its level; its pitch within a few hertz, not the 1 Hz of a steady
    // device, as the tone's receiver may still be settling after the moves on a busy machine.
    EXPECT_NEAR(played[0].freqHz, 3000, 5.0) << describe(played[0]);
    EXPECT_NEAR(played[0].rmsDbfs, kToneRmsDbfs, 1.0) << describe(played[0]);
    EXPECT_LT(played[0].longestHole, 8u) << describe(played[0]);
    std::this_thread::sleep_for(300ms);
    tap.stop();

    // Heard on the routed sender, measured from its frames: at most 100 ms of silence at each
    // move. A move takes some 35 ms (three block periods without a block, then well under a
    // millisecond): the rest is room for a busy machine.
    const std::vector<StreamTap::Frame> frames = tap.frames();
    const Silence atLoss = longestSilence(frames, killed - 500ms, killed + 1500ms);
    const Silence atReturn = longestSilence(frames, restarted, returned + 1000ms);
    const Silence before = longestSilence(frames, killed - 1000ms, killed);
    std::printf("silence heard: %.1f ms at the loss (sound again %.1f ms after the kill), %.1f ms at the return "
                "(back on the device %.2f s after the server), %.1f ms at most in the second before the loss\n",
                atLoss.ms, std::chrono::duration<double, std::milli>(atLoss.endedAt - killed).count(), atReturn.ms,
                std::chrono::duration<double>(returned - restarted).count(), before.ms);
    EXPECT_LE(atLoss.ms, 100.0);
    EXPECT_LE(atReturn.ms, 100.0);
}
