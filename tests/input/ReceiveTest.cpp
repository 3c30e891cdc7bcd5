// The receive side against the project's runtime: task slots, receivers made and released as the
// routing needs them, a real tone's channels block by block, frame release.
#include "records/AVFramesContainer.h"
#include "records/SourceSlot.h"
#include "records/SourceTable.h"
#include "records/TaskThread.h"
#include "input/ReceiveStep.h"
#include "support/Eventually.h"
#include "support/RuntimeDir.h"
#include "support/TestProcess.h"

#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <cmath>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

using namespace std::chrono_literals;

namespace {

constexpr int kRate = 48000;
constexpr int kBlock = 512;
const auto kBlockPeriod = std::chrono::microseconds(1000000LL * kBlock / kRate);

// The controller's side of the receive step, as far as these tests need it: channel-count reports
// are recorded.
class RecordingListener : public ReceiveStep::Listener {
public:
    void noteChannelCount(const SourceSlot& record, int32_t channels) override
    {
        std::lock_guard<std::mutex> lock(mutex);
        reports.emplace_back(record.name, channels);
    }
    // As the controller's housekeeping thread would, at once: the record has its receiver
    // before the launch step of the block that asked.
    bool requestReceiver(SourceSlot& record, int32_t bandwidth) override
    {
        ++requests;
        record.recvSettings.source_to_connect_to.p_ndi_name = record.name.c_str();
        record.recvSettings.bandwidth = NDIlib_recv_bandwidth_e(bandwidth);
        NDIlib_recv_instance_t recv = NDIlib_recv_create_v4(&record.recvSettings);
        NDIlib_framesync_instance_t frameSync = NDIlib_framesync_create(recv);
        if (record.frameSync) {
            // Another bandwidth: the replacement warms up beside the receiver in use.
            record.nextRecv = recv;
            record.nextFrameSync = frameSync;
            record.nextBandwidth = bandwidth;
        } else {
            record.recv = recv;
            record.frameSync = frameSync;
            record.bandwidth = bandwidth;
        }
        return true;
    }
    void retireReceiver(NDIlib_recv_instance_t recv, NDIlib_framesync_instance_t frameSync) override
    {
        ++retired;
        NDIlib_framesync_destroy(frameSync);
        NDIlib_recv_destroy(recv);
    }
    size_t reportCount()
    {
        std::lock_guard<std::mutex> lock(mutex);
        return reports.size();
    }

    std::mutex mutex;
    std::vector<std::pair<std::string, int>> reports;
    int requests = 0;  // clock thread (the test's)
    int retired = 0;
};

// The controller's per-source collections, kept the way the command queue keeps them.
class ReceiveSide : public ::testing::Test {
protected:
    ~ReceiveSide() override
    {
        // As at shutdown: tasks finish, frames go back before their synchronisers do.
        for (auto& task : tasks)
            if (task)
                task->wait();
        for (auto& record : records)
            if (record.frameSync || record.recv)
                rx.releaseReceiver(record);
    }

    // What applying SourceAdded does to the slots for a new name.
    SourceSlot& addSource(const std::string& name, bool withContainer = true)
    {
        SourceSlot& slot = sources.addNow(name, withContainer ? std::make_unique<AVFramesContainer>() : nullptr);
        tasks.resize(records.size() / 8 + 1);
        return slot;
    }
    FramesContainer& container(const std::string& name) { return *sources.container(name); }

    // One block as the routing callback runs it; `queue` stands for the command queue, applied
    // between the receive step and the launch of the next block's tasks.
    void block(const std::function<void()>& queue = {})
    {
        rx.run();
        if (queue)
            queue();
        rx.startBlockReceive();
    }
    // Blocks paced like the clock, so the synchroniser is read at its real rate.
    void pacedBlocks(int count, const std::function<void()>& afterEach = {})
    {
        for (int i = 0; i < count; ++i) {
            std::this_thread::sleep_until(nextBlock);
            nextBlock += kBlockPeriod;
            block();
            rx.run();  // the transmit step's view: this block's capture
            if (afterEach)
                afterEach();
        }
    }

    RuntimeDir dir;
    SourceTable sources {32};
    std::vector<SourceSlot>& records = sources.list();
    std::vector<std::unique_ptr<TaskThread>> tasks;
    RecordingListener listener;
    ReceiveStep rx {records, tasks, &listener};
    std::chrono::steady_clock::time_point nextBlock = std::chrono::steady_clock::now();

    void SetUp() override
    {
        rx.setFormat(kRate, kBlock);
    }
};

struct ChannelMeasure {
    double freqHz;
    double rms;
};

ChannelMeasure measure(const std::vector<float>& samples)
{
    int rising = 0;
    double energy = 0.0;
    for (size_t i = 0; i < samples.size(); ++i) {
        energy += double(samples[i]) * samples[i];
        if (i > 0 && samples[i - 1] < 0.0f && samples[i] >= 0.0f)
            ++rising;
    }
    const double seconds = double(samples.size()) / kRate;
    return {rising / seconds, std::sqrt(energy / double(samples.size()))};
}

bool audible(const NDIlib_audio_frame_v2_t& frame)
{
    if (!frame.p_data || frame.no_channels <= 0)
        return false;
    for (int i = 0; i < frame.no_samples; ++i)
        if (std::fabs(frame.p_data[i]) > 0.05f)
            return true;
    return false;
}

TEST_F(ReceiveSide, EveryRoutedRecordIsCapturedOnceABlockByNoMoreTasksThanCoresOrGroupsAtWork)
{
    struct Case {
        size_t records;
        size_t taskLimit;
        int idleGroup;  // a group of eight nothing routes, or -1
    };
    const Case cases[] = {
        {0, 64, -1}, {1, 64, -1}, {7, 64, -1}, {8, 64, -1}, {9, 64, -1}, {15, 64, -1}, {16, 64, -1},
        // A group at rest in the middle wakes nobody and its records are left alone.
        {24, 64, 1}, {32, 2, 1},
        // Fewer tasks than groups: they share the groups out (the last case is used below).
        {17, 1, -1}, {24, 2, -1},
    };
    for (const Case& c : cases) {
        const size_t n = c.records;
        SCOPED_TRACE(std::to_string(n) + " records, at most " + std::to_string(c.taskLimit) +
                     " tasks, group at rest " + std::to_string(c.idleGroup));
        for (auto& record : records)
            if (record.frameSync)
                rx.releaseReceiver(record);
        sources.clear();
        tasks.clear();
        listener.requests = 0;
        rx.setTaskLimit(c.taskLimit);
        const auto routed = [&](size_t i) { return int(i / 8) != c.idleGroup; };
        for (size_t i = 0; i < n; ++i)
            addSource("MACHINE (Source " + std::to_string(i) + ")").routedSnapshot = routed(i);
        ASSERT_EQ(tasks.size(), n == 0 ? 0u : n / 8 + 1);

        // The receive step asks for the receivers (made at once here); the tasks launched
        // at the end of the same block capture with them.
        block();
        size_t working = 0;
        for (size_t g = 0; 8 * g < n; ++g)
            working += routed(8 * g) ? 1 : 0;
        const size_t launched = std::min(working, c.taskLimit);
        for (size_t i = 0; i < tasks.size(); ++i)
            EXPECT_EQ(tasks[i] && tasks[i]->launched(), i < launched) << "task slot " << i;
        rx.run();
        for (size_t i = 0; i < n; ++i) {
            const SourceSlot& record = records[i];
            const FramesContainer& frames = container(record.name);
            EXPECT_EQ(record.frameSync != nullptr, routed(i)) << record.name;
            EXPECT_EQ(frames.frameReady, routed(i)) << record.name;
            EXPECT_EQ(frames.audioFrame.no_samples, routed(i) ? kBlock : 0) << record.name;
            EXPECT_EQ(frames.blocksCaptured.load(), routed(i) ? 1u : 0u) << record.name;
        }
    }
    rx.setTaskLimit(64);
    // Launched with a capture time, the tasks capture then and not before: as late as the next
    // block allows.
    const auto captured = [&] {
        uint64_t blocks = 0;
        for (const auto& record : records)
            blocks += container(record.name).blocksCaptured.load();
        return blocks;
    };
    const uint64_t before = captured();
    const auto captureAt = std::chrono::steady_clock::now() + 100ms;
    rx.startBlockReceive(captureAt);
    std::this_thread::sleep_for(30ms);
    EXPECT_EQ(captured(), before) << "not before the capture time";
    std::this_thread::sleep_until(captureAt + 200ms);
    EXPECT_EQ(captured(), before + records.size()) << "at the capture time, with no block to wait";
    rx.run();
    for (const auto& record : records)
        EXPECT_TRUE(container(record.name).frameReady) << record.name;
    // A block that comes before the capture time (a device's callback early) has the tasks
    // capture at once: the clock thread waits for the capture, not for their sleep.
    const auto early = std::chrono::steady_clock::now();
    rx.startBlockReceive(early + 5s);
    rx.run();
    EXPECT_LT(std::chrono::steady_clock::now(), early + 2s);
    EXPECT_EQ(captured(), before + 2 * records.size());
    rx.startBlockReceive(std::chrono::steady_clock::now() + 100ms);
    std::this_thread::sleep_for(30ms);
    EXPECT_EQ(captured(), before + 2 * records.size()) << "no post left over for the next block";
    rx.run();

    // An empty or inverted range touches nothing.
    sources.clear();
    tasks.clear();
    addSource("MACHINE (Edge)").routedSnapshot = true;
    rx.receiveStreamBlock(1, 1);
    rx.receiveStreamBlock(1, 0);
    rx.receiveStreamBlock(0, 0);
    EXPECT_EQ(records[0].frameSync, nullptr);
}

// The capture lead: what the captures of late took, from when they were due to their last
// task's end, with room to spare. Two late captures in a row raise it, however they came to be
// late; one alone does not. It moves slowly (each move shifts every synchroniser's fill, which
// its loop follows by pitch): up by at most 0.25 ms and down by at most 0.05 ms a second of
// blocks, and back down once the captures have been quick for minutes.
TEST_F(ReceiveSide, TheCaptureLeadFollowsTheSlowestCapturesOfLateSlowly)
{
    for (int i = 0; i < 4; ++i)
        addSource("MACHINE (Lead " + std::to_string(i) + ")").routedSnapshot = true;
    EXPECT_EQ(rx.captureLead(), ReceiveStep::kMinCaptureLead) << "before anything was measured";
    const double blocksPerSecond = double(kRate) / kBlock;
    std::chrono::nanoseconds fastestRise {0};
    std::chrono::nanoseconds fastestFall {0};
    const auto quickBlocks = [&](int count) {
        for (int i = 0; i < count; ++i) {
            const auto was = rx.captureLead();
            rx.run();
            rx.startBlockReceive(std::chrono::steady_clock::now());
            fastestRise = std::max(fastestRise, rx.captureLead() - was);
            fastestFall = std::max(fastestFall, was - rx.captureLead());
        }
        rx.run();
    };
    const auto lateBlock = [&] {
        rx.startBlockReceive(std::chrono::steady_clock::now() - 3ms);  // due 3 ms ago
        rx.run();
    };
    quickBlocks(100);
    const auto quick = rx.captureLead();
    EXPECT_LT(quick, ReceiveStep::kMinCaptureLead + 1ms) << "a few receivers on a quiet machine";

    lateBlock();
    quickBlocks(200);
    EXPECT_LE(rx.captureLead(), quick + 100us) << "one late capture alone";
    lateBlock();
    lateBlock();
    quickBlocks(int(blocksPerSecond));
    EXPECT_GT(rx.captureLead(), quick + 150us) << "two in a row: rising";
    EXPECT_LT(rx.captureLead(), quick + 350us) << "by 0.25 ms a second";
    quickBlocks(int(12 * blocksPerSecond));
    EXPECT_GE(rx.captureLead(), 3ms) << "there, and held";
    EXPECT_LE(rx.captureLead(), ReceiveStep::kMaxCaptureLead);
    quickBlocks(int(600 * blocksPerSecond));
    EXPECT_LE(rx.captureLead(), quick + 100us) << "ten minutes of quick captures undo it";
    EXPECT_LE(fastestRise.count(), 0.00025e9 / blocksPerSecond + 2);
    EXPECT_LE(fastestFall.count(), 0.00005e9 / blocksPerSecond + 2);

    // A launch at no set time (tests, the first block) says nothing of how long capturing takes.
    rx.startBlockReceive();
    rx.run();
    rx.startBlockReceive();
    rx.run();
    EXPECT_LE(rx.captureLead(), quick + 100us);
}

TEST_F(ReceiveSide, OnlyANeededActiveSourceWithAContainerGetsAReceiver)
{
    struct Case {
        const char* what;
        bool routed;
        bool video;
        bool active;
        bool container;
        bool receives;
    };
    const Case cases[] = {
        {"not needed", false, false, true, true, false},
        {"routed", true, false, true, true, true},
        {"video source only", false, true, true, true, true},
        {"routed but gone", true, false, false, true, false},
        {"routed without a container", true, false, true, false, false},
    };
    for (const Case& c : cases) {
        SourceSlot& record = addSource(std::string("MACHINE (") + c.what + ")", c.container);
        record.routedSnapshot = c.routed;
        record.videoSourceSnapshot = c.video;
        record.active = c.active;
    }
    for (int i = 0; i < 3; ++i)
        block();
    rx.run();
    for (size_t i = 0; i < records.size(); ++i) {
        SCOPED_TRACE(cases[i].what);
        EXPECT_EQ(records[i].frameSync != nullptr, cases[i].receives);
        EXPECT_EQ(records[i].recv != nullptr, cases[i].receives);
        // A source without a container has no block to be ready with.
        EXPECT_EQ(records[i].container && records[i].container->frameReady, cases[i].receives);
    }
}

TEST_F(ReceiveSide, AToneIsReceivedFromTheBlockAfterItIsNeededUntilTheStepAfterItIsNot)
{
    TestProcess tone("ndi-tone", {"--name", "Routed", "--freq", "500,1500"});
    const std::string name = localSourceName("Routed");
    addSource(name);
    SourceSlot& record = records[0];
    FramesContainer& frame = container(name);

    for (int i = 0; i < 3; ++i)
        block();
    EXPECT_EQ(record.recv, nullptr);
    EXPECT_FALSE(container(name).frameReady);
    EXPECT_FALSE(tasks[0] && tasks[0]->launched()) << "a task woken for a source nothing routes";

    // Routed while the queue is applied: the next receive step has the receiver made, and
    // nothing is captured yet.
    block([&] { record.routedSnapshot = true; });
    rx.run();
    ASSERT_NE(record.frameSync, nullptr);
    EXPECT_NE(record.recv, nullptr);
    EXPECT_FALSE(container(name).frameReady);
    EXPECT_EQ(frame.audioFrame.p_data, nullptr);
    EXPECT_EQ(frame.audioFrame.no_samples, 0);

    // The next block is captured: exactly one block at the device's format.
    rx.startBlockReceive();
    rx.run();
    EXPECT_TRUE(container(name).frameReady);
    EXPECT_EQ(frame.audioFrame.no_samples, kBlock);
    EXPECT_EQ(frame.audioFrame.sample_rate, kRate);
    EXPECT_EQ(frame.frameSync.load(), record.frameSync);

    // Once the tone plays through, every block carries both channels in planar layout.
    int waited = 0;
    while (!audible(frame.audioFrame) && waited++ < 500)
        pacedBlocks(1);
    ASSERT_TRUE(audible(frame.audioFrame)) << "no audio within " << waited << " blocks";
    pacedBlocks(20);  // past the onset
    std::vector<float> channel[2];
    pacedBlocks(60, [&] {
        ASSERT_TRUE(container(name).frameReady);
        ASSERT_EQ(frame.audioFrame.no_channels, 2);
        ASSERT_EQ(frame.audioFrame.no_samples, kBlock);
        ASSERT_EQ(frame.audioFrame.channel_stride_in_bytes, kBlock * 4);
        for (int c = 0; c < 2; ++c)
            channel[c].insert(channel[c].end(), frame.audioFrame.p_data + c * kBlock,
                              frame.audioFrame.p_data + (c + 1) * kBlock);
    });
    const double freqs[] = {500.0, 1500.0};
    for (int c = 0; c < 2; ++c) {
        SCOPED_TRACE("channel " + std::to_string(c));
        const ChannelMeasure m = measure(channel[c]);
        EXPECT_NEAR(m.freqHz, freqs[c], freqs[c] * 0.02);
        EXPECT_NEAR(20.0 * std::log10(m.rms * std::sqrt(2.0)), -20.0, 1.0);  // the tone's level
    }

    // Gone from the network while routed: not captured any more, the receiver stays.
    block([&] { record.active = false; });
    rx.run();
    EXPECT_FALSE(container(name).frameReady);
    EXPECT_EQ(frame.audioFrame.p_data, nullptr);
    EXPECT_NE(record.frameSync, nullptr);
    block([&] { record.active = true; });

    // Unrouted: that block's task still releases last block's audio; the next step releases the
    // receiver.
    block([&] { record.routedSnapshot = false; });
    EXPECT_NE(record.frameSync, nullptr);
    rx.run();
    EXPECT_EQ(record.frameSync, nullptr);
    EXPECT_EQ(record.recv, nullptr);
    EXPECT_EQ(frame.frameSync.load(), nullptr);
    EXPECT_EQ(frame.audioFrame.p_data, nullptr);
    EXPECT_FALSE(container(name).frameReady);
    rx.startBlockReceive();
    EXPECT_FALSE(tasks[0]->launched()) << "nothing left to capture or free";

    // Routed again: a new receiver one block later, captured in the block after.
    rx.startBlockReceive();
    block([&] { record.routedSnapshot = true; });
    rx.run();
    EXPECT_NE(record.frameSync, nullptr);
    EXPECT_FALSE(container(name).frameReady);
    rx.startBlockReceive();
    rx.run();
    EXPECT_TRUE(container(name).frameReady);

    tone.signal(SIGTERM);
    EXPECT_EQ(tone.wait(5s), 0);
}

TEST_F(ReceiveSide, AReleasedFrameIsReleasedOnceAndADestroyedContainerGivesItsFramesBack)
{
    TestProcess tone("ndi-tone", {"--name", "Frames", "--video", "128x72"});
    const std::string name = localSourceName("Frames");
    // A video source: its receiver takes pictures as well as audio.
    SourceSlot& record = addSource(name);
    record.routedSnapshot = true;
    record.videoSourceSnapshot = true;
    auto& av = static_cast<AVFramesContainer&>(container(name));

    int waited = 0;
    pacedBlocks(2);
    while (!audible(av.audioFrame) && waited++ < 500)
        pacedBlocks(1);
    ASSERT_TRUE(audible(av.audioFrame));
    while (!av.videoFrame.p_data && waited++ < 1000) {
        NDIlib_framesync_capture_video(record.frameSync, &av.videoFrame,
                                       NDIlib_frame_format_type_progressive);
        if (!av.videoFrame.p_data)
            pacedBlocks(1);
    }
    ASSERT_NE(av.videoFrame.p_data, nullptr);

    // The synchroniser lends a released buffer to the next capture: a second release of the
    // container's old frame would take it from that capture's holder.
    float* const held = av.audioFrame.p_data;
    av.freeBuffer();
    EXPECT_EQ(av.audioFrame.p_data, nullptr);
    EXPECT_EQ(av.audioFrame.no_channels, 0);
    EXPECT_EQ(av.videoFrame.p_data, nullptr);
    NDIlib_audio_frame_v2_t mine;
    NDIlib_framesync_capture_audio(record.frameSync, &mine, kRate, 0, kBlock);
    ASSERT_EQ(mine.p_data, held);  // the buffer the container gave back
    av.freeBuffer();
    rx.startBlockReceive();  // its task releases the container's frame, if it held one
    rx.run();
    EXPECT_TRUE(container(name).frameReady);
    EXPECT_NE(av.audioFrame.p_data, mine.p_data);
    NDIlib_framesync_free_audio(record.frameSync, &mine);

    // Destroying a container that holds a frame gives the frame back.
    float* const last = av.audioFrame.p_data;
    ASSERT_NE(last, nullptr);
    record.container.reset();  // as the engine's reclaim leaves the slot
    NDIlib_audio_frame_v2_t next[2];
    for (auto& f : next)
        NDIlib_framesync_capture_audio(record.frameSync, &f, kRate, 0, kBlock);
    EXPECT_TRUE(next[0].p_data == last || next[1].p_data == last);
    for (auto& f : next)
        NDIlib_framesync_free_audio(record.frameSync, &f);
}

TEST_F(ReceiveSide, PicturesAreAskedForOnlyForAVideoSourceAndTheFramesTellTheChannelCount)
{
    TestProcess tone("ndi-tone", {"--name", "Camera", "--channels", "4", "--video", "128x72"});
    const std::string name = localSourceName("Camera");
    SourceSlot& record = addSource(name);
    FramesContainer& frame = container(name);
    record.routedSnapshot = true;
    block();
    ASSERT_EQ(listener.requests, 1);
    EXPECT_EQ(record.bandwidth, NDIlib_recv_bandwidth_audio_only);

    // The receiver's own frames give the count, once, and not again once it is applied.
    ASSERT_TRUE(eventually([&] {
        pacedBlocks(1);
        return listener.reportCount() > 0;
    }, 5000ms));
    EXPECT_EQ(listener.reports, (std::vector<std::pair<std::string, int>> {{name, 4}}));
    record.numChannels = 4;
    pacedBlocks(20);
    EXPECT_EQ(listener.reportCount(), 1u);

    // A sender takes its pictures: a receiver at full bandwidth warms up beside the one in use
    // and its audio takes over; the block keeps every channel's audio throughout.
    record.videoSourceSnapshot = true;
    block();
    ASSERT_EQ(listener.requests, 2);
    ASSERT_NE(record.nextFrameSync, nullptr);
    EXPECT_EQ(record.nextBandwidth, NDIlib_recv_bandwidth_highest);
    int blocks = 0;
    while (!record.swapReady && blocks++ < int(ReceiveStep::kTakeOverLimit) + 5) {
        pacedBlocks(1);
        ASSERT_EQ(frame.audioFrame.no_channels, 4);
    }
    EXPECT_TRUE(record.swapReady);
    EXPECT_LT(blocks, int(ReceiveStep::kTakeOverLimit)) << "the replacement never delivered sound";
    EXPECT_TRUE(audible(frame.audioFrame));
    // No longer needed before the controller swaps it in: it stays, swapped in all the same.
    record.videoSourceSnapshot = false;
    rx.run();
    EXPECT_NE(record.nextFrameSync, nullptr);
    // A replacement still warming up goes back when the bandwidth it brings is not needed.
    listener.retired = 0;
    record.swapReady = false;
    rx.run();
    EXPECT_EQ(record.nextFrameSync, nullptr);
    EXPECT_EQ(listener.retired, 1);
    EXPECT_EQ(listener.requests, 2);
}

}  // namespace
