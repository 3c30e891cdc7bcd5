// The whole engine started and stopped as the application does: clock, senders, mapping file,
// discovery of real tones.
#include "controller/RoutingEngine.h"
#include "support/ChannelRoute.h"
#include "records/NDISenderData.h"
#include "support/RuntimeDir.h"
#include "support/SenderLevel.h"
#include "support/SenderReceiver.h"
#include "support/TestProcess.h"

#include "support/CapturedLog.h"
#include "support/Eventually.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <QString>
#include <QtGlobal>

#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>
#include <thread>

using namespace std::chrono_literals;
using nlohmann::json;

namespace {

// Records what the engine tells its listener, so that a test can ask for it later. The maps and
// vectors are guarded by mutex, and the accessors hand out copies or plain numbers, so a test
// compares them without holding the lock. The counts and lists run on for the whole life of the
// listener: a test with several engines has to compare against an earlier size or reset
// initialized.
class RecordingListener : public RoutingEngine::Listener {
public:
    // Counted rather than flagged, so a test can tell senders brought in once from senders brought
    // in twice.
    void sendersInForce() override
    {
        ++initialized;
    }
    // From here on, what the engine's routing state says of the sources and delays is recorded,
    // as a page would draw it: each source's channel count, each time one left, and each sender
    // delay other than 0 as it came in force.
    void watch(RoutingEngine& engine)
    {
        // Subscribing comes before the first look: a change between the two steps is then seen by
        // the callback, where the other order would lose it. Seeing the same snapshot twice does
        // no harm, as see() records differences. The callback keeps this and a reference to the
        // engine, and nothing here unsubscribes it, so the listener has to outlive the engine.
        engine.state().subscribe([this, &engine](uint64_t) { see(*engine.state().snapshot()); });
        see(*engine.state().snapshot());
    }
    void see(const RoutingSnapshot& snapshot)
    {
        std::lock_guard<std::mutex> lock(mutex);
        // The old map is compared with the new snapshot before it is replaced. With Tone at 4
        // channels and a snapshot without it, removals of Tone goes to 1; the next snapshot
        // without it adds nothing, since the map has forgotten it by then. A source that leaves
        // and returns between two snapshots is not counted.
        for (const auto& [name, channels] : sources)
            if (snapshot.sources.count(name) == 0)
                ++removals[name];
        // Rebuilt from nothing, so a source that left is unknown to channelsOf() instead of
        // keeping its last count.
        sources.clear();
        for (const auto& [name, source] : snapshot.sources)
            sources[name] = source.channels;
        for (const auto& [name, sender] : snapshot.senders) {
            // A sender met for the first time starts at 0 here, so one with no delay leaves no
            // record. Delays of 0, 100, 100, 0, 100 are recorded as 100 twice.
            int& known = delaysInForce[name];
            if (sender.delayMs != known && sender.delayMs != 0)
                delays.emplace_back(name, sender.delayMs);
            // Stored even when it is 0: otherwise a delay taken off and set to the same value
            // again would not count as a change.
            known = sender.delayMs;
        }
    }
    int removalsOf(const std::string& name)
    {
        std::lock_guard<std::mutex> lock(mutex);
        // Indexing adds a 0 for a name that was never removed, which is the right answer for it.
        return removals[name];
    }
    void noticeInUI(const std::string& message) override
    {
        std::lock_guard<std::mutex> lock(mutex);
        notices.push_back(message);
    }
    void saveResultInUI(const std::string& kind, const std::string&, bool ok, const std::string& reason) override
    {
        std::lock_guard<std::mutex> lock(mutex);
        // One line for each result, such as "save ok" or "saveAs failed: " and the reason. Tests
        // compare the whole line or its beginning, so the wording matters. The second argument is
        // not recorded.
        saves.push_back(kind + (ok ? " ok" : " failed: " + reason));
    }
    std::vector<std::string> noticesSoFar()
    {
        std::lock_guard<std::mutex> lock(mutex);
        return notices;
    }
    std::vector<std::string> savesSoFar()
    {
        std::lock_guard<std::mutex> lock(mutex);
        return saves;
    }
    int channelsOf(const std::string& name)
    {
        std::lock_guard<std::mutex> lock(mutex);
        const auto it = sources.find(name);
        // -100 stands for a source that is not in the latest snapshot. It cannot be mistaken for a
        // channel count a test waits for.
        return it == sources.end() ? -100 : it->second;
    }

    // Atomic and outside the mutex, so a test can poll it, and set it back to 0 between engines,
    // without locking.
    std::atomic<int> initialized {0};
    // Public because a test that walks sources itself has to hold it. It is not recursive: calling
    // an accessor while holding it would deadlock.
    std::mutex mutex;
    std::vector<std::pair<std::string, int>> delaysSeen()
    {
        std::lock_guard<std::mutex> lock(mutex);
        return delays;
    }

    // The channel count of each source in the latest snapshot.
    std::map<std::string, int> sources;
    std::map<std::string, int> removals;
    // The last delay seen for each sender, 0 included. It is what see() compares with, while
    // delays is the history that tests read.
    std::map<std::string, int> delaysInForce;
    std::vector<std::pair<std::string, int>> delays;
    std::vector<std::string> notices;
    std::vector<std::string> saves;
};

// The frequency a probe reports for a tone routed through the engine: the engine reads one
// block of 512 samples per clock tick and labels them 48000 Hz, whatever the tick rate.
double heardFrequency(double tone, const json& probed)
{
    // If the clock ticks 93.75 times a second, 48000 samples go out in a second and the tone is
    // heard as it is. At 100 ticks, 51200 samples carry one second of sound but are labelled 48000
    // a second, so 3000 Hz is heard as 3000 * 48000 / 51200 = 2812.5 Hz. Dividing by the measured
    // rate keeps the tests independent of how exact the software clock is.
    return tone * 48000.0 / (probed["audio"]["frames_per_s"].get<double>() * 512.0);
}

// A file that cannot be opened gives an empty string and no error. json::parse then throws on it,
// but a search for text merely finds nothing, so a check that some text is absent also passes on a
// missing file.
std::string readFile(const std::string& path)
{
    std::ifstream file(path);
    std::ostringstream text;
    text << file.rdbuf();
    return text.str();
}

// Listens from a process of its own, so what it reports has really crossed the network layer. It
// takes the sender's bare name and blocks for at least the listening time. A bad exit code fails
// the test without stopping it; output that is not JSON then throws.
json probe(const std::string& sender, int seconds = 2)
{
    TestProcess process("ndi-probe", {"--source", localSourceName(sender), "--seconds", std::to_string(seconds)});
    EXPECT_EQ(process.wait(60s), 0);
    return json::parse(process.output());
}

// Reads what one engine sender sends: whether each audio frame is silent.
class SilenceTap : public SenderReceiver {
public:
    using SenderReceiver::SenderReceiver;
    // Gives true or false for the next audio frame, and nothing if none came within the limit, so
    // that a sender that fell quiet can be told from one that stopped sending. The limit is looked
    // at between captures of up to 100 ms and can be overrun by that much.
    std::optional<bool> nextSilent(std::chrono::milliseconds limit = 3000ms)
    {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < deadline) {
            NDIlib_audio_frame_v3_t audio;
            // Null for video and metadata asks for audio alone. On another result, such as a
            // timeout, the frame was not filled, so there is nothing to read or to free.
            if (NDIlib_recv_capture_v3(receiver_, nullptr, &audio, nullptr, 100) != NDIlib_frame_type_audio)
                continue;
            // Silent means that each sample of each channel is exactly 0, with no threshold: one
            // faint sample makes the frame sound.
            bool silent = true;
            for (int c = 0; c < audio.no_channels; ++c) {
                // The channels lie one after another, a stride given in bytes apart, so the offset
                // is taken on a byte pointer before the cast. With 512 floats and no padding,
                // channel 1 starts 2048 bytes after channel 0.
                const float* channel = reinterpret_cast<const float*>(
                    reinterpret_cast<const uint8_t*>(audio.p_data) + size_t(c) * size_t(audio.channel_stride_in_bytes));
                for (int i = 0; i < audio.no_samples; ++i)
                    silent = silent && channel[i] == 0.0f;
            }
            // The samples belong to NDI until they are handed back here, so the result has to be
            // complete before this call.
            NDIlib_recv_free_audio_v3(receiver_, &audio);
            return silent;
        }
        return std::nullopt;
    }
};

// Each test gets a fresh folder, listener and log. Engines are locals of the test body, so they
// are gone before these members are, which the engine's pointer to the listener depends on.
class EngineStart : public ::testing::Test {
protected:
    EngineStart()
    {
        // The engine is not given this path. It has to be the one the engine works out for itself,
        // or the tests would write and read a file that it does not use.
        configPath = dir.path() + "/data/Tolvex/Veltrane/sendersChannelMappings.vltrnc";
    }
    // To be called before the engine is built, since the mapping file is read during construction.
    // The folders do not exist in a fresh directory, and the temporary stream is closed by the end
    // of the statement, so the text is on disk on return.
    void writeConfig(const std::string& text)
    {
        std::filesystem::create_directories(std::filesystem::path(configPath).parent_path());
        std::ofstream(configPath) << text;
    }
    RuntimeDir dir;
    RecordingListener listener;
    CapturedLog log;
    std::string configPath;
};

}  // namespace

TEST_F(EngineStart, AFirstStartMakesTheThreeDefaultSendersOnTheSoftwareClockAndWritesTheFile)
{
    const auto t0 = std::chrono::steady_clock::now();
    // On the heap so that the test can choose the moment of destruction, time it, and look at the
    // log and the network afterwards.
    auto engine = std::make_unique<RoutingEngine>(&listener);
    const auto built = std::chrono::steady_clock::now() - t0;
    std::printf("construction without a mapping file: %.0f ms\n",
                std::chrono::duration<double, std::milli>(built).count());

    // No sound card here: the software clock drives the engine.
    EXPECT_EQ(log.count(QtCriticalMsg, "Cannot init audio"), 1);
    EXPECT_FALSE(engine->outputDeviceOpen());
    const std::vector<std::string> expected {localSourceName("VLTRN Sender 1"),
                                             localSourceName("VLTRN Sender 2"),
                                             localSourceName("VLTRN Sender 3")};
    EXPECT_EQ(networkNames(), expected);
    // Read with no wait: the file has to be written by the time the constructor returns.
    const json file = json::parse(readFile(configPath));
    std::map<std::string, size_t> channels;
    for (const json& sender : file["senderChannelMappings"])
        channels[sender["senderName"]] = sender["senderChannelMappings"].size();
    // Compared as a map of name to channel count, so the order of the senders in the file does not
    // matter.
    EXPECT_EQ(channels, (std::map<std::string, size_t> {{"VLTRN Sender 1", 4}, {"VLTRN Sender 2", 2}, {"VLTRN Sender 3", 6}}));
    // The page learns the senders once, from the start itself.
    EXPECT_TRUE(eventually([&] { return listener.initialized == 1; }, 3000ms));
    // The names above show that the senders are announced; this shows that another process can
    // find one of them.
    EXPECT_EQ(probe("VLTRN Sender 2", 1)["appeared"], true);

    const auto t1 = std::chrono::steady_clock::now();
    engine.reset();
    std::printf("shutdown: %.0f ms\n",
                std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t1).count());
    EXPECT_EQ(log.count(QtInfoMsg, "NDI source finder stopped"), 1);
    EXPECT_TRUE(networkNames().empty());
}

TEST_F(EngineStart, AStartWithAFileRecreatesItsSendersRoutesVideoAndDelays)
{
    // In the file a source channel counts from 1, and 0 with an empty name is a channel with no
    // route. Desk has a gap on either side of its route, so a loader that dropped empty channels
    // would show. Monitor has no video key at all and a delay of 0.
    writeConfig(R"js({"senderChannelMappings": [
        {"senderName": "Desk", "videoSource": "HOST (Cam)", "senderChannelMappings": [
            {"sourceChannel": 0, "sourceName": ""}, {"sourceChannel": 2, "sourceName": "HOST (Tone)"},
            {"sourceChannel": 0, "sourceName": ""}]},
        {"senderName": "Monitor", "senderChannelMappings": [
            {"sourceChannel": 1, "sourceName": "HOST (Tone)"}, {"sourceChannel": 0, "sourceName": ""}]}],
      "senderDelayMappings": [{"senderName": "Desk", "delay": 100}, {"senderName": "Monitor", "delay": 0}]})js");
    const auto t0 = std::chrono::steady_clock::now();
    RoutingEngine engine(&listener);
    std::printf("construction with a mapping file: %.0f ms\n",
                std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
    listener.watch(engine);
    ASSERT_TRUE(eventually([&] { return listener.initialized == 1; }, 5000ms));
    // Kept to be compared after the pause. Together with the count of sendersInForce() it shows
    // whether the sender was made a second time.
    NDIlib_send_instance_t desk = nullptr;
    {
        // The clock's thread works on the same records, so they are read under the queue mutex.
        // The block ends before the sleep, because holding the lock through it would hold up the
        // very work the test waits to see.
        std::lock_guard<std::mutex> lock(engine.blocks().queueMutex());
        desk = engine.blocks().ndiSendersData().at("Desk")->sendInstance;
    }
    // Applied once: the senders are not torn down and made again by the first blocks.
    std::this_thread::sleep_for(1500ms);
    EXPECT_EQ(listener.initialized, 1);
    {
        std::lock_guard<std::mutex> lock(engine.blocks().queueMutex());
        const auto& senders = engine.blocks().ndiSendersData();
        ASSERT_EQ(senders.size(), 2u);
        ASSERT_EQ(senders.at("Desk")->channels.size(), 3u);
        EXPECT_EQ(routeOf(senders.at("Desk")->channels[1]).sourceName, "HOST (Tone)");
        // The file's 2 is the engine's 1: channels count from 0 in memory.
        EXPECT_EQ(routeOf(senders.at("Desk")->channels[1]).sourceChannel, 1);
        EXPECT_EQ(senders.at("Monitor")->channels.size(), 2u);
        EXPECT_EQ(engine.blocks().ndiSendersData().at("Desk")->videoSource, "HOST (Cam)");
        // One route from Desk and one from Monitor.
        EXPECT_EQ(engine.blocks().routesFrom("HOST (Tone)"), 2);
        EXPECT_EQ(engine.blocks().ndiSendersData().at("Desk")->sendInstance, desk);
    }
    EXPECT_EQ(networkNames(), std::vector<std::string> {localSourceName("Desk")});
    // The restored delay is in the routing state with its sender, before any page is ready, and
    // a page that comes sees it as it was.
    EXPECT_EQ(listener.delaysSeen(), (std::vector<std::pair<std::string, int>> {{"Desk", 100}}));
    engine.setUiReady();
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(listener.delaysSeen(), (std::vector<std::pair<std::string, int>> {{"Desk", 100}}));
    // Declared after the engine, so it is released before the engine is destroyed.
    std::lock_guard<std::mutex> lock(engine.blocks().queueMutex());
    EXPECT_DOUBLE_EQ(engine.blocks().ndiSendersData().at("Desk")->delayBuffer.delaySeconds.load(), 0.1);
}

namespace {

// What can stand at a mapping file's path and not be read as one. Root reads a file of mode 000,
// so these are the kinds no user can read either.
struct Unreadable {
    const char* what;
    std::function<void(const std::string& path)> make;
    const char* reason;  // in the line the log and the page get
};

const std::vector<Unreadable>& unreadables()
{
    // The folder has something inside, so a plain remove cannot clear it away. Both links exist as
    // links although opening them fails. Opening a pipe for reading waits for a writer, so a
    // reader that does not look at the kind of file first would hang here instead of failing.
    static const std::vector<Unreadable> cases {
        {"broken JSON", [](const std::string& p) { std::ofstream(p) << "{\"senderChannelMappings\": [ {\"senderName\": "; },
         "Cannot read channel mappings from"},
        {"a folder", [](const std::string& p) { std::filesystem::create_directories(p + "/inside"); }, "a folder"},
        {"a link to nothing", [](const std::string& p) { std::filesystem::create_symlink(p + ".gone", p); },
         "No such file"},
        {"a link to itself", [](const std::string& p) { std::filesystem::create_symlink(p, p); }, "symbolic links"},
        {"a pipe", [](const std::string& p) { ::mkfifo(p.c_str(), 0600); }, "not a regular file"},
    };
    return cases;
}

}  // namespace

TEST_F(EngineStart, AFileThatCannotBeReadIsKeptAsideSaidAndNeverWrittenOver)
{
    const std::filesystem::path folder = std::filesystem::path(configPath).parent_path();
    for (const Unreadable& c : unreadables()) {
        SCOPED_TRACE(c.what);
        // Emptied for each case, so that the one file kept aside further down can only come from
        // this case.
        std::filesystem::remove_all(folder);
        std::filesystem::create_directories(folder);
        c.make(configPath);
        // The listener is shared by the engines of the loop. Without the reset, the wait below
        // would be satisfied by the previous engine.
        listener.initialized = 0;
        {
            // Notices pile up over the cases, so the test asks for exactly one more than before.
            // The engine lives in this block so that its closing save is done before the folder is
            // examined.
            const size_t before = listener.noticesSoFar().size();
            RoutingEngine engine(&listener);
            EXPECT_TRUE(eventually([&] { return listener.initialized == 1; }, 3000ms));
            EXPECT_EQ(engine.blocks().ndiSendersData().size(), 3u);  // the default senders
            const std::vector<std::string> notices = listener.noticesSoFar();
            ASSERT_EQ(notices.size(), before + 1);
            EXPECT_NE(notices.back().find(c.reason), std::string::npos) << notices.back();
            EXPECT_NE(notices.back().find("kept it as"), std::string::npos) << notices.back();
        }
        // What stood at the path is beside it, untouched, and the path holds a file of this run.
        EXPECT_NO_THROW(json::parse(readFile(configPath)));
        std::vector<std::filesystem::path> kept;
        for (const auto& entry : std::filesystem::directory_iterator(folder))
            if (entry.path().filename().string().find(".unreadable-") != std::string::npos)
                kept.push_back(entry.path());
        ASSERT_EQ(kept.size(), 1u);
        // The same maker builds a fresh example to compare with. It is made after the folder was
        // searched, and its name lacks the mark searched for, so it is not taken for a kept file.
        const std::filesystem::path expected = folder / "expected";
        c.make(expected.string());
        // symlink_status looks at the link itself. Following it would make the link to nothing
        // look like a missing file and the link to itself an error.
        EXPECT_EQ(std::filesystem::symlink_status(kept[0]).type(), std::filesystem::symlink_status(expected).type());
        // Text is compared for regular files alone: reading a pipe would block, and the links and
        // the folder have no text of their own.
        if (std::filesystem::is_regular_file(std::filesystem::symlink_status(expected))) {
            EXPECT_EQ(readFile(kept[0].string()), readFile(expected.string()));
        }
    }
    EXPECT_GE(log.count(QtCriticalMsg, "Cannot read channel mappings from"), int(unreadables().size()));
}

TEST_F(EngineStart, LoadingAFileThatCannotBeReadChangesNothingAndSaysWhy)
{
    // With Clock::None there is no clock to take the queue, so the test applies commands itself
    // with processQueue() and knows exactly when they are in. The block format is set by hand for
    // the same reason.
    RoutingEngine engine(&listener, RoutingEngine::Clock::None);
    engine.blocks().setFormat(48000, 512);
    engine.commands().addSender("Desk", 2);
    engine.commands().sourceListChanged({"HOST (Tone)"});
    engine.routing().connect("HOST (Tone)", 0, "Desk", 0);
    engine.processQueue();
    // A copy, because this test adds cases that make no sense for the file read at start.
    std::vector<Unreadable> cases = unreadables();
    cases.push_back({"a path that does not exist", [](const std::string&) {}, "No such file"});
    cases.push_back({"JSON that is no mapping file",
                     [](const std::string& p) { std::ofstream(p) << "[{\"senderName\": 5}]"; },
                     "Cannot read channel mappings from"});
    // The first entry is a proper sender and the second a number. A loader that applied entries as
    // it read them would leave A behind, so the whole file has to be checked before anything is
    // changed.
    cases.push_back({"a sender and then not one",
                     [](const std::string& p) { std::ofstream(p) << "[{\"senderName\": \"A\"}, 7]"; },
                     "Cannot read channel mappings from"});
    int load = 0;
    for (const Unreadable& c : cases) {
        SCOPED_TRACE(c.what);
        // A new name for each case, so the makers find an empty place without any clearing up.
        const std::string path = dir.path() + "/load-" + std::to_string(++load) + ".vltrnc";
        c.make(path);
        const size_t before = listener.noticesSoFar().size();
        EXPECT_FALSE(engine.session().restoreSavedChannelMappings(path));
        // Anything the failed load had queued would take effect here. Without this step the checks
        // below could pass merely because a change was still waiting.
        engine.processQueue();
        const std::vector<std::string> notices = listener.noticesSoFar();
        ASSERT_EQ(notices.size(), before + 1);
        EXPECT_NE(notices.back().find(c.reason), std::string::npos) << notices.back();
        EXPECT_NE(notices.back().find("Nothing was changed"), std::string::npos) << notices.back();
        EXPECT_EQ(engine.blocks().ndiSendersData().size(), 1u);
        EXPECT_EQ(engine.blocks().routesFrom("HOST (Tone)"), 1);
        EXPECT_EQ(listener.initialized, 0);
    }
    // A save after them writes the routing in force, not an empty one.
    ASSERT_TRUE(engine.session().saveChannelMappings(dir.path() + "/after.vltrnc").ok);
    const json saved = json::parse(readFile(dir.path() + "/after.vltrnc"));
    EXPECT_NE(saved.dump().find("\"Desk\""), std::string::npos) << saved.dump();
}

TEST_F(EngineStart, EverySaveSaysHowItWentAndAFailingAutosaveSaysItOnce)
{
    RoutingEngine engine(&listener, RoutingEngine::Clock::None);
    engine.blocks().setFormat(48000, 512);
    engine.commands().addSender("Desk", 2);
    engine.processQueue();
    // The folder saved does not exist yet, so the save has to create it.
    const std::string good = dir.path() + "/saved/good.vltrnc";
    EXPECT_TRUE(engine.session().saveChannelMappings(good).ok);
    EXPECT_NO_THROW(json::parse(readFile(good)));
    // A file where the file's folder should be, and a folder where the file should be.
    std::ofstream(dir.path() + "/plain") << "not a folder";
    std::filesystem::create_directories(dir.path() + "/taken.vltrnc/inside");
    // The first path needs a folder where a regular file stands, the second a file where a folder
    // with contents stands. Creating the folder fails in one and putting the file in place fails
    // in the other.
    for (const std::string& path : {dir.path() + "/plain/routing.vltrnc", dir.path() + "/taken.vltrnc"}) {
        SCOPED_TRACE(path);
        const MappingSession::SaveOutcome outcome =
            engine.session().saveChannelMappings(path, MappingSession::SaveKind::SaveAs);
        EXPECT_FALSE(outcome.ok);
        EXPECT_FALSE(outcome.reason.empty());
        const std::vector<std::string> saves = listener.savesSoFar();
        ASSERT_FALSE(saves.empty());
        // The page gets the same reason as the caller.
        EXPECT_EQ(saves.back(), "saveAs failed: " + outcome.reason);
    }
    // The first save was made without a kind and is reported as "save", not as "saveAs".
    EXPECT_EQ(listener.savesSoFar().front(), "save ok");

    // The autosave writes the default file: with a folder in its place it fails, is told once
    // however often it tries, and once it can write again it says so and the file holds the
    // change.
    std::filesystem::create_directories(configPath + "/inside");
    // Short against the pauses of 120 ms below, so that several attempts fit into each of them.
    engine.session().setAutosaveInterval(10ms);
    engine.session().startAutosave();
    const auto autosaves = [&] {
        std::vector<std::string> found;
        // rfind from position 0 can match at the very start alone, so the lines of "save" and
        // "saveAs" are left out.
        for (const std::string& line : listener.savesSoFar())
            if (line.rfind("autosave", 0) == 0)
                found.push_back(line);
        return found;
    };
    for (int i = 0; i < 5; ++i) {
        // Switching between channels 0 and 1 makes each round a real change that needs saving, so
        // the autosave has a reason to try again.
        engine.routing().connect("HOST (Tone)", i % 2, "Desk", 0);
        engine.processQueue();
        std::this_thread::sleep_for(120ms);
    }
    // Five changes failed to be saved and one line was told. A message for each attempt would
    // flood the page.
    ASSERT_EQ(autosaves().size(), 1u);
    EXPECT_NE(autosaves()[0].find("failed"), std::string::npos);
    std::filesystem::remove_all(configPath);
    // Channel 3 is written as 4. The rounds above could write no more than 1 or 2, so a 4 in the
    // file can only come from this change.
    engine.routing().connect("HOST (Tone)", 3, "Desk", 1);
    engine.processQueue();
    ASSERT_TRUE(eventually([&] { return autosaves().size() == 2; }, 2000ms));
    EXPECT_EQ(autosaves()[1], "autosave ok");
    // The retry that first succeeds may run before the last change is applied: that change
    // follows within an interval.
    std::string held;
    EXPECT_TRUE(eventually([&] {
        held = readFile(configPath);
        // While the file is missing or incomplete, accept() answers false and the wait goes on,
        // where parse() would throw.
        return json::accept(held) && json::parse(held).dump().find("\"sourceChannel\":4") != std::string::npos;
    }, 2000ms)) << held;
    engine.session().stopAutosave();
}

TEST_F(EngineStart, EveryKindOfChangeReachesTheFileSoonAfterTheEngineSatIdle)
{
    // Idle, the autosave and the housekeeping thread sleep until something happens: each change
    // must still wake them, whichever thread makes it (the video source is cleared on the
    // caller's thread, the rest in the clock's queue step).
    RoutingEngine engine(&listener);
    ASSERT_TRUE(eventually([&] { return listener.initialized == 1; }, 3000ms));
    // Reads the file afresh on each call and gives a null value for a sender that is not in it,
    // which the cases of adding and removing one rely on. There is no accept() before the parse,
    // so a read that met a half-written file would throw: a save has to put the file in place
    // whole.
    const auto sender = [&](const std::string& name) {
        const json file = json::parse(readFile(configPath));
        for (const json& s : file["senderChannelMappings"])
            if (s["senderName"] == name)
                return s;
        return json();
    };
    // change is run once, then saved is asked again and again until it is true or the time is up.
    struct Case {
        const char* what;
        std::function<void()> change;
        std::function<bool()> saved;
    };
    // The order matters: the video source is cleared after it was set, and Late is removed after
    // it was added. Run first, either check would hold without anything having been written. The
    // route from channel 1 is looked for as 2, as the file counts from 1.
    const Case cases[] = {
        {"a route", [&] { engine.routing().connect("HOST (Tone)", 1, "VLTRN Sender 1", 0); },
         [&] { return sender("VLTRN Sender 1")["senderChannelMappings"][0]["sourceChannel"] == 2; }},
        {"a delay", [&] { engine.commands().setSenderDelay("VLTRN Sender 1", 120); },
         [&] { return readFile(configPath).find("120") != std::string::npos; }},
        {"a video source", [&] { engine.routing().setVideo("VLTRN Sender 2", "HOST (Tone)"); },
         [&] { return sender("VLTRN Sender 2")["videoSource"] == "HOST (Tone)"; }},
        {"the video source cleared", [&] { engine.routing().clearVideo("VLTRN Sender 2"); },
         [&] { return sender("VLTRN Sender 2").value("videoSource", "") == ""; }},
        {"a new sender", [&] { engine.commands().addSender("Late", 2); }, [&] { return !sender("Late").is_null(); }},
        {"a sender removed", [&] { engine.routing().removeSender("Late"); }, [&] { return sender("Late").is_null(); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Sleeping before each case and not just once lets the threads go idle again after the
        // save of the case before.
        std::this_thread::sleep_for(700ms);
        const auto t0 = std::chrono::steady_clock::now();
        c.change();
        ASSERT_TRUE(eventually(c.saved, 3000ms)) << readFile(configPath);
        std::printf("%s written %.0f ms after it was made\n", c.what,
                    std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
    }
}

TEST_F(EngineStart, ClosingSavesTheDefaultFileEvenAfterSaveAs)
{
    const std::string other = dir.path() + "/elsewhere/other.vltrnc";
    {
        RoutingEngine engine(&listener);
        ASSERT_TRUE(eventually([&] { return listener.initialized == 1; }, 3000ms));
        // Save As is done in these two steps: write the other file, then make it the current one.
        engine.session().saveChannelMappings(other);
        engine.session().setConfigFilePath(other);
        engine.commands().addSender("Late", 1);
        // Late is added after the save to the other file, and the clock needs a moment to apply
        // it. Waiting here makes sure that the closing save, at the end of this block, has
        // something the other file lacks.
        ASSERT_TRUE(eventually([&] {
            std::lock_guard<std::mutex> lock(engine.blocks().queueMutex());
            return engine.blocks().ndiSendersData().count("Late") == 1;
        }, 2000ms));
    }
    EXPECT_NE(readFile(configPath).find("\"Late\""), std::string::npos);
    EXPECT_EQ(readFile(other).find("\"Late\""), std::string::npos);
}

TEST_F(EngineStart, DiscoveryFindsTonesHidesItsOwnSendersAndFollowsAToneThatDiesAndReturns)
{
    RoutingEngine engine(&listener);
    listener.watch(engine);
    engine.commands().addSender("Out", 2);
    engine.setUiReady();
    const std::string tone = localSourceName("Tone");
    auto start = [] { return std::make_unique<TestProcess>("ndi-tone", std::vector<std::string> {"--name", "Tone", "--channels", "4"}); };
    auto process = start();
    ASSERT_TRUE(eventually([&] { return listener.channelsOf(tone) == 4; }, 12000ms));
    {
        std::lock_guard<std::mutex> lock(listener.mutex);
        // Walks the map itself, so it takes the listener's mutex instead of going through
        // channelsOf().
        for (const auto& [name, channels] : listener.sources)
            EXPECT_EQ(name.find("VLTRN"), std::string::npos) << name;  // own senders are hidden
        EXPECT_EQ(listener.sources.count(localSourceName("Out")), 0u);
    }
    // Channel 2, counted from 0, is the third one of the tone, and 3000 Hz is expected from it
    // below.
    engine.routing().connect(tone, 2, "Out", 0);
    ASSERT_TRUE(eventually([&] { return senderSounds(engine, "Out", {0}); }, 5000ms));
    json heard = probe("Out");
    EXPECT_NEAR(heard["audio"]["channel"][0]["freq_hz"].get<double>(), heardFrequency(3000, heard), 15.0) << heard.dump();
    // The source's place in the list is remembered so that it can be compared once the tone is
    // back. The lambda holds the lock for the lookup alone.
    const size_t index = [&] {
        std::lock_guard<std::mutex> lock(engine.blocks().queueMutex());
        return engine.blocks().sources().positionOf(*engine.blocks().sources().find(tone));
    }();

    // SIGKILL leaves the tone no chance to sign off, so the engine has to notice the loss itself.
    process->signal(SIGKILL);
    process->wait(5s);
    ASSERT_TRUE(eventually([&] { return listener.removalsOf(tone) == 1; }, 8000ms));
    std::this_thread::sleep_for(200ms);
    heard = probe("Out");
    // -200 dBFS is an amplitude of 1e-10 of full scale, so this asks for real silence and not for
    // a fading or repeated last block.
    EXPECT_LE(heard["audio"]["channel"][0]["rms_dbfs"].get<double>(), -200.0) << heard.dump();

    process = start();
    ASSERT_TRUE(eventually([&] { return listener.channelsOf(tone) == 4; }, 12000ms));
    {
        std::lock_guard<std::mutex> lock(engine.blocks().queueMutex());
        // Compares addresses: the returned source has to sit in its old place in the list, not in
        // a new entry beside it. The route made before the death is expected to play again without
        // being connected anew.
        EXPECT_EQ(engine.blocks().sources().find(tone), &engine.blocks().sources().list().at(index));
    }
    ASSERT_TRUE(eventually([&] { return senderSounds(engine, "Out", {0}); }, 5000ms));
    heard = probe("Out");
    EXPECT_NEAR(heard["audio"]["channel"][0]["freq_hz"].get<double>(), heardFrequency(3000, heard), 15.0) << heard.dump();
    EXPECT_EQ(heard["audio"]["channel"][0]["glitches"], 0) << heard.dump();
}

TEST_F(EngineStart, SavedDelaysAreInForceFromTheFirstBlockAndTheStartUpSaveKeepsThem)
{
    const std::string tone = localSourceName("Tone");
    TestProcess source("ndi-tone", {"--name", "Tone", "--channels", "1", "--freq", "1000"});
    // Late Video has null where a list of channels could stand and a negative delay, so both have
    // to survive the load and the save at start.
    writeConfig(R"js({"senderChannelMappings": [
        {"senderName": "Desk", "videoSource": "", "senderChannelMappings": [{"sourceChannel": 1, "sourceName": ")js" +
                tone + R"js("}]},
        {"senderName": "Late Video", "videoSource": "", "senderChannelMappings": null}],
      "senderDelayMappings": [{"senderName": "Desk", "delay": 500}, {"senderName": "Late Video", "delay": -250}]})js");
    RoutingEngine engine(&listener);

    // The file on disk holds the delays from the moment the engine has started: a crash from
    // here on loses none of them.
    std::map<std::string, int> saved;
    const json file = json::parse(readFile(configPath));
    for (const json& delay : file["senderDelayMappings"])
        saved[delay["senderName"]] = delay["delay"];
    EXPECT_EQ(saved, (std::map<std::string, int> {{"Desk", 500}, {"Late Video", -250}}));

    // In force before any block is routed: 500 ms is 46 blocks of 512 samples.
    NDIlib_send_instance_t desk = nullptr;
    {
        std::lock_guard<std::mutex> lock(engine.blocks().queueMutex());
        const NDISenderData& record = *engine.blocks().ndiSendersData().at("Desk");
        // 500 ms is 24000 samples, or 46.875 blocks of 512; the part of a block is dropped.
        EXPECT_EQ(record.delayBuffer.audioRing.size(), 46u);
        EXPECT_DOUBLE_EQ(engine.blocks().ndiSendersData().at("Late Video")->delayBuffer.delaySeconds.load(), -0.25);
        desk = record.sendInstance;
    }
    // Connected before the page is reported ready, so that the tap is already listening when the
    // tone comes through.
    SilenceTap tap(desk);
    ASSERT_TRUE(tap.connected);
    engine.setUiReady();

    // The first routed blocks come out of the ring: silence, then the tone with no gap.
    int leading = 0;
    std::optional<bool> silent;
    // Ends at the first frame with sound, when no frame comes for 5 s, or after 400 silent ones,
    // about 4.3 s of audio. The two assertions below tell these apart: no value means no frames,
    // and a silent one means the tone never came.
    while ((silent = tap.nextSilent(5000ms)) && *silent && leading < 400)
        ++leading;
    ASSERT_TRUE(silent.has_value());
    ASSERT_FALSE(*silent) << "no sound after " << leading << " frames";
    // At least the ring's 46 blocks have to come out before the tone. More are fine, since the
    // source also needs time to be found.
    EXPECT_GE(leading, 46);
    int gaps = 0;
    // 94 blocks of 512 samples are about one second of sound.
    for (int i = 0; i < 94; ++i) {
        silent = tap.nextSilent();
        ASSERT_TRUE(silent.has_value());
        gaps += *silent ? 1 : 0;
    }
    EXPECT_EQ(gaps, 0);

    // The routing state holds the delays in force, and they stay as they were.
    ASSERT_TRUE(eventually([&] {
        // One snapshot serves the whole condition, so the delays compared belong to the same
        // state. The counts come first because at() throws for a sender that is not there yet.
        const auto snapshot = engine.state().snapshot();
        return snapshot->senders.count("Desk") && snapshot->senders.at("Desk").delayMs == 500 &&
               snapshot->senders.count("Late Video") && snapshot->senders.at("Late Video").delayMs == -250;
    }, 4000ms));
    std::lock_guard<std::mutex> lock(engine.blocks().queueMutex());
    // Still 46 after a second of playing: the ring kept its length while in use.
    EXPECT_EQ(engine.blocks().ndiSendersData().at("Desk")->delayBuffer.audioRing.size(), 46u);
}

TEST_F(EngineStart, ASaveDuringALoadWritesTheLoadedRoutingNotTheClearedOne)
{
    RoutingEngine engine(&listener);
    ASSERT_TRUE(eventually([&] { return listener.initialized == 1; }, 3000ms));
    const std::string other = dir.path() + "/other.vltrnc";
    std::ofstream(other) << R"js({"senderChannelMappings": [
        {"senderName": "Loaded", "videoSource": "", "senderChannelMappings": [{"sourceChannel": 2, "sourceName": "HOST (Tone)"}]}],
      "senderDelayMappings": [{"senderName": "Loaded", "delay": 300}]})js";
    engine.session().restoreSavedChannelMappings(other);
    // Within the load's pause the old senders are gone and the new ones not yet in: Save
    // Config here, or the save of a SIGTERM, must not write that.
    std::this_thread::sleep_for(200ms);
    engine.session().saveChannelMappings(configPath);
    const json file = json::parse(readFile(configPath));
    ASSERT_TRUE(file["senderChannelMappings"].is_array()) << file.dump();
    // One sender rules out both wrong results: the three defaults from before the load, and the
    // empty list in the middle of it.
    ASSERT_EQ(file["senderChannelMappings"].size(), 1u) << file.dump();
    EXPECT_EQ(file["senderChannelMappings"][0]["senderName"], "Loaded");
    // 2 in the loaded file, 1 in memory and 2 again when saved. A save that missed one of the two
    // shifts would show here.
    EXPECT_EQ(file["senderChannelMappings"][0]["senderChannelMappings"][0]["sourceChannel"], 2);
    EXPECT_EQ(file["senderDelayMappings"][0]["delay"], 300);
}

TEST_F(EngineStart, ARoutedSourceThatDiesAndReturnsIsSilentMeanwhileAndTheOtherRoutesPlayOn)
{
    auto tone = [](const std::string& name, const std::string& freq) {
        return std::make_unique<TestProcess>("ndi-tone", std::vector<std::string> {"--name", name, "--channels", "2", "--freq", freq});
    };
    auto dying = tone("Dying", "1000,1500");
    auto steady = tone("Steady", "2000,2500");
    // The channels of Steady are crossed: its second goes to output 0 and its first to output 1.
    // Each output thus has a tone of its own, and a mix-up of the two shows in the frequency.
    writeConfig(R"js({"senderChannelMappings": [
        {"senderName": "From Dying", "videoSource": "", "senderChannelMappings": [{"sourceChannel": 1, "sourceName": ")js" +
                localSourceName("Dying") + R"js("}]},
        {"senderName": "From Steady", "videoSource": "", "senderChannelMappings": [
            {"sourceChannel": 2, "sourceName": ")js" + localSourceName("Steady") + R"js("},
            {"sourceChannel": 1, "sourceName": ")js" + localSourceName("Steady") + R"js("}]}],
      "senderDelayMappings": null})js");
    RoutingEngine engine(&listener);
    listener.watch(engine);
    NDIlib_send_instance_t fromDying = nullptr;
    {
        std::lock_guard<std::mutex> lock(engine.blocks().queueMutex());
        fromDying = engine.blocks().ndiSendersData().at("From Dying")->sendInstance;
    }
    SilenceTap tap(fromDying);
    ASSERT_TRUE(tap.connected);
    engine.setUiReady();
    // True at the first frame with sound. No frame at all counts like silence, and the limit can
    // be overrun by one wait of 1 s.
    auto sounding = [&](std::chrono::milliseconds limit) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < deadline) {
            const std::optional<bool> silent = tap.nextSilent(1000ms);
            if (silent && !*silent)
                return true;
        }
        return false;
    };
    ASSERT_TRUE(sounding(10000ms));

    // The other route is heard through the whole death and return of the first one's source.
    TestProcess listening("ndi-probe", {"--source", localSourceName("From Steady"), "--seconds", "14"});
    std::this_thread::sleep_for(2000ms);
    dying->signal(SIGKILL);
    dying->wait(5s);
    ASSERT_TRUE(eventually([&] { return listener.removalsOf(localSourceName("Dying")) == 1; }, 8000ms));
    // The tap's queue keeps the newest 64 blocks, nobody having read it since: once they are
    // all from after the removal, what it reads is what the sender sends now.
    std::this_thread::sleep_for(1000ms);
    // 64 blocks last about 0.68 s, so the pause of 1 s has replaced them. A frame that fails to
    // arrive counts as not silent: the sender has to go on sending silence, and one that stopped
    // would fail here.
    int silentFrames = 0;
    for (int i = 0; i < 94; ++i)
        silentFrames += tap.nextSilent().value_or(false) ? 1 : 0;
    EXPECT_GE(silentFrames, 90);  // the last blocks captured before the death may still drain

    dying = tone("Dying", "1000,1500");
    // Taken just after the process is started, so the 4 s cover the tone's own start and its
    // discovery as well as the engine's part.
    const auto back = std::chrono::steady_clock::now();
    ASSERT_TRUE(sounding(10000ms));
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - back).count();
    std::printf("audio again %.2f s after the source returned\n", seconds);
    EXPECT_LE(seconds, 4.0);

    ASSERT_EQ(listening.wait(60s), 0);
    const json heard = json::parse(listening.output());
    for (int channel : {0, 1}) {
        SCOPED_TRACE(channel);
        const json& c = heard["audio"]["channel"][channel];
        EXPECT_EQ(c["glitches"], 0) << heard.dump();
        // Output 0 carries 2500 Hz and output 1 carries 2000 Hz, because the routes are crossed.
        EXPECT_NEAR(c["freq_hz"].get<double>(), heardFrequency(channel == 0 ? 2500 : 2000, heard), 20.0) << heard.dump();
    }
    std::lock_guard<std::mutex> lock(engine.blocks().queueMutex());
    // The route still names the source and channel it had, so it was kept through the absence and
    // not made again by hand.
    EXPECT_EQ(routeOf(engine.blocks().ndiSendersData().at("From Dying")->channels[0]).sourceName, localSourceName("Dying"));
    EXPECT_EQ(routeOf(engine.blocks().ndiSendersData().at("From Dying")->channels[0]).sourceChannel, 0);
}

TEST_F(EngineStart, RoutingAskedForJustBeforeTheStopIsInTheLastSave)
{
    // The clock applies queued commands at its next block, up to 10.7 ms later; the stop comes
    // at once, as a SIGTERM a moment after a link on the page does.
    auto engine = std::make_unique<RoutingEngine>(&listener);
    ASSERT_TRUE(eventually([&] { return listener.initialized == 1; }, 3000ms));
    // Nothing waits between these four requests and the stop, so some or all of them may still be
    // queued when the engine is destroyed. The stop has to apply the queue before it saves.
    engine->routing().connect("HOST (Tone)", 1, "VLTRN Sender 1", 0);
    engine->routing().setVideo("VLTRN Sender 2", "HOST (Tone)");
    engine->routing().removeSender("VLTRN Sender 3");
    engine->commands().addSender("Late", 2);
    engine.reset();

    const json file = json::parse(readFile(configPath));
    std::map<std::string, json> senders;
    for (const json& sender : file["senderChannelMappings"])
        senders[sender["senderName"]] = sender;
    EXPECT_EQ(senders.count("VLTRN Sender 3"), 0u) << file.dump();
    // Checked before the lookup below, since indexing the map with a missing name would add an
    // empty entry.
    ASSERT_EQ(senders.count("Late"), 1u) << file.dump();
    EXPECT_EQ(senders["Late"]["senderChannelMappings"].size(), 2u);
    ASSERT_EQ(senders.count("VLTRN Sender 1"), 1u) << file.dump();
    // The whole object is compared, so an extra or missing key fails as well.
    EXPECT_EQ(senders["VLTRN Sender 1"]["senderChannelMappings"][0],
              json({{"sourceChannel", 2}, {"sourceName", "HOST (Tone)"}}));  // saved from 1
    EXPECT_EQ(senders["VLTRN Sender 2"]["videoSource"], "HOST (Tone)");
}

TEST_F(EngineStart, ADelayBeyondWhatAFileMayHoldIsRefusedAndTheOldOneKept)
{
    RoutingEngine engine(&listener);
    ASSERT_TRUE(engine.commands().setSenderDelay("VLTRN Sender 1", 250));
    // One step beyond the limit on either side, then the ends of int. The smallest int has no
    // positive counterpart, so a range check that first took the absolute value would overflow on
    // it.
    for (const int delay : {10001, -10001, std::numeric_limits<int>::max(), std::numeric_limits<int>::min()}) {
        EXPECT_FALSE(engine.commands().setSenderDelay("VLTRN Sender 1", delay)) << delay;
        std::lock_guard<std::mutex> lock(engine.blocks().queueMutex());
        // 0.25 has an exact binary form, so plain equality is enough here. The lock lasts for one
        // round and is released before the next delay is set.
        EXPECT_EQ(engine.blocks().ndiSendersData().at("VLTRN Sender 1")->delayBuffer.delaySeconds.load(), 0.25) << delay;
    }
    // The limits themselves are allowed: 10000 ms either way is accepted and 10001 is not.
    EXPECT_TRUE(engine.commands().setSenderDelay("VLTRN Sender 1", -10000));
    EXPECT_TRUE(engine.commands().setSenderDelay("VLTRN Sender 1", 10000));
    // One warning for each of the four refused values, and none for the three accepted ones.
    EXPECT_EQ(log.count(QtWarningMsg, "Refusing a delay"), 4);
}
