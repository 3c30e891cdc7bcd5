// The receive side: one block of audio per clock tick from every source the routing needs.
#pragma once

#include "records/SourceSlot.h"
#include "records/RoutingTables.h"
#include "records/Semaphore.h"
#include "records/TaskThread.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

// Threads: see THREADS.md (receive step, launch, receive tasks). Each receive task has its own
// disjoint range of records; receivers are made and destroyed off the clock thread, through the
// listener.
class ReceiveStep {
public:
    // Queries and reports of the receive side, answered by the controller.
    class Listener {
    public:
        virtual ~Listener() = default;
        // Clock thread: the record's source needs a receiver of `bandwidth` (it has none, or one
        // of another bandwidth). Asks for one to be made elsewhere and handed over later; true
        // when the request was taken (the record is then marked as waiting), false to ask again
        // next block. Never waits.
        virtual bool requestReceiver(SourceSlot& record, int32_t bandwidth) = 0;
        // Clock thread: a receiver and synchroniser no longer used, to be destroyed elsewhere,
        // synchroniser first. Never waits.
        virtual void retireReceiver(NDIlib_recv_instance_t recv, NDIlib_framesync_instance_t frameSync) = 0;
        // Clock thread: a received source's frames carry another channel count than the record
        // holds, to be applied through the command queue. Never waits.
        virtual void noteChannelCount(const SourceSlot& record, int32_t channels) = 0;
    };

    // Records per receive task: N records have N / kRecordsPerTask + 1 task slots.
    static constexpr size_t kRecordsPerTask = 8;
    // A replacement receiver takes over once it has delivered sound for this many blocks in a
    // row (its synchroniser has settled), or after kTakeOverLimit blocks whatever it delivered.
    static constexpr uint32_t kWarmBlocks = 8;
    static constexpr uint32_t kTakeOverLimit = 200;

    // The slots of a SourceTable (or a test's), each with its container and frame-ready flag
    // (SourceSlot::container, FramesContainer::frameReady).
    ReceiveStep(std::vector<SourceSlot>& records, std::vector<std::unique_ptr<TaskThread>>& receiveTasks,
          Listener* listener);

    // The receive step: waits for the previous block's tasks, releases receivers no longer
    // needed, asks for the receivers of sources newly needed or needing another bandwidth, and
    // passes on channel counts the frames changed.
    void run();
    // Waits for the last block's tasks, waking any still asleep before their capture time so
    // they capture now (clock thread, or the stop).
    void waitForTasks();
    // The bandwidth a record's receiver must ask for now.
    static int32_t wantedBandwidth(const SourceSlot& record)
    {
        return record.videoSourceSnapshot ? NDIlib_recv_bandwidth_highest : NDIlib_recv_bandwidth_audio_only;
    }
    // The launch step: clears the frame-ready flags and starts the next block's tasks: as many
    // as there are groups of eight records with a source to capture or a block to free, at most
    // taskLimit(), in the first task slots. Each takes the next group not taken yet until none
    // is left, so a task held up elsewhere leaves its share to the others; they capture at
    // captureAt (at once when it has passed, or by default), or when the next block comes
    // first.
    void startBlockReceive(std::chrono::steady_clock::time_point captureAt = {});
    // How long before a block is due its audio should be captured: what the last captures took
    // from when they were due to their last task's end, at their slowest of late in two blocks
    // running (fading over a minute or so), with room to spare; between kMinCaptureLead (also
    // before anything is measured) and kMaxCaptureLead. It moves toward that by at most 0.25 ms
    // a second up and 0.05 ms a second down. Updated by run() (clock thread).
    std::chrono::nanoseconds captureLead() const { return std::chrono::nanoseconds(leadNs_); }
    static constexpr std::chrono::nanoseconds kMinCaptureLead = std::chrono::microseconds(500);
    static constexpr std::chrono::nanoseconds kMaxCaptureLead = std::chrono::microseconds(4000);
    // One group's records, first <= index < last (a receive task's work, or a test's).
    void receiveStreamBlock(size_t first, size_t last);
    // Tasks woken a block: the cores this process may run on, when it was made (set by the clock
    // thread between blocks, tests). More threads than cores capture no sooner and each costs a
    // wake-up and a timer every block.
    size_t taskLimit() const { return taskLimit_; }
    void setTaskLimit(size_t limit) { taskLimit_ = limit > 0 ? limit : 1; }
    // Releases the record's frames and hands its synchroniser and receiver (and a replacement
    // warming up) to the listener to be destroyed (clock thread, no task running).
    void releaseReceiver(SourceSlot& record);
    // Hands a replacement warming up back to be destroyed (clock thread, no task running).
    void retireReplacement(SourceSlot& record);

    void setFormat(int32_t sampleRate, int32_t blockSize);
    int32_t getSampleRate() const { return sampleRate; }
    int32_t getBlockSize() const { return blockSize; }

    // Receive-task threads the launch step had to start itself, on the clock thread, because no
    // thread made elsewhere was there for a slot (read by tests and benchmarks).
    std::atomic<uint64_t> tasksStartedHere {0};

private:
    static void receiveJob(void* self, size_t first, size_t last);
    // Whether a group has a source to capture or a block to free.
    bool groupHasWork(size_t first, size_t last) const;
    // Receive task: the replacement's block beside the one in use, `frame`; crossfades into
    // `frame` once the replacement has settled, and copies it there afterwards.
    void takeOver(SourceSlot& record, NDIlib_audio_frame_v2_t& frame);

    std::vector<SourceSlot>& _slots;
    std::vector<std::unique_ptr<TaskThread>>& _receiveTasks;
    int32_t sampleRate = 0;
    int32_t blockSize = 0;
    Listener* listener;
    // When this block's tasks capture, and the groups they share: set before they start, read
    // by them; each group is taken once, by whichever task comes to it first.
    std::chrono::steady_clock::time_point captureAt_ {};
    // Posted once per task by a block that comes before captureAt_ (a device's callbacks are not
    // evenly spaced), so the clock thread waits for the capture, never for a task's sleep.
    Semaphore captureNow_;
    size_t tasksLaunched_ = 0;
    size_t groups_ = 0;
    std::atomic<size_t> nextGroup_ {0};
    size_t taskLimit_ = 1;
    // The capture lead: when the block's last task ended (steady clock, ns; written by the tasks),
    // the slowest capture of late and the lead it gives (clock thread).
    void noteCaptureSpan();
    std::atomic<int64_t> lastTaskEndNs_ {0};
    bool spanPending_ = false;
    double lastSpanNs_ = 0.0;
    double spanPeakNs_ = 0.0;
    int64_t leadNs_ = kMinCaptureLead.count();
};
