// Discovery against the project's runtime: own senders left out, set changes reported once, and
// the channel counts of real tones probed with the outcomes the engine relies on.
#include "controller/FramesContainer.h"
#include "controller/ProgramState.h"
#include "controller/TaskThread.h"
#include "input/NDIRx.h"
#include "input/NDISourceFinder.h"
#include "support/RuntimeDir.h"
#include "support/TestProcess.h"

#include <gtest/gtest.h>

#include <signal.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

using namespace std::chrono_literals;

namespace {

using Report = std::pair<std::string, int>;

// The controller's side of discovery: the routing table's sender names, the model lock, and a
// record of what it was told.
class RecordingListener : public NDISourceFinder::Listener, public NDIRx::Listener {
public:
    explicit RecordingListener(NDISourceFinder& finder) : finder(finder) {}

    void sourceListChanged(const std::set<std::string>& sources) override
    {
        // Another thread must find the finder's mutex taken while the set is reported.
        const bool held = std::async(std::launch::async, [this] {
            const bool free = finder.mutex.try_lock();
            if (free)
                finder.mutex.unlock();
            return !free;
        }).get();
        std::lock_guard<std::mutex> lock(mutex);
        changes.push_back(sources);
        reportedUnderMutex = reportedUnderMutex && held;
    }
    SenderChannelMappings& getChannelMappings() override { return senders; }
    std::unique_lock<std::mutex> lockModel() override { return std::unique_lock<std::mutex>(model); }

    bool requestReceiver(NDIRecvData&) override { return false; }
    void retireReceiver(NDIlib_recv_instance_t, NDIlib_framesync_instance_t) override {}
    bool supportVideo() override { return true; }
    bool isVideoSourceConnected(std::string) const override { return false; }
    void updateSourceChannelsInUI(const std::string&, int) override {}
    void updateSourceChannelCounts(const std::string& name, int channels) override
    {
        std::function<void()> hook;
        {
            std::lock_guard<std::mutex> lock(mutex);
            reports.emplace_back(name, channels);
            hook = onReport;
        }
        if (hook)
            hook();
    }

    std::vector<Report> takeReports()
    {
        std::lock_guard<std::mutex> lock(mutex);
        return std::exchange(reports, {});
    }
    size_t changeCount()
    {
        std::lock_guard<std::mutex> lock(mutex);
        return changes.size();
    }

    NDISourceFinder& finder;
    SenderChannelMappings senders;
    std::mutex model;
    std::mutex mutex;
    std::vector<std::set<std::string>> changes;
    bool reportedUnderMutex = true;
    std::vector<Report> reports;
    std::function<void()> onReport;  // called after each channel-count report
};

class Discovery : public ::testing::Test {
protected:
    void SetUp() override { isProgramRunning.store(true, std::memory_order_release); }
    void TearDown() override { isProgramRunning.store(false, std::memory_order_release); }

    // Passes with an empty snapshot until the reported set is `expected` (the registry is
    // scanned every 100 ms); false when it never is.
    bool discover(const std::set<std::string>& expected)
    {
        const auto deadline = std::chrono::steady_clock::now() + 5s;
        while (std::chrono::steady_clock::now() < deadline) {
            finder.finderPass(rx, {});
            if (finder.sources == expected)
                return true;
            std::this_thread::sleep_for(50ms);
        }
        return false;
    }

    RuntimeDir dir;  // before the finder: it scans this registry
    NDISourceFinder finder;
    RecordingListener listener {finder};
    std::vector<NDIRecvData> records;
    SourceFrames frames;
    SourceUsageCounts usage;
    SourceFrameReady ready;
    std::vector<std::unique_ptr<TaskThread>> tasks;
    NDIRx rx {records, frames, usage, ready, tasks, &finder, &listener};

public:
    Discovery() { finder.setListener(&listener); }
};

TEST_F(Discovery, AnOwnSenderIsThisMachinesNameAroundOneOfTheEnginesSenders)
{
    struct Case {
        const char* fullName;
        bool senderExists;
        bool own;
        bool splits;
        const char* machine;
        const char* inner;
    };
    const Case cases[] = {
        {"HOST (Camera 1)", true, true, true, "HOST", "Camera 1"},
        {"HOST (Camera 1)", false, false, true, "HOST", "Camera 1"},
        {"host (Camera 1)", true, true, true, "HOST", "Camera 1"},
        {"OTHER (Camera 1)", true, false, true, "OTHER", "Camera 1"},
        {"HOST(Camera 1)", true, false, true, "HOS", "Camera 1"},
        {"HOST (Camera 1) (2)", true, true, true, "HOST", "Camera 1"},
        {"(Camera 1)", true, false, true, "", "Camera 1"},
        {"HOST )Camera 1(", true, false, true, "HOST )CAMERA ", ""},
        {"HOST Camera 1", true, false, false, "", ""},
        {"HOST (Camera 1", true, false, false, "", ""},
    };
    finder.localHostName = "HOST";  // a machine named host
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.fullName) + (c.senderExists ? ", sender exists" : ""));
        listener.senders.clear();
        if (c.senderExists)
            listener.senders["Camera 1"].resize(2);
        EXPECT_EQ(finder.isOwnSender(c.fullName), c.own);
        std::string machine;
        std::string inner;
        ASSERT_EQ(NDISourceFinder::splitName(c.fullName, machine, inner), c.splits);
        if (c.splits) {
            EXPECT_EQ(machine, c.machine);
            EXPECT_EQ(inner, c.inner);
        }
    }
}

TEST_F(Discovery, ChangesOfTheSetAreReportedOnceAndOwnSendersAreLeftOut)
{
    TestProcess own("ndi-tone", {"--name", "Camera 1"});
    TestProcess other("ndi-tone", {"--name", "Camera 2"});
    listener.senders["Camera 1"].resize(2);
    const std::string otherName = localSourceName("Camera 2");

    // While the engine is not running a pass tells nobody, yet still probes: the name is not in
    // the (empty) set.
    isProgramRunning.store(false, std::memory_order_release);
    std::this_thread::sleep_for(500ms);  // both tones announced and scanned
    finder.finderPass(rx, {{otherName, 2}});
    EXPECT_TRUE(finder.sources.empty());
    EXPECT_EQ(listener.changeCount(), 0u);
    EXPECT_EQ(listener.takeReports(), (std::vector<Report> {{otherName, -1}}));
    isProgramRunning.store(true, std::memory_order_release);

    ASSERT_TRUE(discover({otherName}));
    ASSERT_EQ(listener.changeCount(), 1u);
    EXPECT_EQ(listener.changes[0], (std::set<std::string> {otherName}));
    EXPECT_TRUE(listener.reportedUnderMutex);

    // The same set again: no line, nobody told; the known names are still printed.
    testing::internal::CaptureStderr();
    finder.finderPass(rx, {});
    const std::string same = testing::internal::GetCapturedStderr();
    EXPECT_EQ(same.find("set changed"), std::string::npos) << same;
    EXPECT_NE(same.find(otherName + "\n"), std::string::npos) << same;
    EXPECT_EQ(listener.changeCount(), 1u);

    // Our sender's name is another machine's source once the table no longer has it.
    {
        std::unique_lock<std::mutex> model = listener.lockModel();
        listener.senders.clear();
    }
    testing::internal::CaptureStderr();
    finder.finderPass(rx, {});
    const std::string changed = testing::internal::GetCapturedStderr();
    EXPECT_NE(changed.find("set changed\n"), std::string::npos) << changed;
    ASSERT_EQ(listener.changeCount(), 2u);
    EXPECT_EQ(listener.changes[1], (std::set<std::string> {localSourceName("Camera 1"), otherName}));

    // A tone that left: reported gone, and its name reported -1 in every later pass.
    other.signal(SIGTERM);
    ASSERT_EQ(other.wait(5s), 0);
    ASSERT_TRUE(discover({localSourceName("Camera 1")}));
    EXPECT_EQ(listener.changeCount(), 3u);
    listener.takeReports();
    finder.finderPass(rx, {{otherName, -1}});
    finder.finderPass(rx, {{otherName, -1}});
    EXPECT_EQ(listener.takeReports(), (std::vector<Report> {{otherName, -1}, {otherName, -1}}));
}

class Probes : public Discovery {
protected:
    void SetUp() override
    {
        Discovery::SetUp();
        ASSERT_TRUE(discover({stereo, quad, picture}));
    }

    TestProcess stereoTone {"ndi-tone", {"--name", "Stereo"}};
    TestProcess quadTone {"ndi-tone", {"--name", "Quad", "--channels", "4"}};
    TestProcess pictureTone {"ndi-tone", {"--name", "Picture", "--no-audio", "--video", "128x72"}};
    const std::string stereo = localSourceName("Stereo");
    const std::string quad = localSourceName("Quad");
    const std::string picture = localSourceName("Picture");
};

TEST_F(Probes, EachKnownCountIsCheckedAgainstWhatTheSourceSends)
{
    struct Case {
        std::string name;
        int known;
        std::vector<int> reported;
    };
    const Case cases[] = {
        {stereo, -1, {2}},
        {stereo, 2, {}},
        {stereo, 4, {2}},
        {quad, 2, {4}},
        {picture, -1, {0}},
        {picture, 0, {}},
        // Known with audio: a second of no audio is -1, then the picture makes it 0.
        {picture, 2, {-1, 0}},
        {"ELSEWHERE (Gone)", 3, {-1}},
        {"ELSEWHERE (Gone)", -1, {-1}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name + " known " + std::to_string(c.known));
        finder.finderPass(rx, {{c.name, c.known}});
        std::vector<Report> expected;
        for (int n : c.reported)
            expected.emplace_back(c.name, n);
        EXPECT_EQ(listener.takeReports(), expected);
    }
}

TEST_F(Probes, AStopDuringAProbeEndsItAsIfNothingCameAndProbesNoFurtherEntry)
{
    const std::string marker = "ELSEWHERE (Marker)";
    std::promise<void> markerReported;
    std::atomic<bool> signalled {false};
    listener.onReport = [&] {
        if (!signalled.exchange(true, std::memory_order_acq_rel))
            markerReported.set_value();
    };
    // The picture source, known with audio, holds its audio probe for a second: the stop comes
    // within it. Unstopped it would end -1, then 0 from its picture.
    std::thread pass([&] { finder.finderPass(rx, {{marker, -1}, {picture, 2}, {stereo, -1}}); });
    markerReported.get_future().wait();
    std::this_thread::sleep_for(200ms);
    rx.stopRequested.store(true, std::memory_order_release);
    pass.join();
    EXPECT_EQ(listener.takeReports(),
              (std::vector<Report> {{marker, -1}, {picture, -1}, {picture, -1}}));
}

}  // namespace
