// Discovery against the project's runtime: own senders left out by their library names, set
// changes reported once, the channel counts of real tones probed gently, and the schedule that
// keeps probes from churning the sources.
#include "records/ProgramState.h"
#include "input/NDISourceFinder.h"
#include "support/Eventually.h"
#include "support/RuntimeDir.h"
#include "support/TestProcess.h"

#include <QtCore/QLoggingCategory>

#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

using namespace std::chrono_literals;

namespace {

using Report = std::pair<std::string, int>;

// The controller's side of discovery: which full names are its own senders, which sources it
// receives and the counts it holds, and a record of what it was told.
class RecordingListener : public NDISourceFinder::Listener {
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
    std::unique_lock<std::mutex> lockModel() override { return std::unique_lock<std::mutex>(model); }
    bool isOwnSource(const std::string& fullName) override
    {
        modelHeld = modelHeld && !model.try_lock();
        return own.count(fullName) != 0;
    }
    bool sendersBeingMade() override { return making; }
    void sourceUse(const std::string& name, bool& isReceived, int32_t& known) override
    {
        modelHeld = modelHeld && !model.try_lock();
        isReceived = received.count(name) != 0;
        const auto count = counts.find(name);
        known = count == counts.end() ? -1 : count->second;
    }
    void updateSourceChannelCounts(const std::string& name, int channels) override
    {
        std::lock_guard<std::mutex> lock(mutex);
        reports.emplace_back(name, channels);
        // As the controller applies it: the engine holds the new count from now on.
        std::lock_guard<std::mutex> held(model);
        counts[name] = channels;
    }

    std::vector<Report> takeReports()
    {
        std::lock_guard<std::mutex> lock(mutex);
        return std::exchange(reports, {});
    }
    size_t reportsOf(const std::string& name)
    {
        std::lock_guard<std::mutex> lock(mutex);
        size_t n = 0;
        for (const Report& report : reports)
            n += report.first == name;
        return n;
    }
    size_t changeCount()
    {
        std::lock_guard<std::mutex> lock(mutex);
        return changes.size();
    }

    NDISourceFinder& finder;
    // Under `model`.
    std::set<std::string> own;
    bool making = false;  // the engine is making senders not yet in its tables
    std::set<std::string> received;
    std::map<std::string, int32_t> counts;
    std::mutex model;
    bool modelHeld = true;  // every query came with the model lock held

    std::mutex mutex;
    std::vector<std::set<std::string>> changes;
    bool reportedUnderMutex = true;
    std::vector<Report> reports;
};

class Discovery : public ::testing::Test {
protected:
    void SetUp() override { isProgramRunning.store(true, std::memory_order_release); }
    void TearDown() override
    {
        finder.stop();
        isProgramRunning.store(false, std::memory_order_release);
    }

    // Looks until the reported set is `expected` (the registry is scanned every 100 ms); false
    // when it never is.
    bool discover(const std::set<std::string>& expected)
    {
        return eventually([&] {
            finder.discover();
            std::lock_guard<std::mutex> lock(finder.mutex);
            return finder.sources == expected;
        }, 5000ms);
    }

    RuntimeDir dir;  // before the finder: it scans this registry
    NDISourceFinder finder;
    RecordingListener listener {finder};

public:
    Discovery()
    {
        finder.setListener(&listener);
        // Short waits: the tones here send audio every block, pictures every frame.
        finder.setProbeWaits({400ms, 300ms, 600ms});
    }
};

TEST_F(Discovery, NamesSplitIntoTheMachineAndTheSourcesOwnName)
{
    struct Case {
        const char* fullName;
        bool splits;
        const char* machine;
        const char* inner;
    };
    const Case cases[] = {
        {"HOST (Camera 1)", true, "HOST", "Camera 1"},
        {"host (Camera 1)", true, "HOST", "Camera 1"},
        {"HOST(Camera 1)", true, "HOS", "Camera 1"},
        {"HOST (Camera 1) (2)", true, "HOST", "Camera 1"},
        {"(Camera 1)", true, "", "Camera 1"},
        {"HOST )Camera 1(", true, "HOST )CAMERA ", ""},
        {"HOST Camera 1", false, "", ""},
        {"HOST (Camera 1", false, "", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.fullName);
        std::string machine;
        std::string inner;
        ASSERT_EQ(NDISourceFinder::splitName(c.fullName, machine, inner), c.splits);
        if (c.splits) {
            EXPECT_EQ(machine, c.machine);
            EXPECT_EQ(inner, c.inner);
        }
    }
}

TEST_F(Discovery, ChangesOfTheSetAreReportedOnceAndOwnSendersAreLeftOutByTheirLibraryNames)
{
    TestProcess own("ndi-tone", {"--name", "Camera 1"});
    TestProcess other("ndi-tone", {"--name", "Camera 2"});
    const std::string ownName = localSourceName("Camera 1");
    const std::string otherName = localSourceName("Camera 2");
    listener.own.insert(ownName);

    // While the engine is not running discovery tells nobody.
    isProgramRunning.store(false, std::memory_order_release);
    ASSERT_TRUE(eventually([&] {  // both tones announced and in the library's list
        uint32_t count = 0;
        NDIlib_find_get_current_sources_v2(finder.findInstance, &count);
        return count == 2;
    }, 5000ms));
    EXPECT_FALSE(finder.discover());
    EXPECT_EQ(listener.changeCount(), 0u);
    isProgramRunning.store(true, std::memory_order_release);

    ASSERT_TRUE(discover({otherName}));
    ASSERT_EQ(listener.changeCount(), 1u);
    EXPECT_EQ(listener.changes[0], (std::set<std::string> {otherName}));
    EXPECT_TRUE(listener.reportedUnderMutex);
    EXPECT_TRUE(listener.modelHeld);

    // The same set again: no line, nobody told. The known names go to standard error only when
    // debug lines are asked for.
    QLoggingCategory::setFilterRules(QStringLiteral("default.debug=false"));
    testing::internal::CaptureStderr();
    EXPECT_FALSE(finder.discover());
    const std::string quiet = testing::internal::GetCapturedStderr();
    EXPECT_EQ(quiet, "");
    QLoggingCategory::setFilterRules(QStringLiteral("default.debug=true"));
    std::this_thread::sleep_for(2100ms);  // the names go out every two seconds at most
    testing::internal::CaptureStderr();
    finder.discover();
    const std::string verbose = testing::internal::GetCapturedStderr();
    EXPECT_EQ(verbose.find("set changed"), std::string::npos) << verbose;
    EXPECT_NE(verbose.find(otherName + "\n"), std::string::npos) << verbose;
    QLoggingCategory::setFilterRules(QString());
    EXPECT_EQ(listener.changeCount(), 1u);

    // A name not seen before waits while the engine is making senders: it may be one of them.
    {
        std::unique_lock<std::mutex> model = listener.lockModel();
        listener.own.clear();
        listener.making = true;
    }
    EXPECT_FALSE(finder.discover());
    EXPECT_EQ(listener.changeCount(), 1u);
    // Once they are made it is known not to be ours: another source.
    {
        std::unique_lock<std::mutex> model = listener.lockModel();
        listener.making = false;
    }
    testing::internal::CaptureStderr();
    EXPECT_TRUE(finder.discover());
    const std::string changed = testing::internal::GetCapturedStderr();
    EXPECT_NE(changed.find("set changed\n"), std::string::npos) << changed;
    ASSERT_EQ(listener.changeCount(), 2u);
    EXPECT_EQ(listener.changes[1], (std::set<std::string> {ownName, otherName}));

    other.signal(SIGTERM);
    ASSERT_EQ(other.wait(5s), 0);
    ASSERT_TRUE(discover({ownName}));
    EXPECT_EQ(listener.changeCount(), 3u);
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

TEST_F(Probes, AProbeReportsOnlyWhatDiffersAndLooksForPicturesOnlyWhenNoAudioCame)
{
    struct Case {
        std::string name;
        int known;
        std::vector<int> reported;
        uint64_t connections;  // probe receivers it took
    };
    const Case cases[] = {
        {stereo, -1, {2}, 1},
        {stereo, 2, {}, 1},
        {stereo, 4, {2}, 1},
        {quad, 2, {4}, 1},
        // No audio: one more look at the lowest bandwidth finds the pictures.
        {picture, -1, {0}, 2},
        {picture, 2, {0}, 2},
        // Known to carry only pictures: that one look alone.
        {picture, 0, {}, 1},
        {"ELSEWHERE (Gone)", 3, {-1}, 2},
        {"ELSEWHERE (Gone)", -1, {}, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name + " known " + std::to_string(c.known));
        const uint64_t before = finder.probeConnections();
        finder.probe(c.name, c.known);
        std::vector<Report> expected;
        for (int n : c.reported)
            expected.emplace_back(c.name, n);
        EXPECT_EQ(listener.takeReports(), expected);
        EXPECT_EQ(finder.probeConnections() - before, c.connections);
    }
}

TEST_F(Probes, EachSourceIsProbedOnceUntilItsTimeComesAndAReceivedOneNever)
{
    {
        std::unique_lock<std::mutex> model = listener.lockModel();
        listener.received.insert(quad);
    }
    finder.setReprobeInterval(2000ms);
    finder.start();
    // The two that nothing receives are counted at once, the received one not at all.
    ASSERT_TRUE(eventually([&] { return listener.reportsOf(stereo) == 1 && listener.reportsOf(picture) == 1; },
                           5000ms));
    const uint64_t first = finder.probeConnections();
    EXPECT_EQ(first, 3u);  // the picture source took two looks
    std::this_thread::sleep_for(1000ms);
    EXPECT_EQ(finder.probeConnections(), first) << "probed again before its time";
    // Its time come, each known source is looked at once more; a steady count is not reported.
    ASSERT_TRUE(eventually([&] { return finder.probeConnections() >= first + 2; }, 4000ms));
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(finder.probeConnections(), first + 2);
    EXPECT_EQ(listener.reportsOf(stereo), 1u);
    EXPECT_EQ(listener.reportsOf(picture), 1u);
    EXPECT_EQ(listener.reportsOf(quad), 0u);

    // Let go by the routing: its count is fresh, so it waits its time like the others.
    {
        std::unique_lock<std::mutex> model = listener.lockModel();
        listener.received.clear();
    }
    std::this_thread::sleep_for(1000ms);
    EXPECT_EQ(listener.reportsOf(quad), 0u);
    EXPECT_TRUE(eventually([&] { return listener.reportsOf(quad) == 1; }, 4000ms));
}

TEST_F(Probes, ASourceThatLeavesAndReturnsIsProbedAtOnce)
{
    finder.setReprobeInterval(60000ms);
    finder.start();
    ASSERT_TRUE(eventually([&] { return listener.reportsOf(stereo) == 1; }, 5000ms));
    stereoTone.signal(SIGTERM);
    ASSERT_EQ(stereoTone.wait(5s), 0);
    ASSERT_TRUE(eventually([&] {
        std::lock_guard<std::mutex> lock(finder.mutex);
        return finder.sources.count(stereo) == 0;
    }, 5000ms));
    // The engine forgets a count when its source leaves.
    {
        std::unique_lock<std::mutex> model = listener.lockModel();
        listener.counts.erase(stereo);
    }
    TestProcess back("ndi-tone", {"--name", "Stereo", "--channels", "3"});
    EXPECT_TRUE(eventually([&] { return listener.reportsOf(stereo) == 2; }, 5000ms));
    EXPECT_EQ(listener.takeReports().back(), Report(stereo, 3));
}

TEST_F(Probes, AStopEndsTheProbesUnderWayAndNothingIsReportedAfterIt)
{
    // Long waits: the probes of the picture source and of a source that is not there are under
    // way when the stop comes.
    finder.setProbeWaits({5000ms, 5000ms, 5000ms});
    {
        std::unique_lock<std::mutex> model = listener.lockModel();
        listener.counts[picture] = 2;
    }
    finder.start();
    // Every source's probe has its receiver: the picture source's waits its 5 s for audio.
    ASSERT_TRUE(eventually([&] { return finder.probeConnections() >= 3; }, 3000ms));
    const auto before = std::chrono::steady_clock::now();
    finder.stop();
    EXPECT_LT(std::chrono::steady_clock::now() - before, 3000ms);
    const std::vector<Report> reported = listener.takeReports();
    std::this_thread::sleep_for(300ms);
    EXPECT_TRUE(listener.takeReports().empty());
    // Stereo and quad may have been counted; the picture source's probe was cut short.
    for (const Report& report : reported)
        EXPECT_NE(report.first, picture);
}

}  // namespace
