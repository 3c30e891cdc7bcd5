// The routing engine: the routing model, the command queue that changes it, and the block steps.
#pragma once

#include "controller/AudioControllerMessage.h"
#include "controller/Housekeeping.h"
#include "controller/MappingFile.h"
#include "records/NDIRecvData.h"
#include "controller/RetiredObjects.h"
#include "records/RoutingTables.h"
#include "controller/SignalReport.h"
#include "controller/SourceTrackingInfo.h"
#include "records/TaskThread.h"
#include "input/NDIRx.h"
#include "input/NDISourceFinder.h"
#include "transport/NDITx.h"
#include "transport/VideoRunner.h"

#include <juce_audio_devices/juce_audio_devices.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <future>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

class VirtualAudioDevice;

// Threads: see THREADS.md (every thread, the phases of runBlock, the lock order, the hand-over).
class AudioController : public juce::AudioDeviceManager,
                        public juce::AudioIODeviceCallback,
                        private NDIRx::Listener,
                        private NDISourceFinder::Listener {
public:
    // The engine's reports to the user interface (the bridge). The listener outlives the
    // controller. Which thread makes each call: THREADS.md.
    class Listener {
    public:
        virtual void sendersInitialized(std::unordered_map<std::string, std::vector<ChannelMapping>>& mappings,
                                        std::unordered_map<std::string, std::string>& videoSources) = 0;
        virtual void addSourceToUI(const std::string& name, int channels) = 0;
        virtual void removeSourceFromUI(const std::string& name) = 0;
        virtual void updateSourceChannelsInUI(const std::string& name, int channels) = 0;
        virtual void setAVDelayInUI(const std::string& senderName, int delay) = 0;
        // A sender was just made, before it is queued: failure is empty when it is on the
        // network, else what the page shows of it. Never for "Monitor". From the thread that
        // made it (the GUI thread, the starting thread or the housekeeping thread), holding no
        // engine lock.
        virtual void senderStateInUI(const std::string& /*senderName*/, const std::string& /*failure*/) {}

    protected:
        ~Listener() = default;
    };

    // How the engine is clocked. Device: the default output device when one opens, else the
    // software clock. None: nothing drives it; the owner sets the format and runs the blocks
    // (tests).
    enum class Clock { Device, None };

    // GUI thread. Builds and starts the engine: NDI, the clock, the first senders from the
    // mapping file or the defaults. Returns when the clock runs.
    explicit AudioController(Listener* listener, Clock clock = Clock::Device);
    ~AudioController() override;

    // --- the command queue -------------------------------------------------------------------
    // Any thread but the clock thread. Prepares a sender (buffer, NDI sender) on the caller's
    // thread and queues it.
    // A sender the library would not make is queued all the same, logged and reported failed.
    void addSender(const std::string& name, int numChannels);
    // Any thread but the clock thread. Appends one message, or a batch that nothing may come
    // between.
    void queueMessage(AudioControllerMessage message);
    void queueBatch(std::deque<AudioControllerMessage>& batch);
    // Any thread while no clock runs (start-up, tests): applies every queued message, waiting
    // for the lock and for a video pass still running.
    void processQueue();
    // GUI thread: the page is ready; routing starts 2 seconds later.
    void setUiReady();
    // Tests: the queued messages, taken out unapplied; the caller releases their NDI senders.
    std::deque<AudioControllerMessage> takeQueuedMessages();
    // Tests: how long a mapping-file load waits, after the old senders are cleared, before the
    // new ones are queued (a second by default, for receivers to let go of the old ones).
    void setSendersClearedPause(std::chrono::milliseconds pause) { _sendersClearedPause = pause; }
    // Tests: how long a source that left keeps its slot while nothing needs it (10 s by default;
    // the clock thread looks every 250 ms, or every grace time when that is shorter).
    void setReclaimGrace(std::chrono::milliseconds grace) { _reclaimGrace = grace; }

    // --- one block ---------------------------------------------------------------------------
    // Clock thread. The receive and transmit steps (when the page is ready), the monitor mix on
    // the given outputs, the command queue (skipped when its lock is busy), the video step, the
    // launch of the next receive tasks and the hand-over of retired objects, in that order. In a
    // steady block it allocates nothing, logs nothing and starts no thread.
    void runBlock(float* const* outputs = nullptr, int numOutputs = 0, int numSamples = 0);
    // The device's format: every receive block and sender frame has it.
    void setFormat(int sampleRate, int blockSize);
    // Discovery reports to this controller from here on, and starts (done at construction when
    // a clock runs; tests without one call it themselves).
    void enableDiscovery();

    // --- the mapping file (GUI thread or the starting thread) ---------------------------------
    // Writes the routing in force; while a load is under way it first waits (up to 5 s, about
    // 1 s in the ordinary course) for the load's senders to be in, and writes nothing if they
    // do not come.
    void saveChannelMappings(const std::string path);
    void restoreSavedChannelMappings(const std::string path);
    const std::string& configFilePath() const { return _configFilePath; }
    void setConfigFilePath(const std::string& path) { _configFilePath = path; }
    // The default mapping file in the application's data folder.
    static std::string defaultConfigFilePath();
    bool outputDeviceOpen() const { return _outputDeviceOpen; }

    // --- queries -----------------------------------------------------------------------------
    bool supportVideo() override { return true; }
    // Caller holds _queueMutex: the GUI thread erases video sources directly.
    bool isVideoSourceConnected(std::string name) const override;
    SenderChannelMappings& getChannelMappings() { return _sendersChannelMappings; }
    void updateSourceChannelsInUI(const std::string& name, int channels) override;

    // Discovery's reports (discovery thread; counts also from probe workers and housekeeping).
    void sourceListChanged(const std::set<std::string>& sources) override;
    void updateSourceChannelCounts(const std::string& name, int channels) override;
    std::unique_lock<std::mutex> lockModel() override { return std::unique_lock<std::mutex>(_queueMutex); }
    // Caller holds _queueMutex (discovery's queries).
    bool isOwnSource(const std::string& fullName) override { return isOwnSourceLocked(fullName); }
    bool sendersBeingMade() override { return _sendersBeingMade.load(std::memory_order_acquire) > 0; }
    void sourceUse(const std::string& name, bool& received, int32_t& known) override;

    // --- the bridge's direct accesses (GUI thread) ------------------------------------------
    // Each takes _queueMutex itself.
    void changeSourceUsage(const std::string& sourceName, int delta);
    void removeVideoSource(const std::string& senderName);
    // Any thread but the clock thread. Sets the sender's delay; its audio ring is rebuilt on the
    // housekeeping thread and swapped in by the queue. False when there is no such sender.
    bool setSenderDelay(const std::string& senderName, int delayMs);
    // The sender's channels still routed from a source, with the source's usage lowered for each.
    void releaseSenderUsage(const std::string& senderName);
    // A connection made or removed from the page: the source's usage and the routing command in
    // one hold of _queueMutex, so the clock thread sees both or neither. A route from one of the
    // engine's own senders is refused with a warning: false, and nothing changes.
    bool connectChannel(const std::string& sourceName, int sourceChannel,
                        const std::string& senderName, int senderChannel);
    void disconnectChannel(const std::string& sourceName, const std::string& senderName,
                           int senderChannel);
    // A sender removed from the page: the usage of its still-routed channels released, and the
    // removal queued, in one hold of _queueMutex.
    void removeSender(const std::string& senderName);
    // A source's video carried by a sender, queued; refused like connectChannel.
    bool connectVideo(const std::string& sourceName, const std::string& senderName);
    // Caller holds _queueMutex: whether the full name is one of this engine's own senders, as
    // the library announces it (queued ones included: the library announces them at once).
    bool isOwnSourceLocked(const std::string& fullName) const;
    // The levels of every sender's channels and of every source the engine knows, with what
    // its receiver reports; starts the meters' next period. Holds _queueMutex briefly.
    void readSignals(SignalReport& report);

    // AudioIODeviceCallback: each callback runs one block; the device's start (on the starting
    // thread) makes the first senders and applies them; stopping does nothing.
    void audioDeviceIOCallbackWithContext(const float* const* inputChannelData, int numInputChannels,
                                          float* const* outputChannelData, int numOutputChannels,
                                          int numSamples,
                                          const juce::AudioIODeviceCallbackContext& context) override;
    void audioDeviceAboutToStart(juce::AudioIODevice* device) override;
    void audioDeviceStopped() override {}

    // Read-only views for the bridge and tests; callers hold _queueMutex (the clock thread reads
    // the tables only it writes without it: THREADS.md).
    const SenderChannelMappings& sendersChannelMappings() const { return _sendersChannelMappings; }
    const SenderVideoSources& sendersVideoSource() const { return _sendersVideoSource; }
    const SenderRecords& ndiSendersData() const { return _ndiSendersData; }
    const std::vector<NDIRecvData>& ndiRecvDataList() const { return _ndiRecvDataList; }
    const SourceUsageCounts& sourceUsageCount() const { return _sourceUsageCount; }
    const SourceFrames& sourceFrames() const { return _sourceFrames; }
    const SourceFrameReady& sourceFrameReady() const { return _sourceFrameReady; }
    const std::unordered_map<std::string, SourceTrackingInfo>& sourceTracking() const { return _sourceTracking; }
    size_t receiveTaskCount() const { return _receiveTasks.size(); }
    // Slots that carry a source (the others were given back and wait for the next new one).
    size_t slotsInUse() const { return _slotsInUse; }
    bool uiReady() const { return _uiReady.load(std::memory_order_acquire); }
    std::mutex& queueMutex() { return _queueMutex; }

    // Figures of the clock thread, read by benchmarks (any thread).
    struct ClockStats {
        std::atomic<int64_t> longestLockWaitNs {0};   // longest wait for a lock it took
        std::atomic<int64_t> queueStepsSkipped {0};  // blocks that found _queueMutex busy
        std::atomic<int64_t> commandsApplied {0};    // queued messages applied so far
    };
    const ClockStats& clockStats() const { return _clockStats; }
    VideoRunner& videoRunner() { return _videoRunner; }
    NDIRx& ndiRx() { return _ndiRx; }
    NDISourceFinder& sourceFinder() { return _sourceFinder; }

private:
    void applyMessage(AudioControllerMessage& message);
    void applySourceRemoved(AudioControllerMessage& message);
    void applySourceAdded(AudioControllerMessage& message);
    void applySenderRemoved(AudioControllerMessage& message);
    void applySenderAdded(AudioControllerMessage& message);
    void applySourceChannelsChanged(AudioControllerMessage& message);
    void applyChannelMappingChanged(AudioControllerMessage& message);
    void applyVideoSourceChanged(AudioControllerMessage& message);
    void applySendersCleared();
    void applySendersInitialized(const AudioControllerMessage& message);
    void applyReceiverCreated(AudioControllerMessage& message);
    void applyDelayChanged(AudioControllerMessage& message);
    // Clock thread: the queue step, with a try-lock; and the applying of what is queued, which
    // stops at a command the running video pass would see (caller holds _queueMutex).
    void processQueueStep();
    void applyQueued();
    static bool touchesVideoPass(const AudioControllerMessage& message);
    // videoMutex at a moment the pass does not serve `sender`, the wait measured.
    std::unique_lock<std::mutex> lockVideo(const std::string& sender);
    void noteLockWait(std::chrono::steady_clock::duration waited);
    // NDIRx::Listener: receivers asked for and retired by the receive step (clock thread).
    bool requestReceiver(NDIRecvData& record, int32_t bandwidth) override;
    void noteChannelCount(const NDIRecvData& record, int32_t channels) override;
    // Clock thread (or with no clock running), holding _queueMutex with no receive task or video
    // pass running: replacement receivers whose audio has taken over get their handles swapped in.
    void swapReceivers();
    void retireReceiver(NDIlib_recv_instance_t recv, NDIlib_framesync_instance_t frameSync) override;
    // Clock thread, end of a block: what it retired and the receivers it asked for, to the
    // housekeeping thread, if the hand-over lock is free.
    void handOver();
    // Housekeeping thread (and shutdown): destroys what was handed over, makes the receivers
    // asked for, applies restored delays when they are due.
    void collectHandover();
    void makeReceiver(const std::string& name, int32_t bandwidth);
    // Housekeeping thread, every minute: hands back to the system the free pages malloc keeps.
    void releaseFreedMemory();
    // Any thread but the clock thread: the delays of the last restore told to the page, once its
    // senders exist.
    void applyPendingDelays();
    // A mapping-file load, on the housekeeping thread: waits until the clock thread has cleared
    // the senders, then pauses, then queues the file's senders.
    void awaitClear(uint64_t load, uint64_t clear, std::shared_ptr<MappingFile::Content> content);
    bool readMappingFile(const std::string& path, MappingFile::Content& content, std::string& error);
    // Makes the file's senders, each with its saved delay, on this thread and queues them, with
    // SENDERS_INITIALIZED last, naming the load, for a load (`load` > 0); start-up (0) queues its
    // own after "Monitor".
    void queueMappingBatch(const MappingFile::Content& content, uint64_t load);
    // Caller holds _queueMutex: the name of the own sender announced as fullName, or null.
    const std::string* ownSenderNamed(const std::string& fullName) const;
    // After a sender is made, off the clock thread and holding no engine lock: a sender the
    // library would not make is logged, and the page told either way.
    void reportSenderMade(const SenderData& sender);
    // Caller holds _queueMutex: whether the next new source, after `alsoNew` others of the same
    // report and `alsoMade` threads made for them, needs a receive-task thread made for it.
    bool newSourceNeedsTask(size_t alsoNew, size_t alsoMade) const;
    // Clock thread (or with no clock running), holding _queueMutex with the queue applied and no
    // receive task or video pass running: gives back the slots of sources that left more than
    // the grace time ago and that nothing needs, and retires the receive tasks no longer needed.
    void reclaimSlots(std::chrono::steady_clock::time_point now);
    bool slotNeeded(const NDIRecvData& record, std::chrono::steady_clock::time_point now) const;
    // A thread of a receive task no longer needed: kept for the next one, or retired.
    void spareTask(std::unique_ptr<TaskThread> task);
    // Copies, under _queueMutex, which sources are routed or carry video into their records.
    void refreshNeededSnapshots();
    void playMonitorMix(float* const* outputs, int numOutputs, int numSamples);
    void startClock();
    void shutDown();
    // GUI thread, at the stop: waits (briefly) until the clock has applied the routing commands
    // still queued, so that the last save holds a route linked a moment before the stop.
    void awaitQueuedRouting();
    // A thread setUiReady started: two seconds on, the routing starts and the page learns the
    // restored delays; `done` is set last.
    void startRoutingAfterPause(std::atomic<bool>& done);
    static bool queuesRouting(MessageType type);
    void releaseSenderUsageLocked(const std::string& senderName);

    int32_t _blockSize = 0;
    int32_t _sampleRate = 0;
    std::string _configFilePath;
    SenderChannelMappings _sendersChannelMappings;
    SenderVideoSources _sendersVideoSource;
    SourceUsageCounts _sourceUsageCount;
    std::unordered_map<std::string, SourceTrackingInfo> _sourceTracking;
    SenderRecords _ndiSendersData;
    std::vector<NDIRecvData> _ndiRecvDataList;
    SourceFrameReady _sourceFrameReady;
    std::vector<std::unique_ptr<TaskThread>> _receiveTasks;
    // Threads of receive tasks no longer needed, kept for the next ones, and the slots that carry
    // a source; both changed by the clock thread under _queueMutex, read there by discovery.
    std::vector<std::unique_ptr<TaskThread>> _spareTasks;
    size_t _slotsInUse = 0;
    std::atomic<std::chrono::milliseconds> _reclaimGrace {std::chrono::milliseconds(10000)};
    std::chrono::steady_clock::time_point _nextReclaimLook {};  // clock thread
    SourceFrames _sourceFrames;
    Listener* _listener;
    std::mutex _queueMutex;
    std::deque<AudioControllerMessage> _messageQueue;
    std::unique_ptr<VirtualAudioDevice> _virtualDevice;
    std::atomic<bool> _uiReady {false};
    // Threads making NDI senders that are not queued yet (addSender, queueMappingBatch).
    std::atomic<int> _sendersBeingMade {0};
    bool _outputDeviceOpen = false;
    NDIRx _ndiRx;
    NDITx _ndiTx;
    VideoRunner _videoRunner;
    NDISourceFinder _sourceFinder;

    // The delays of the last restore (under _queueMutex): in force with its senders, reported to
    // the page once they exist and the page is ready.
    std::unordered_map<std::string, int> _pendingDelays;
    bool _delaysArmed = false;
    std::atomic<bool> _delaysDue {false};
    // Mapping-file loads: the newest wins; each waits for its SENDERS_CLEARED to be applied.
    std::atomic<uint64_t> _loadGeneration {0};
    std::atomic<std::chrono::milliseconds> _sendersClearedPause {std::chrono::milliseconds(1000)};
    uint64_t _clearsQueued = 0;  // under _queueMutex
    // The newest load whose senders are in force (under _queueMutex); saves wait on it.
    uint64_t _loadsInForce = 0;
    std::condition_variable _loadSettled;
    std::atomic<uint64_t> _clearsApplied {0};

    // Hand-over to the housekeeping thread (THREADS.md).
    RetiredObjects _retiring;                      // clock thread
    // A receiver to make: the source and the bandwidth it is to ask for.
    struct ReceiverRequest {
        std::string name;
        int32_t bandwidth = 0;
    };
    std::vector<ReceiverRequest> _pendingRequests;  // clock thread: receivers to make
    // Channel counts that received sources' frames changed (clock thread), to be queued.
    std::vector<std::pair<std::string, int32_t>> _pendingCounts;
    std::vector<std::string> _clearedNames;        // clock thread: scratch of SENDERS_CLEARED
    std::mutex _handoverMutex;
    RetiredObjects _retired;                       // under _handoverMutex
    std::vector<ReceiverRequest> _receiverRequests;  // under _handoverMutex
    std::vector<std::pair<std::string, int32_t>> _countReports;  // under _handoverMutex
    ClockStats _clockStats;

    // The threads setUiReady started: the destructor waits for them, so none reaches a
    // destroyed controller.
    std::mutex _uiReadyMutex;
    std::condition_variable _uiReadyWake;
    bool _shuttingDown = false;
    // Each with the flag it sets as its last step: a page loaded again joins the ones that ended.
    struct UiReadyThread {
        std::thread thread;
        std::shared_ptr<std::atomic<bool>> done;
    };
    std::vector<UiReadyThread> _uiReadyThreads;

    // Last: destroyed first; its thread starts once every other member exists.
    Housekeeping _housekeeping;
};
