// The receive side: one block of audio per clock tick from every source the routing needs.
#pragma once

#include "controller/NDIRecvData.h"
#include "controller/RoutingTables.h"
#include "controller/TaskThread.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

class NDISourceFinder;

// Threads: run and startBlockReceive on the clock thread; receiveStreamBlock on the receive
// tasks, each on its own disjoint range of records; the finder pass on a task thread of its own,
// made with this object. While receive tasks are in flight nothing else touches records,
// containers or task slots. Receivers are made and destroyed off the clock thread, through the
// listener; no step here creates a thread or, in a steady block, allocates.
class NDIRx {
public:
    // Queries and reports of the receive side, answered by the controller.
    class Listener {
    public:
        virtual ~Listener() = default;
        virtual bool supportVideo() = 0;
        virtual bool isVideoSourceConnected(std::string name) const = 0;
        virtual void updateSourceChannelsInUI(const std::string& name, int channels) = 0;
        virtual void updateSourceChannelCounts(const std::string& name, int channels) = 0;
        // Clock thread: the record's source is needed and has no receiver. Asks for one to be
        // made elsewhere and handed over later; true when the request was taken (the record is
        // then marked as waiting), false to ask again next block. Never waits.
        virtual bool requestReceiver(NDIRecvData& record) = 0;
        // Clock thread: a receiver and synchroniser no longer used, to be destroyed elsewhere,
        // synchroniser first. Never waits.
        virtual void retireReceiver(NDIlib_recv_instance_t recv, NDIlib_framesync_instance_t frameSync) = 0;
    };

    using Snapshot = std::vector<std::pair<std::string, int32_t>>;
    // Records per receive task: N records have N / kRecordsPerTask + 1 task slots.
    static constexpr size_t kRecordsPerTask = 8;

    NDIRx(std::vector<NDIRecvData>& records, SourceFrames& sourceFrames,
          SourceUsageCounts& usageCounts, SourceFrameReady& frameReady,
          std::vector<std::unique_ptr<TaskThread>>& receiveTasks, NDISourceFinder* sourceFinder,
          Listener* listener);

    // The receive step: waits for the previous block's tasks, releases receivers no longer
    // needed, asks for the receivers of sources newly needed, starts a finder pass when one is
    // due.
    void run();
    // The launch step: clears the frame-ready flags and starts the next block's tasks, one per
    // group of eight records; they capture at captureAt (at once when it has passed, or by
    // default).
    void startBlockReceive(std::chrono::steady_clock::time_point captureAt = {});
    // One receive task: the records with first <= index < last.
    void receiveStreamBlock(size_t first, size_t last);
    // Releases the record's frames and hands its synchroniser and receiver to the listener to be
    // destroyed (clock thread, no task running).
    void releaseReceiver(NDIRecvData& record);
    // Clock thread, applying a new source: room in the finder's snapshots for every record, so
    // that the receive step fills them without allocating.
    void makeRoomForRecord(const std::string& name);
    // Waits for a finder pass still running (shutdown).
    void waitForFinder();

    void setFormat(int32_t sampleRate, int32_t blockSize);
    int32_t getSampleRate() const { return sampleRate; }
    int32_t getBlockSize() const { return blockSize; }
    Listener* getListener() const { return listener; }

    std::atomic<bool> stopRequested {false};
    // Receive-task threads the launch step had to start itself, on the clock thread, because no
    // thread made elsewhere was there for a slot (read by tests and benchmarks).
    std::atomic<uint64_t> tasksStartedHere {0};

private:
    static void receiveJob(void* self, size_t first, size_t last);
    static void finderJob(void* self, size_t, size_t);

    std::vector<NDIRecvData>& _ndiRecvDataList;
    SourceFrames& _sourceFrames;
    SourceUsageCounts& _sourceUsageCount;
    SourceFrameReady& _sourceFrameReady;
    std::vector<std::unique_ptr<TaskThread>>& _receiveTasks;
    bool finderDue = false;
    int32_t sampleRate = 0;
    int32_t blockSize = 0;
    TaskThread finderTask;
    // What the next pass reads: written by the clock thread while no pass runs, and grown by
    // makeRoomForRecord under passMutex, which the pass holds while it copies the list.
    Snapshot passSnapshot;
    std::mutex passMutex;
    size_t passCount = 0;
    NDISourceFinder* sourceFinder;
    Listener* listener;
    bool firstStep = true;
    std::chrono::system_clock::time_point channelsUpdateTimePoint;
    // When this block's tasks capture: set before they start, read by them.
    std::chrono::steady_clock::time_point captureAt_ {};
    Snapshot snapshot;  // reused block after block
};
