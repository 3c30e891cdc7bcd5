// The block engine: the routing tables and the steps of one block, on the clock thread.
#pragma once

#include "controller/CommandQueue.h"
#include "controller/Handover.h"
#include "controller/Housekeeping.h"
#include "controller/ReportQueue.h"
#include "controller/RetiredObjects.h"
#include "input/ReceiveStep.h"
#include "records/SourceSlot.h"
#include "records/SourceTable.h"
#include "records/RoutingTables.h"
#include "records/TaskThread.h"
#include "transport/TransmitStep.h"
#include "transport/VideoRunner.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

// Threads: see THREADS.md. Owns the tables; changes them only in the queue step of a block, by
// applying queued commands. Other threads read the tables under the model lock (the command
// queue's) and change them only through commands. In a block it allocates nothing, frees nothing,
// logs nothing and starts no thread: new entries come made in their commands, what it drops goes
// to the housekeeping thread, and what the user interface must learn goes out as reports.
class BlockEngine : private ReceiveStep::Listener {
public:
    // Table entries, slots and receive-task threads kept room for, so that a change of the
    // routing inside these sizes never grows a table on the clock thread.
    static constexpr size_t kTableRoom = 1024;

    BlockEngine(CommandQueue& queue, Housekeeping& housekeeping);
    ~BlockEngine() override;

    // --- one block (clock thread) ------------------------------------------------------------
    // The receive and transmit steps (once routing), the monitor mix on the given outputs, the
    // queue step (skipped when the model lock is busy), the video step, the launch of the next
    // receive tasks and the hand-over, in that order.
    void runBlock(float* const* outputs = nullptr, int numOutputs = 0, int numSamples = 0);
    // The format every receive block and sender frame has (before the first block).
    void setFormat(int sampleRate, int blockSize);
    int32_t sampleRate() const { return _sampleRate; }
    int32_t blockSize() const { return _blockSize; }
    // Whether the outputs handed to runBlock are a sound card's: "Monitor" is played on them
    // (any thread: the clock may move off the sound card and back while the blocks run).
    void setPlaysOutput(bool plays) { _playsOutput.store(plays, std::memory_order_release); }
    bool playsOutput() const { return _playsOutput.load(std::memory_order_acquire); }
    // The receive, transmit and video steps run from here on (the page is ready).
    void startRouting() { _routing.store(true, std::memory_order_release); }
    bool routing() const { return _routing.load(std::memory_order_acquire); }

    // Any thread while no clock runs (start-up, tests): applies every queued command, waiting
    // for the model lock and for a video pass still running.
    void processQueue();
    // Tests: how long a source that left keeps its slot while nothing needs it (10 s by default;
    // looked at every 250 ms, or every grace time when that is shorter).
    void setReclaimGrace(std::chrono::milliseconds grace) { _reclaimGrace = grace; }

    // The stop, once no block runs: waits for the tasks and the pass, then destroys every NDI
    // sender, container and receiver still held (before the library goes).
    void waitForSteps();
    void releaseAll();

    // What the clock thread tells the user interface, and what it hands the housekeeping thread.
    ReportQueue& reports() { return _reports; }
    Handover& handover() { return _handover; }
    // Loads whose senders are in force (SendersInitialized applied) and sender clears applied.
    uint64_t loadsInForce() const { return _loadsInForce.load(std::memory_order_acquire); }
    // Grows with every change of what the mapping file holds (senders, channel counts, routes,
    // video sources, delays) once it is in the tables: the autosave writes when it moves. A move
    // wakes the housekeeping thread, which tells the autosave (MappingSession::routingMayHaveMoved).
    uint64_t routingGeneration() const { return _routingGeneration.load(std::memory_order_acquire); }
    // The ticket of the last command applied: what the routing state's revision is once the
    // housekeeping thread has taken the tables after it. Read under the model lock, it matches
    // the tables. Every applied command wakes the housekeeping thread.
    uint64_t appliedTicket() const { return _appliedTicket.load(std::memory_order_acquire); }

    // --- the tables, read under the model lock (the clock thread reads its own without it) ---
    std::mutex& queueMutex() { return _queue.mutex(); }
    const SenderRecords& ndiSendersData() const { return _ndiSendersData; }
    // Every source in one slot (its receiver, container, ready flag and presence), found by
    // name through one index; slots given back wait for the next new source.
    const SourceTable& sources() const { return _sources; }
    size_t receiveTaskCount() const { return _receiveTasks.size(); }
    size_t spareTaskCount() const { return _spareTasks.size(); }
    bool isVideoSourceConnected(const std::string& name) const;
    // The labels of sources' channels, kept by source name also while a source is away (the
    // clock thread never reads them): written by the routing service and a mapping file's load
    // under the model lock, each change marked by a SourceLabelChanged command. No trailing "".
    using SourceLabels = SourceChannelLabels;
    const SourceLabels& sourceLabels() const { return _sourceLabels; }
    void setSourceLabelsLocked(const std::string& source, std::vector<std::string> labels);
    // What the "Monitor" output listens to, as in force (read under the model lock).
    const RoutingSnapshot::Listen& listen() const { return _listen; }
    // The crosspoints that take from a source (and a listen to one of its channels), counted
    // from the routing in force.
    int32_t routesFrom(const std::string& source) const;

    // Figures of the clock thread, read by benchmarks (any thread).
    struct ClockStats {
        std::atomic<int64_t> longestLockWaitNs {0};   // longest wait for a lock it took
        std::atomic<int64_t> queueStepsSkipped {0};  // blocks that found the model lock busy
        std::atomic<int64_t> commandsApplied {0};    // queued commands applied so far
    };
    const ClockStats& clockStats() const { return _clockStats; }
    VideoRunner& videoRunner() { return _videoRunner; }
    ReceiveStep& ndiRx() { return _ndiRx; }

private:
    // Each drops at most one of each kind of retired object (applyQueued checks the room first).
    void applyMessage(QueuedCommand& message);
    void applySourceRemoved(command::SourceRemoved& message);
    void applySourceAdded(command::SourceAdded& message);
    void applySenderRemoved(command::SenderRemoved& message);
    void applySenderAdded(command::SenderAdded& message);
    void applySenderReshaped(command::SenderReshaped& message);
    // A sender and its table entries to the retiring lists (caller holds the video lock).
    void retireSender(SenderRecords::iterator it);
    void applySourceChannelsChanged(command::SourceChannelsChanged& message);
    // `ticket` names the command in a refusal's report.
    void applySenderChannelChanged(command::SenderChannelChanged& message, uint64_t ticket);
    void applyVideoSourceChanged(command::VideoSourceChanged& message);
    void applySendersInitialized(const command::SendersInitialized& message);
    void applyReceiverCreated(command::ReceiverCreated& message);
    void applyDelayChanged(command::DelayChanged& message);
    // The queue step, with a try-lock; and the applying of what is queued (caller holds the
    // model lock), which stops at a command the running video pass would see, or one there is
    // no room for this block unless `growing` (no clock runs: the lists may grow).
    void processQueueStep();
    void applyQueued(bool growing);
    // Counts each slot's routes afresh from the mappings, and resolves the senders' feeds.
    void resolveRoutes();
    std::unique_lock<std::mutex> lockVideo(const std::string& sender);
    void noteLockWait(std::chrono::steady_clock::duration waited);
    // ReceiveStep::Listener: receivers asked for and retired by the receive step (clock thread).
    bool requestReceiver(SourceSlot& record, int32_t bandwidth) override;
    void noteChannelCount(const SourceSlot& record, int32_t channels) override;
    void retireReceiver(NDIlib_recv_instance_t recv, NDIlib_framesync_instance_t frameSync) override;
    // Holding the model lock with no receive task or video pass running: replacement receivers
    // whose audio has taken over get their handles swapped in.
    void swapReceivers();
    // End of a block: the retired objects and requests to the housekeeping thread, if its lock
    // is free.
    void handOver();
    // Holding the model lock with the queue applied and no task or pass running: gives back the
    // slots of sources that left more than the grace time ago and that nothing needs, and
    // retires the receive tasks no longer needed.
    void reclaimSlots(std::chrono::steady_clock::time_point now, bool growing);
    bool slotNeeded(const SourceSlot& record, std::chrono::steady_clock::time_point now) const;
    void spareTask(std::unique_ptr<TaskThread> task);
    void refreshNeededSnapshots();
    // "Monitor"'s mix on the outputs, or in its place, crossfaded, the channel listened to.
    void playMonitorMix(float* const* outputs, int numOutputs, int numSamples);
    // What the listen asks for, resolved to a container or a sender record, after the routes.
    void resolveListen();
    struct ListenFeed {
        const FramesContainer* container = nullptr;
        const NDISenderData* sender = nullptr;
        int32_t channel = -1;
        bool operator==(const ListenFeed& other) const
        {
            return container == other.container && sender == other.sender && channel == other.channel;
        }
        bool operator!=(const ListenFeed& other) const { return !(*this == other); }
    };
    // The feed's samples this block, or null (gone, not delivering, no such channel).
    const float* listenSamples(const ListenFeed& feed, int numSamples) const;
    void report(EngineReport::Kind kind, size_t slot, int64_t value, const std::string& text = std::string(),
                uint64_t ticket = 0);
    size_t slotOf(const SourceSlot& record) const { return _sources.positionOf(record); }

    CommandQueue& _queue;
    Housekeeping& _housekeeping;
    int32_t _blockSize = 0;
    int32_t _sampleRate = 0;
    std::atomic<bool> _playsOutput {false};
    std::atomic<bool> _routing {false};

    SenderRecords _ndiSendersData;
    SourceLabels _sourceLabels;
    RoutingSnapshot::Listen _listen;
    // The listen as the monitor mix plays it (clock thread): what it asks for, what it plays and
    // how far that is faded in (0 .. ChannelMixer::kRampSamples).
    ListenFeed _listenWanted;
    ListenFeed _listenPlaying;
    int _listenPosition = 0;
    SourceTable _sources {kTableRoom};
    std::vector<std::unique_ptr<TaskThread>> _receiveTasks;
    // Threads of receive tasks no longer needed, kept for the next ones.
    std::vector<std::unique_ptr<TaskThread>> _spareTasks;
    bool _routesChanged = false;
    // "Monitor"'s record while it is in the tables (resolved with the routes; clock thread).
    const NDISenderData* _monitorRecord = nullptr;
    std::atomic<std::chrono::milliseconds> _reclaimGrace {std::chrono::milliseconds(10000)};
    std::chrono::steady_clock::time_point _nextReclaimLook {};

    ReceiveStep _ndiRx;
    TransmitStep _ndiTx;
    VideoRunner _videoRunner;

    ReportQueue _reports;
    bool _reported = false;  // since the last hand-over
    bool _routingMoved = false;  // since the last hand-over: the autosave hears of it that way
    std::atomic<uint64_t> _loadsInForce {0};
    std::atomic<uint64_t> _routingGeneration {0};
    std::atomic<uint64_t> _appliedTicket {0};
    bool _stateMoved = false;  // a command applied since the last hand-over

    // Hand-over to the housekeeping thread (THREADS.md).
    RetiredObjects _retiring;
    std::vector<Handover::ReceiverRequest> _pendingRequests;
    std::vector<Handover::CountReport> _pendingCounts;
    Handover _handover;
    ClockStats _clockStats;
};
