// The routing engine: the routing model, the command queue that changes it, and the block steps.
#include "controller/AudioController.h"

#include "controller/AVFramesContainer.h"
#include "controller/NDISenderData.h"
#include "controller/ProgramState.h"
#include "transport/VirtualAudioDevice.h"

#include <QDebug>

#include <chrono>
#include <cstdio>
#include <thread>

namespace {

constexpr auto kUiReadyDelay = std::chrono::seconds(2);
constexpr auto kSendersClearedPause = std::chrono::seconds(1);

}  // namespace

AudioController::AudioController(Listener* listener)
    : _listener(listener),
      _ndiRx(_ndiRecvDataList, _sourceFrames, _sourceUsageCount, _sourceFrameReady, _receiveTasks,
             &_sourceFinder, this),
      _ndiTx(_ndiSendersData, _sourceFrames, _sourceFrameReady, _sendersChannelMappings),
      _videoRunner(_ndiSendersData, _sendersVideoSource, _sourceFrames, _ndiRecvDataList)
{
    _receiveTasks.reserve(8);
    isProgramRunning.store(true, std::memory_order_release);
    NDIlib_initialize();
}

AudioController::~AudioController()
{
    {
        std::lock_guard<std::mutex> lock(_uiReadyMutex);
        _shuttingDown = true;
    }
    _uiReadyWake.notify_all();
    for (auto& thread : _uiReadyThreads)
        thread.join();

    isProgramRunning.store(false, std::memory_order_release);
    if (_virtualDevice)
        _virtualDevice->stop();
    removeAudioCallback(this);
    closeAudioDevice();

    // No block runs any more: finish what the last one started.
    if (_uiReady.load(std::memory_order_acquire)) {
        _ndiRx.run();
        _ndiRx.stopRequested.store(true, std::memory_order_release);
        _ndiRx.waitForFinder();
        _ndiTx.run();
        _videoRunner.runVideo();
        _videoRunner.waitForPass();
    } else {
        for (auto& task : _receiveTasks)
            task->wait();
        _ndiRx.stopRequested.store(true, std::memory_order_release);
        _ndiRx.waitForFinder();
    }
    _videoRunner.waitForPass();

    for (auto& [name, record] : _ndiSendersData) {
        if (name != kMonitorSender && record->sendInstance) {
            NDIlib_send_destroy(record->sendInstance);
            record->sendInstance = nullptr;
        }
        // Pictures in a delay ring go back to their synchronisers before those are destroyed.
        auto lock = _videoRunner.lockOutside(name);
        _videoRunner.releaseHeldPictures(name);
    }
    _sourceFrames.clear();
    for (NDIRecvData& record : _ndiRecvDataList) {
        if (record.frameSync) {
            NDIlib_framesync_destroy(record.frameSync);
            record.frameSync = nullptr;
        }
        if (record.recv) {
            NDIlib_recv_destroy(record.recv);
            record.recv = nullptr;
        }
    }
    _sourceFinder.destroyFinder();
    NDIlib_destroy();
}

void AudioController::setFormat(int sampleRate, int blockSize)
{
    _sampleRate = sampleRate;
    _blockSize = blockSize;
    _ndiRx.setFormat(sampleRate, blockSize);
    _ndiTx.setFormat(sampleRate, blockSize);
}

// ---- the command queue ------------------------------------------------------------------------

void AudioController::addSender(const std::string& name, int numChannels)
{
    AudioControllerMessage message(SENDER_ADDED, name);
    message.senderData->setupNdiSenderData(numChannels, _sampleRate, _blockSize);
    queueMessage(std::move(message));
}

void AudioController::queueMessage(AudioControllerMessage message)
{
    std::lock_guard<std::mutex> lock(_queueMutex);
    _messageQueue.push_back(std::move(message));
}

void AudioController::queueBatch(std::deque<AudioControllerMessage>& batch)
{
    std::lock_guard<std::mutex> lock(_queueMutex);
    for (auto& message : batch)
        _messageQueue.push_back(std::move(message));
    batch.clear();
}

void AudioController::processQueue()
{
    std::lock_guard<std::mutex> lock(_queueMutex);
    if (!isProgramRunning.load(std::memory_order_acquire))
        return;
    for (size_t count = _messageQueue.size(); count > 0; --count) {
        AudioControllerMessage message = std::move(_messageQueue.front());
        _messageQueue.pop_front();
        applyMessage(message);
    }
    refreshNeededSnapshots();
}

void AudioController::refreshNeededSnapshots()
{
    for (NDIRecvData& record : _ndiRecvDataList) {
        const auto usage = _sourceUsageCount.find(record.name);
        record.routedSnapshot = usage != _sourceUsageCount.end() && usage->second != 0;
        record.videoSourceSnapshot = false;
    }
    for (const auto& [sender, source] : _sendersVideoSource) {
        if (source.empty())
            continue;
        const auto tracked = _sourceTracking.find(source);
        if (tracked != _sourceTracking.end() && tracked->second.index < _ndiRecvDataList.size())
            _ndiRecvDataList[tracked->second.index].videoSourceSnapshot = true;
    }
}

void AudioController::applyMessage(AudioControllerMessage& message)
{
    switch (message.type) {
    case SOURCE_REMOVED: applySourceRemoved(message); break;
    case SOURCE_ADDED: applySourceAdded(message); break;
    case SENDER_REMOVED: applySenderRemoved(message); break;
    case SENDER_ADDED: applySenderAdded(message); break;
    case SOURCE_CHANNELS_CHANGED: applySourceChannelsChanged(message); break;
    case CHANNEL_MAPPING_CHANGED: applyChannelMappingChanged(message); break;
    case VIDEO_SOURCE_CHANGED: applyVideoSourceChanged(message); break;
    case SENDERS_CLEARED: applySendersCleared(); break;
    case SENDERS_INITIALIZED: applySendersInitialized(); break;
    }
}

void AudioController::applySourceRemoved(AudioControllerMessage& message)
{
    const std::string& name = message.sourceKey;
    std::fprintf(stderr, "SOURCE_REMOVED: %s\n", name.c_str());
    const auto frames = _sourceFrames.find(name);
    if (frames != _sourceFrames.end())
        frames->second->active = false;
    const auto tracked = _sourceTracking.find(name);
    if (tracked == _sourceTracking.end() || tracked->second.index >= _ndiRecvDataList.size())
        return;
    NDIRecvData& record = _ndiRecvDataList[tracked->second.index];
    record.numChannels = -1;
    if (frames != _sourceFrames.end())
        frames->second->audioFrame.no_channels = 0;
    record.active = false;
}

void AudioController::applySourceAdded(AudioControllerMessage& message)
{
    const std::string& name = message.sourceKey;
    const auto tracked = _sourceTracking.find(name);
    if (tracked != _sourceTracking.end()) {
        // A returning source keeps its slot, and is received afresh.
        NDIRecvData& record = _ndiRecvDataList[tracked->second.index];
        record.active = true;
        const auto frames = _sourceFrames.find(name);
        if (frames != _sourceFrames.end())
            frames->second->active = true;
        if (record.frameSync || record.recv) {
            // The video pass may hold the old synchroniser's pictures: let it finish, and take
            // back the ones in delay rings, before the synchroniser goes.
            _videoRunner.waitForPass();
            for (const auto& [sender, source] : _sendersVideoSource) {
                if (source != name)
                    continue;
                auto lock = _videoRunner.lockOutside(sender);
                _videoRunner.releaseHeldPictures(sender);
            }
            _ndiRx.releaseReceiver(record);
        }
    } else {
        SourceData& data = *message.sourceData;
        const size_t index = _ndiRecvDataList.size();
        _ndiRecvDataList.push_back(std::move(data.slotTemplate));
        {
            std::lock_guard<std::mutex> lock(_videoRunner.videoMutex);
            _sourceFrames.try_emplace(name, std::move(data.framesContainer));
        }
        _sourceFrameReady.try_emplace(name, data.initialFrameReady);
        _sourceTracking.try_emplace(name, SourceTrackingInfo {true, index});
    }
    const size_t taskSlots = _ndiRecvDataList.size() / 8 + 1;
    while (_receiveTasks.size() < taskSlots)
        _receiveTasks.push_back(std::make_unique<TaskThread>());
}

void AudioController::applySenderRemoved(AudioControllerMessage& message)
{
    const std::string& name = message.senderKey;
    const auto it = _ndiSendersData.find(name);
    if (it == _ndiSendersData.end())
        return;
    const NDIlib_send_instance_t sendInstance = it->second->sendInstance;
    SenderRecords::node_type record;
    {
        auto lock = _videoRunner.lockOutside(name);
        _videoRunner.releaseHeldPictures(name);
        _sendersChannelMappings.erase(name);
        _sendersVideoSource.erase(name);
        record = _ndiSendersData.extract(name);
    }
    record = {};  // waits for a delay change still running, frees the buffers
    if (name != kMonitorSender && sendInstance)
        NDIlib_send_destroy(sendInstance);
}

void AudioController::applySenderAdded(AudioControllerMessage& message)
{
    const std::string& name = message.senderKey;
    SenderData& data = *message.senderData;
    NDISenderData& record = *data.senderRecord;
    if (name != kMonitorSender && !record.sendInstance)
        record.sendInstance = NDIlib_send_create_v2(&record.sendSettings);
    if (_ndiSendersData.count(name) != 0) {
        // Already a sender: it stays as it is; this one goes.
        if (name != kMonitorSender && record.sendInstance) {
            NDIlib_send_destroy(record.sendInstance);
            record.sendInstance = nullptr;
        }
        return;
    }
    _sendersChannelMappings.emplace(name, std::move(data.channelMappings));
    std::lock_guard<std::mutex> lock(_videoRunner.videoMutex);
    // The monitor mix is played locally: it never carries video.
    _sendersVideoSource.emplace(name, name == kMonitorSender ? std::string() : data.videoSource);
    _ndiSendersData.emplace(name, std::move(data.senderRecord));
}

void AudioController::applySourceChannelsChanged(AudioControllerMessage& message)
{
    for (NDIRecvData& record : _ndiRecvDataList) {
        if (record.name != message.sourceKey)
            continue;
        record.numChannels = message.channelCount;
        if (_listener)
            _listener->updateSourceChannelsInUI(message.sourceKey, message.channelCount);
        return;
    }
}

void AudioController::applyChannelMappingChanged(AudioControllerMessage& message)
{
    const auto it = _sendersChannelMappings.find(message.senderName);
    if (it == _sendersChannelMappings.end() || message.senderChannel < 0 ||
        size_t(message.senderChannel) >= it->second.size()) {
        qWarning().noquote() << "Refused channel mapping: sender" << QString::fromStdString(message.senderName)
                             << "has no channel" << message.senderChannel;
        return;
    }
    ChannelMapping& mapping = it->second[size_t(message.senderChannel)];
    mapping.sourceChannel = message.sourceChannel;
    mapping.sourceName = message.sourceName;
}

void AudioController::applyVideoSourceChanged(AudioControllerMessage& message)
{
    if (message.senderName == kMonitorSender || message.sourceName.empty() ||
        _ndiSendersData.count(message.senderName) == 0)
        return;
    auto lock = _videoRunner.lockOutside(message.senderName);
    std::string& source = _sendersVideoSource[message.senderName];
    if (source != message.sourceName)
        _videoRunner.releaseHeldPictures(message.senderName);
    source = message.sourceName;
}

void AudioController::applySendersCleared()
{
    // Out of the maps first, one at a time as the pass allows, so the pass never finds a
    // sender whose NDI sender is gone.
    std::vector<SenderRecords::node_type> records;
    std::vector<std::string> names;
    for (const auto& entry : _ndiSendersData)
        names.push_back(entry.first);
    for (const std::string& name : names) {
        auto lock = _videoRunner.lockOutside(name);
        _videoRunner.releaseHeldPictures(name);
        _sendersVideoSource.erase(name);
        records.push_back(_ndiSendersData.extract(name));
    }
    {
        std::lock_guard<std::mutex> lock(_videoRunner.videoMutex);
        _sendersVideoSource.clear();
    }
    _sendersChannelMappings.clear();
    for (auto& record : records)
        if (record.key() != kMonitorSender && record.mapped()->sendInstance)
            NDIlib_send_destroy(record.mapped()->sendInstance);
    records.clear();
    std::this_thread::sleep_for(kSendersClearedPause);
}

void AudioController::applySendersInitialized()
{
    if (_listener)
        _listener->sendersInitialized(_sendersChannelMappings, _sendersVideoSource);
    if (_uiReady.load(std::memory_order_acquire))
        runDelayRestoreTask();
}

void AudioController::runDelayRestoreTask()
{
    if (!_delayRestoreTask.valid())
        return;
    std::future<void> task = std::move(_delayRestoreTask);
    task.get();
}

void AudioController::setUiReady()
{
    std::lock_guard<std::mutex> lock(_uiReadyMutex);
    if (_shuttingDown)
        return;
    _uiReadyThreads.emplace_back([this] {
        {
            std::unique_lock<std::mutex> wait(_uiReadyMutex);
            if (_uiReadyWake.wait_for(wait, kUiReadyDelay, [this] { return _shuttingDown; }))
                return;  // the engine is going: touch nothing more
        }
        _uiReady.store(true, std::memory_order_release);
        std::lock_guard<std::mutex> queueLock(_queueMutex);
        runDelayRestoreTask();
    });
}

// ---- one block -------------------------------------------------------------------------------

void AudioController::runBlock()
{
    if (_uiReady.load(std::memory_order_acquire)) {
        _ndiRx.run();
        _ndiTx.run();
        _videoRunner.runVideo();
    }
    processQueue();
    _ndiRx.startBlockReceive();
}

void AudioController::audioDeviceIOCallbackWithContext(const float* const*, int, float* const*, int,
                                                       int, const juce::AudioIODeviceCallbackContext&)
{
    runBlock();
}

void AudioController::audioDeviceAboutToStart(juce::AudioIODevice* device)
{
    setFormat(int(device->getCurrentSampleRate()), device->getCurrentBufferSizeSamples());
}

// ---- queries and reports ---------------------------------------------------------------------

bool AudioController::isVideoSourceConnected(std::string name) const
{
    for (const auto& entry : _sendersVideoSource)
        if (entry.second == name)
            return true;
    return false;
}

void AudioController::updateSourceChannelsInUI(const std::string& name, int channels)
{
    if (_listener)
        _listener->updateSourceChannelsInUI(name, channels);
}

void AudioController::sourceListChanged(const std::set<std::string>& sources)
{
    std::lock_guard<std::mutex> lock(_queueMutex);
    std::deque<AudioControllerMessage> removals;
    std::deque<AudioControllerMessage> additions;
    for (auto& [name, tracking] : _sourceTracking) {
        if (sources.count(name) != 0)
            continue;
        if (_listener)
            _listener->removeSourceFromUI(name);
        removals.emplace_back(SOURCE_REMOVED, name);
        tracking.active = false;
    }
    for (const std::string& name : sources) {
        const auto tracked = _sourceTracking.find(name);
        const bool known = tracked != _sourceTracking.end();
        if (!known || !tracked->second.active) {
            if (known) {
                qDebug().noquote() << "idx: " << tracked->second.index;
                qDebug().noquote() << "_ndiRecvDataList size: " << _ndiRecvDataList.size();
                tracked->second.active = true;
            }
            if (_listener)
                _listener->addSourceToUI(name, -1);
            AudioControllerMessage message(SOURCE_ADDED, name);
            message.sourceData->reuse = known;
            additions.push_back(std::move(message));
        }
        _sourceUsageCount.try_emplace(name, 0);
    }
    for (auto& message : removals)
        _messageQueue.push_back(std::move(message));
    for (auto& message : additions)
        _messageQueue.push_back(std::move(message));
}

void AudioController::updateSourceChannelCounts(const std::string& name, int channels)
{
    AudioControllerMessage message(SOURCE_CHANNELS_CHANGED, name);
    message.channelCount = channels;
    queueMessage(std::move(message));
}

// ---- the bridge's direct accesses -------------------------------------------------------------

void AudioController::changeSourceUsage(const std::string& sourceName, int delta)
{
    std::lock_guard<std::mutex> lock(_queueMutex);
    const auto it = _sourceUsageCount.find(sourceName);
    if (it == _sourceUsageCount.end())
        return;
    if (delta > 0)
        ++it->second;
    else if (it->second > 0)
        --it->second;
}

void AudioController::removeVideoSource(const std::string& senderName)
{
    std::lock_guard<std::mutex> lock(_queueMutex);
    auto videoLock = _videoRunner.lockOutside(senderName);
    _videoRunner.releaseHeldPictures(senderName);
    _sendersVideoSource.erase(senderName);
}

bool AudioController::setSenderDelay(const std::string& senderName, int delayMs)
{
    std::lock_guard<std::mutex> lock(_queueMutex);
    const auto it = _ndiSendersData.find(senderName);
    if (it == _ndiSendersData.end())
        return false;
    it->second->setThreadSafeDelay(delayMs);
    return true;
}

void AudioController::releaseSenderUsage(const std::string& senderName)
{
    std::lock_guard<std::mutex> lock(_queueMutex);
    const auto it = _sendersChannelMappings.find(senderName);
    if (it == _sendersChannelMappings.end())
        return;
    for (size_t channel = 0; channel < it->second.size(); ++channel) {
        // What the channel will be once the queue is applied: the last change still queued for
        // it wins over the table.
        std::string source = it->second[channel].sourceName;
        for (const auto& message : _messageQueue)
            if (message.type == CHANNEL_MAPPING_CHANGED && message.senderName == senderName &&
                message.senderChannel == int32_t(channel))
                source = message.sourceName;
        if (source.empty())
            continue;
        const auto usage = _sourceUsageCount.find(source);
        if (usage != _sourceUsageCount.end() && usage->second > 0)
            --usage->second;
    }
}
