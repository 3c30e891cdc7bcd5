// The routing engine: the routing model, the command queue that changes it, and the block steps.
#pragma once

#include "controller/AudioControllerMessage.h"
#include "controller/NDIRecvData.h"
#include "controller/RoutingTables.h"
#include "controller/SourceTrackingInfo.h"
#include "controller/TaskThread.h"
#include "input/NDIRx.h"
#include "input/NDISourceFinder.h"
#include "transport/NDITx.h"
#include "transport/VideoRunner.h"

#include <juce_audio_devices/juce_audio_devices.h>

#include <atomic>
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

// Threads, in the tags used across the engine:
// - clock thread: the audio callback (a real device's thread, or the software clock's); it alone
//   applies the command queue and runs the receive, transmit and video steps.
// - GUI thread: construction, destruction, and the bridge's calls (addSender, direct changes
//   under _queueMutex).
// - finder task: discovery reports (sourceListChanged, updateSourceChannelCounts).
// Lock order: the finder's mutex, then _queueMutex, then the bridge's cache lock, then
// VideoRunner::videoMutex.
class AudioController : public juce::AudioDeviceManager,
                        public juce::AudioIODeviceCallback,
                        private NDIRx::Listener,
                        private NDISourceFinder::Listener {
public:
    // The engine's reports to the user interface (the bridge). The listener outlives the
    // controller. Calls come from the clock thread, the finder task or the starting thread.
    class Listener {
    public:
        virtual void sendersInitialized(std::unordered_map<std::string, std::vector<ChannelMapping>>& mappings,
                                        std::unordered_map<std::string, std::string>& videoSources) = 0;
        virtual void addSourceToUI(const std::string& name, int channels) = 0;
        virtual void removeSourceFromUI(const std::string& name) = 0;
        virtual void updateSourceChannelsInUI(const std::string& name, int channels) = 0;
        virtual void setAVDelayInUI(const std::string& senderName, int delay) = 0;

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
    // Any thread. Prepares a sender (buffer, NDI sender) on the caller's thread and queues it.
    void addSender(const std::string& name, int numChannels);
    // Any thread. Appends one message, or a batch that nothing may come between.
    void queueMessage(AudioControllerMessage message);
    void queueBatch(std::deque<AudioControllerMessage>& batch);
    // Clock thread (or the starting thread before the clock runs): applies every queued message.
    void processQueue();
    // GUI thread: the page is ready; routing starts 2 seconds later.
    void setUiReady();
    // Tests: the queued messages, taken out unapplied; the caller releases their NDI senders.
    std::deque<AudioControllerMessage> takeQueuedMessages();

    // --- one block ---------------------------------------------------------------------------
    // Clock thread. The receive, transmit and video steps (when the page is ready), the monitor
    // mix on the given outputs, the command queue and the launch of the next receive tasks, in
    // that order.
    void runBlock(float* const* outputs = nullptr, int numOutputs = 0, int numSamples = 0);
    // The device's format: every receive block and sender frame has it.
    void setFormat(int sampleRate, int blockSize);
    // Discovery reports to this controller from here on (done at device start).
    void enableDiscovery() { _sourceFinder.setListener(this); }

    // --- the mapping file (GUI thread or the starting thread) ---------------------------------
    void saveChannelMappings(const std::string path);
    void restoreSavedChannelMappings(const std::string path);
    const std::string& configFilePath() const { return _configFilePath; }
    void setConfigFilePath(const std::string& path) { _configFilePath = path; }
    // The default mapping file in the application's data folder.
    static std::string defaultConfigFilePath();
    bool outputDeviceOpen() const { return _outputDeviceOpen; }

    // --- queries -----------------------------------------------------------------------------
    bool supportVideo() override { return true; }
    // Caller holds _queueMutex, or is the clock thread.
    bool isVideoSourceConnected(std::string name) const override;
    SenderChannelMappings& getChannelMappings() override { return _sendersChannelMappings; }
    void updateSourceChannelsInUI(const std::string& name, int channels) override;

    // Discovery's reports (finder task).
    void sourceListChanged(const std::set<std::string>& sources) override;
    void updateSourceChannelCounts(const std::string& name, int channels) override;
    std::unique_lock<std::mutex> lockModel() override { return std::unique_lock<std::mutex>(_queueMutex); }

    // --- the bridge's direct accesses (GUI thread) ------------------------------------------
    // Each takes _queueMutex itself.
    void changeSourceUsage(const std::string& sourceName, int delta);
    void removeVideoSource(const std::string& senderName);
    bool setSenderDelay(const std::string& senderName, int delayMs);
    // The sender's channels still routed from a source, with the source's usage lowered for each.
    void releaseSenderUsage(const std::string& senderName);
    // A connection made or removed from the page: the source's usage and the routing command in
    // one hold of _queueMutex, so the clock thread sees both or neither.
    void connectChannel(const std::string& sourceName, int sourceChannel,
                        const std::string& senderName, int senderChannel);
    void disconnectChannel(const std::string& sourceName, const std::string& senderName,
                           int senderChannel);
    // A sender removed from the page: the usage of its still-routed channels released, and the
    // removal queued, in one hold of _queueMutex.
    void removeSender(const std::string& senderName);
    // A source's video carried by a sender, queued.
    void connectVideo(const std::string& sourceName, const std::string& senderName);

    // AudioIODeviceCallback: the callback and device start arrive with the next part of the
    // engine; stopping does nothing.
    void audioDeviceIOCallbackWithContext(const float* const* inputChannelData, int numInputChannels,
                                          float* const* outputChannelData, int numOutputChannels,
                                          int numSamples,
                                          const juce::AudioIODeviceCallbackContext& context) override;
    void audioDeviceAboutToStart(juce::AudioIODevice* device) override;
    void audioDeviceStopped() override {}

    // Read-only views for the bridge and tests; callers hold _queueMutex or run on the clock
    // thread.
    const SenderChannelMappings& sendersChannelMappings() const { return _sendersChannelMappings; }
    const SenderVideoSources& sendersVideoSource() const { return _sendersVideoSource; }
    const SenderRecords& ndiSendersData() const { return _ndiSendersData; }
    const std::vector<NDIRecvData>& ndiRecvDataList() const { return _ndiRecvDataList; }
    const SourceUsageCounts& sourceUsageCount() const { return _sourceUsageCount; }
    const SourceFrames& sourceFrames() const { return _sourceFrames; }
    const SourceFrameReady& sourceFrameReady() const { return _sourceFrameReady; }
    const std::unordered_map<std::string, SourceTrackingInfo>& sourceTracking() const { return _sourceTracking; }
    size_t receiveTaskCount() const { return _receiveTasks.size(); }
    bool uiReady() const { return _uiReady.load(std::memory_order_acquire); }
    std::mutex& queueMutex() { return _queueMutex; }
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
    void applySendersInitialized();
    // Copies, under _queueMutex, which sources are routed or carry video into their records.
    void refreshNeededSnapshots();
    void playMonitorMix(float* const* outputs, int numOutputs, int numSamples);
    // Reads a mapping file and queues its batch; false with the reason when it cannot be read.
    bool restoreFrom(const std::string& path, std::string& error);
    void startClock();
    void shutDown();
    void runDelayRestoreTask();  // caller holds _queueMutex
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
    SourceFrames _sourceFrames;
    Listener* _listener;
    std::mutex _queueMutex;
    std::deque<AudioControllerMessage> _messageQueue;
    std::unique_ptr<VirtualAudioDevice> _virtualDevice;
    std::atomic<bool> _uiReady {false};
    bool _outputDeviceOpen = false;
    NDIRx _ndiRx;
    NDITx _ndiTx;
    VideoRunner _videoRunner;
    NDISourceFinder _sourceFinder;
    std::future<void> _delayRestoreTask;

    // The threads setUiReady started: the destructor waits for them, so none reaches a
    // destroyed controller.
    std::mutex _uiReadyMutex;
    std::condition_variable _uiReadyWake;
    bool _shuttingDown = false;
    std::vector<std::thread> _uiReadyThreads;
};
