// The routing engine: the routing model, the command queue that changes it, and the block steps.
#include "controller/AudioController.h"

#include "records/AVFramesContainer.h"
#include "records/NDISenderData.h"
#include "records/ProgramState.h"
#include "transport/VirtualAudioDevice.h"

#include "controller/MappingFile.h"

#include <QCoreApplication>
#include <QDebug>
#include <QDir>
#include <QStandardPaths>

#include <malloc.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <utility>

namespace {

constexpr auto kUiReadyDelay = std::chrono::seconds(2);
// How long a save waits for a mapping-file load under way to put its senders in (about a second
// in the ordinary course).
constexpr auto kLoadSettleLimit = std::chrono::seconds(5);
// How often a mapping-file load looks whether the clock thread has cleared the senders yet.
constexpr auto kClearPoll = std::chrono::milliseconds(5);
// How long the stop waits for the clock to apply routing asked for just before it (a block or
// two in the ordinary course).
constexpr auto kQueuedRoutingLimit = std::chrono::milliseconds(500);
// How long before the next block is due its audio is captured: more than the receive tasks take
// on a busy two-core machine, so the clock thread seldom waits for them.
constexpr auto kCaptureLead = std::chrono::milliseconds(4);
// Retired objects and receiver requests one block can hand over without allocating.
constexpr size_t kRetireRoom = 256;
// Receive-task threads kept when the slots shrink, for when they grow again: sources that come
// and go about a multiple of eight would otherwise start and end a thread each time.
constexpr size_t kSpareTasks = 2;
// How often the clock thread looks for slots to give back.
constexpr auto kReclaimLook = std::chrono::milliseconds(250);
constexpr auto kStartPause = std::chrono::milliseconds(500);
// How often the memory that malloc keeps after frees goes back to the system.
constexpr auto kMemoryReleaseEvery = std::chrono::seconds(60);
constexpr const char* kConfigFileName = "sendersChannelMappings.vltrnc";
const int kDefaultSenderChannels[] = {4, 2, 6};

void setApplicationNames()
{
    QCoreApplication::setOrganizationName("Tolvex");
    QCoreApplication::setApplicationName("Veltrane");
}

// A name from the network, a file or the user, as the log shows it.
std::string quotedText(const std::string& text)
{
    return '"' + text + '"';
}

void warn(const std::string& line)
{
    qWarning().noquote() << QString::fromStdString(line);
}

// Counts a thread that is making NDI senders until they are queued: discovery holds back names
// it has not seen before while any is, since they may be this engine's own.
class MakingSenders {
public:
    explicit MakingSenders(std::atomic<int>& count) : count_(count) { count_.fetch_add(1, std::memory_order_acq_rel); }
    ~MakingSenders() { count_.fetch_sub(1, std::memory_order_acq_rel); }
    MakingSenders(const MakingSenders&) = delete;
    MakingSenders& operator=(const MakingSenders&) = delete;

private:
    std::atomic<int>& count_;
};

// Shutdown: a receiver and its synchroniser, synchroniser first, both left empty.
void destroyReceiver(NDIlib_recv_instance_t& recv, NDIlib_framesync_instance_t& frameSync)
{
    if (frameSync)
        NDIlib_framesync_destroy(frameSync);
    if (recv)
        NDIlib_recv_destroy(recv);
    frameSync = nullptr;
    recv = nullptr;
}

std::string folderOf(const std::string& path)
{
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? std::string() : path.substr(0, slash);
}

}  // namespace

AudioController::AudioController(Listener* listener, Clock clock)
    : _listener(listener),
      _ndiRx(_ndiRecvDataList, _sourceFrames, _sourceUsageCount, _sourceFrameReady, _receiveTasks, this),
      _ndiTx(_ndiSendersData, _sourceFrames, _sourceFrameReady, _sendersChannelMappings),
      _videoRunner(_ndiSendersData, _sendersVideoSource, _sourceFrames, _ndiRecvDataList),
      _housekeeping([this] { collectHandover(); })
{
    _receiveTasks.reserve(8);
    _spareTasks.reserve(kSpareTasks);
    _retiring.reserve(kRetireRoom);
    _retired.reserve(kRetireRoom);
    _receiverRequests.reserve(kRetireRoom);
    _pendingRequests.reserve(kRetireRoom);
    _pendingCounts.reserve(kRetireRoom);
    _countReports.reserve(kRetireRoom);
    _clearedNames.reserve(kRetireRoom);
    _housekeeping.start();
    _housekeeping.postAfter(kMemoryReleaseEvery, [this] { releaseFreedMemory(); });
    isProgramRunning.store(true, std::memory_order_release);
    NDIlib_initialize();
    if (clock == Clock::None)
        return;
    startClock();
    // Sources are found from the start, not from the first routed block: the page gets what is
    // known when it is ready.
    enableDiscovery();
    std::this_thread::sleep_for(kStartPause);
    isProgramRunning.store(true, std::memory_order_release);
    qDebug() << "NDI source finder started";
}

void AudioController::releaseFreedMemory()
{
    // Sources, receivers and pictures come and go by the thousand in a day: the pages their
    // frees leave between live blocks would otherwise stay resident in every thread's heap. The
    // clock thread allocates nothing in a steady block, so it never waits for the arena locks
    // this takes in turn.
    malloc_trim(0);
    _housekeeping.postAfter(kMemoryReleaseEvery, [this] { releaseFreedMemory(); });
}

void AudioController::startClock()
{
    juce::AudioDeviceManager::AudioDeviceSetup setup;
    setup.outputDeviceName = "";
    setup.inputDeviceName = "";
    setup.sampleRate = 48000;
    setup.bufferSize = 512;
    setup.useDefaultInputChannels = true;
    setup.useDefaultOutputChannels = true;
    juce::String error = initialise(0, 2, nullptr, true, "", &setup);
    // Without a sound card the audio library can report success and yet open nothing.
    if (error.isEmpty() && getCurrentAudioDevice() == nullptr)
        error = "no output device opened";
    if (error.isNotEmpty()) {
        qCritical().noquote() << "Cannot init audio" << QString::fromStdString(error.toStdString());
        _outputDeviceOpen = false;
        closeAudioDevice();
        _virtualDevice = std::make_unique<VirtualAudioDevice>();
        _virtualDevice->start(this);
        return;
    }
    _outputDeviceOpen = true;
    addAudioCallback(this);
    const AudioDeviceSetup current = getAudioDeviceSetup();
    qInfo() << "Added audio callback: out dev" << QString::fromStdString(current.outputDeviceName.toStdString())
            << ",\n in dev" << QString::fromStdString(current.inputDeviceName.toStdString())
            << ",\n sample rate" << current.sampleRate << ",\n buffer size" << current.bufferSize
            << ",\n in ch" << current.inputChannels.toInteger() << ",\n out ch"
            << current.outputChannels.toInteger() << "\n use default input"
            << (current.useDefaultInputChannels ? "true" : "false") << "\n use default output"
            << (current.useDefaultOutputChannels ? "true" : "false");
}

AudioController::~AudioController()
{
    // The ready threads first: none may reach a controller on its way out.
    {
        std::lock_guard<std::mutex> lock(_uiReadyMutex);
        _shuttingDown = true;
    }
    _uiReadyWake.notify_all();
    for (auto& ready : _uiReadyThreads)
        ready.thread.join();

    setApplicationNames();
    awaitQueuedRouting();
    try {
        saveChannelMappings(defaultConfigFilePath());
    } catch (const std::exception& e) {
        qCritical() << "Cannot save channel mappings at shutdown:" << e.what();
    } catch (...) {
        qCritical() << "Cannot save channel mappings at shutdown";
    }
    isProgramRunning.store(false, std::memory_order_release);
    qInfo() << "NDI source finder stopped";
    shutDown();
}

bool AudioController::queuesRouting(MessageType type)
{
    switch (type) {
    case SENDER_REMOVED:
    case SENDER_ADDED:
    case CHANNEL_MAPPING_CHANGED:
    case VIDEO_SOURCE_CHANGED:
    case SENDERS_CLEARED:
    case SENDERS_INITIALIZED:
        return true;
    default:
        return false;
    }
}

void AudioController::awaitQueuedRouting()
{
    // Without a clock nothing would apply them (tests drive their own blocks).
    if (!_virtualDevice && !_outputDeviceOpen)
        return;
    const auto deadline = std::chrono::steady_clock::now() + kQueuedRoutingLimit;
    for (;;) {
        {
            std::lock_guard<std::mutex> lock(_queueMutex);
            if (std::none_of(_messageQueue.begin(), _messageQueue.end(),
                             [](const AudioControllerMessage& m) { return queuesRouting(m.type); }))
                return;
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            qWarning() << "Routing asked for just before the stop was not applied in time and is"
                          " not saved";
            return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
}

void AudioController::shutDown()
{
    // The clock stops first: no block runs after this.
    if (_virtualDevice)
        _virtualDevice->stop();
    removeAudioCallback(this);
    closeAudioDevice();

    // Every block's audio was captured and sent within that block, so nothing is left to send:
    // only the tasks still running are waited for.
    for (auto& task : _receiveTasks)
        if (task)
            task->wait();
    _sourceFinder.stop();
    _videoRunner.waitForPass();

    // No more hand-overs: what is retired or half-made is destroyed here, before NDI goes.
    _housekeeping.stop();
    handOver();
    collectHandover();
    {
        std::lock_guard<std::mutex> lock(_queueMutex);
        for (AudioControllerMessage& message : _messageQueue) {
            destroyReceiver(message.recv, message.frameSync);
            if (message.senderData && message.senderData->senderRecord &&
                message.senderData->senderRecord->sendInstance) {
                NDIlib_send_destroy(message.senderData->senderRecord->sendInstance);
                message.senderData->senderRecord->sendInstance = nullptr;
            }
        }
    }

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
        destroyReceiver(record.nextRecv, record.nextFrameSync);
        destroyReceiver(record.recv, record.frameSync);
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
    // Announced on the network from here, in the tables only once queued and applied.
    const MakingSenders making(_sendersBeingMade);
    AudioControllerMessage message(SENDER_ADDED, name);
    message.senderData->setupNdiSenderData(numChannels, _sampleRate, _blockSize);
    reportSenderMade(*message.senderData);
    queueMessage(std::move(message));
}

void AudioController::reportSenderMade(const SenderData& sender)
{
    if (sender.name == kMonitorSender || !sender.senderRecord)
        return;
    const std::string& failure = sender.senderRecord->failure;
    // The sender stays in the routing (its file keeps it), but the library has nothing to send
    // it through; its own reason, when it gives one, is on standard error just before this.
    if (!failure.empty())
        warn("Cannot create NDI sender " + quotedText(sender.name) + " (" + NdiLibrary::current().kindText() +
             " made none): it is " + failure + " and nothing is sent to it");
    if (_listener)
        _listener->senderStateInUI(sender.name, failure);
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
    std::unique_lock<std::mutex> lock(_queueMutex);
    if (!isProgramRunning.load(std::memory_order_acquire))
        return;
    // Not the clock thread: a pass still running is waited for, so everything applies now.
    _videoRunner.waitForPass();
    applyQueued();
    swapReceivers();
    refreshNeededSnapshots();
    if (_messageQueue.empty())
        reclaimSlots(std::chrono::steady_clock::now());
    lock.unlock();
    handOver();
}

void AudioController::processQueueStep()
{
    // The GUI, discovery or a mapping-file load may hold the lock for a while: the commands then
    // wait for the next block, and this one goes on without them.
    std::unique_lock<std::mutex> lock(_queueMutex, std::try_to_lock);
    if (!lock.owns_lock()) {
        _clockStats.queueStepsSkipped.fetch_add(1, std::memory_order_relaxed);
        return;
    }
    if (!isProgramRunning.load(std::memory_order_acquire))
        return;
    if (!_messageQueue.empty())
        applyQueued();
    // What the video pass reads of a source changes only while no pass runs.
    if (!_videoRunner.passRunning())
        swapReceivers();
    refreshNeededSnapshots();
    // Slots are given back only with every queued command applied (a new source's thread was
    // counted against the slots as they stood) and with no video pass reading the containers.
    const auto now = std::chrono::steady_clock::now();
    if (now >= _nextReclaimLook && _messageQueue.empty() && !_videoRunner.passRunning()) {
        // A grace time shorter than the look's period (tests) is looked at every block.
        _nextReclaimLook = now + std::min<std::chrono::steady_clock::duration>(
                                     kReclaimLook, _reclaimGrace.load(std::memory_order_relaxed));
        reclaimSlots(now);
    }
}

void AudioController::applyQueued()
{
    for (size_t count = _messageQueue.size(); count > 0; --count) {
        AudioControllerMessage& next = _messageQueue.front();
        // What the video pass reads is changed only while no pass runs; the rest of the queue
        // keeps its order and waits for a block that finds the pass done.
        if (touchesVideoPass(next) && _videoRunner.passRunning())
            break;
        AudioControllerMessage message = std::move(next);
        _messageQueue.pop_front();
        applyMessage(message);
        _clockStats.commandsApplied.fetch_add(1, std::memory_order_relaxed);
    }
}

bool AudioController::touchesVideoPass(const AudioControllerMessage& message)
{
    switch (message.type) {
    case SOURCE_ADDED:
    case SENDER_REMOVED:
    case SENDER_ADDED:
    case VIDEO_SOURCE_CHANGED:
    case SENDERS_CLEARED:
        return true;
    default:
        return false;
    }
}

void AudioController::refreshNeededSnapshots()
{
    _ndiTx.markHeldSources();
    for (NDIRecvData& record : _ndiRecvDataList) {
        if (!record.inUse)
            continue;
        // A source a sender channel is still fading out stays received for that block.
        const bool held = record.container && record.container->rampHold;
        record.routedSnapshot = (record.usage && *record.usage != 0) || held;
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
    case SENDERS_INITIALIZED: applySendersInitialized(message); break;
    case RECEIVER_CREATED: applyReceiverCreated(message); break;
    case DELAY_CHANGED: applyDelayChanged(message); break;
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
    // Discovery says so again at every later change while the source stays away: the grace
    // time runs from the first time.
    if (record.active)
        record.leftAt = std::chrono::steady_clock::now();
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
            // No pass runs here (see applyQueued); pictures the rings hold from the old
            // synchroniser go back to it before it is handed over to be destroyed.
            for (const auto& [sender, source] : _sendersVideoSource) {
                if (source != name)
                    continue;
                auto lock = lockVideo(sender);
                _videoRunner.releaseHeldPictures(sender);
            }
            _ndiRx.releaseReceiver(record);
        }
    } else {
        SourceData& data = *message.sourceData;
        // A slot given back is taken before the list grows: it grows only past the most
        // sources held at once.
        size_t index = _ndiRecvDataList.size();
        if (_slotsInUse < _ndiRecvDataList.size()) {
            for (size_t i = 0; i < _ndiRecvDataList.size(); ++i) {
                if (!_ndiRecvDataList[i].inUse) {
                    index = i;
                    break;
                }
            }
        }
        if (index < _ndiRecvDataList.size())
            _ndiRecvDataList[index] = std::move(data.slotTemplate);
        else
            _ndiRecvDataList.push_back(std::move(data.slotTemplate));
        ++_slotsInUse;
        {
            auto lock = lockVideo(std::string());
            _sourceFrames.try_emplace(name, std::move(data.framesContainer));
        }
        _sourceFrameReady.try_emplace(name, data.initialFrameReady);
        _sourceTracking.try_emplace(name, SourceTrackingInfo {true, index});
        // Discovery made the usage entry with the report; both entries live as long as the slot.
        NDIRecvData& record = _ndiRecvDataList[index];
        record.usage = &_sourceUsageCount[name];
        record.container = _sourceFrames.at(name).get();
    }
    const size_t taskSlots = _ndiRecvDataList.size() / NDIRx::kRecordsPerTask + 1;
    std::unique_ptr<TaskThread>& carried = message.sourceData->receiveTask;
    while (_receiveTasks.size() < taskSlots) {
        // The producer made the thread, or one was kept from a task retired earlier; a slot
        // left without one gets it from the launch step.
        if (carried) {
            _receiveTasks.push_back(std::move(carried));
        } else if (!_spareTasks.empty()) {
            _receiveTasks.push_back(std::move(_spareTasks.back()));
            _spareTasks.pop_back();
        } else {
            _receiveTasks.push_back(nullptr);
        }
    }
    spareTask(std::move(carried));
}

bool AudioController::slotNeeded(const NDIRecvData& record, std::chrono::steady_clock::time_point now) const
{
    if (record.active || now - record.leftAt < _reclaimGrace.load(std::memory_order_relaxed))
        return true;
    // A receiver still held, or on its way, is released by the receive step first.
    if (record.frameSync || record.recv || record.receiverRequested)
        return true;
    // Discovery has seen it return: its SOURCE_ADDED reuses the slot.
    const auto tracked = _sourceTracking.find(record.name);
    if (tracked != _sourceTracking.end() && tracked->second.active)
        return true;
    const auto usage = _sourceUsageCount.find(record.name);
    if (usage != _sourceUsageCount.end() && usage->second != 0)
        return true;
    if (isVideoSourceConnected(record.name))
        return true;
    // A routed source keeps its slot while it is away, so that its audio is back on its
    // routes when it returns.
    for (const auto& [sender, channels] : _sendersChannelMappings)
        for (const ChannelMapping& mapping : channels)
            if (mapping.sourceChannel >= 0 && mapping.sourceName == record.name)
                return true;
    // A sender channel still reads the container until its lane has let go of it (a lane that
    // fades it out, its rampHold, is one of those).
    const auto frames = _sourceFrames.find(record.name);
    return frames != _sourceFrames.end() && frames->second && _ndiTx.feedsFrom(frames->second.get());
}

void AudioController::reclaimSlots(std::chrono::steady_clock::time_point now)
{
    bool reclaimed = false;
    for (NDIRecvData& record : _ndiRecvDataList) {
        if (!record.inUse || slotNeeded(record, now))
            continue;
        // Whatever carries the name leaves the tables, so the page and the bridge no longer see
        // it; the container, the heavy part, is destroyed on the housekeeping thread.
        const auto frames = _sourceFrames.find(record.name);
        if (frames != _sourceFrames.end()) {
            auto lock = lockVideo(std::string());
            _retiring.frames.push_back(_sourceFrames.extract(frames));
        }
        _sourceFrameReady.erase(record.name);
        _sourceTracking.erase(record.name);
        _sourceUsageCount.erase(record.name);
        record.name.clear();
        record.inUse = false;
        record.active = false;
        record.numChannels = -1;
        record.routedSnapshot = false;
        record.videoSourceSnapshot = false;
        record.holdsFrame = false;
        record.readyMarked = false;
        record.usage = nullptr;
        record.container = nullptr;
        --_slotsInUse;
        reclaimed = true;
    }
    if (!reclaimed)
        return;
    // Free slots at the end go, and with them the tasks that would receive nothing.
    while (!_ndiRecvDataList.empty() && !_ndiRecvDataList.back().inUse)
        _ndiRecvDataList.pop_back();
    const size_t taskSlots = _ndiRecvDataList.size() / NDIRx::kRecordsPerTask + 1;
    while (_receiveTasks.size() > taskSlots) {
        spareTask(std::move(_receiveTasks.back()));
        _receiveTasks.pop_back();
    }
}

void AudioController::spareTask(std::unique_ptr<TaskThread> task)
{
    if (!task)
        return;
    // Its thread is joined on the housekeeping thread, never here.
    if (_spareTasks.size() < kSpareTasks)
        _spareTasks.push_back(std::move(task));
    else
        _retiring.tasks.push_back(std::move(task));
}

void AudioController::applySenderRemoved(AudioControllerMessage& message)
{
    const std::string& name = message.senderKey;
    const auto it = _ndiSendersData.find(name);
    if (it == _ndiSendersData.end())
        return;
    SenderRecords::node_type record;
    {
        auto lock = lockVideo(name);
        _videoRunner.releaseHeldPictures(name);
        _sendersChannelMappings.erase(name);
        _sendersVideoSource.erase(name);
        record = _ndiSendersData.extract(name);
    }
    // Its NDI sender (none for "Monitor"), buffers and delay line go on the housekeeping thread.
    _retiring.senders.push_back(std::move(record.mapped()));
}

void AudioController::applySenderAdded(AudioControllerMessage& message)
{
    const std::string& name = message.senderKey;
    SenderData& data = *message.senderData;
    if (_ndiSendersData.count(name) != 0) {
        // Already a sender: it stays as it is; this one goes, NDI sender and all.
        _retiring.senders.push_back(std::move(data.senderRecord));
        return;
    }
    // The NDI sender was made by the producer; one that could not be made is not tried again
    // here, where creating it could wait.
    _sendersChannelMappings.emplace(name, std::move(data.channelMappings));
    auto lock = lockVideo(name);
    // The monitor mix is played locally: it never carries video.
    _sendersVideoSource.emplace(name, name == kMonitorSender ? std::string() : data.videoSource);
    _ndiSendersData.emplace(name, std::move(data.senderRecord));
}

void AudioController::applySourceChannelsChanged(AudioControllerMessage& message)
{
    for (NDIRecvData& record : _ndiRecvDataList) {
        if (!record.inUse || record.name != message.sourceKey)
            continue;
        // A count found just before the source left says nothing of it when it returns: it is
        // counted afresh then.
        if (!record.active)
            return;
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
    auto lock = lockVideo(message.senderName);
    std::string& source = _sendersVideoSource[message.senderName];
    if (source != message.sourceName)
        _videoRunner.releaseHeldPictures(message.senderName);
    source = message.sourceName;
}

void AudioController::applySendersCleared()
{
    // No pass runs here (see applyQueued). The records leave the maps at once, and the
    // housekeeping thread destroys their NDI senders; the pause before the new senders of a
    // load is taken there too, while the blocks go on.
    std::vector<std::string>& names = _clearedNames;
    names.clear();
    for (const auto& entry : _ndiSendersData)
        names.push_back(entry.first);
    auto lock = lockVideo(std::string());
    for (const std::string& name : names) {
        _videoRunner.releaseHeldPictures(name);
        _retiring.senders.push_back(std::move(_ndiSendersData.extract(name).mapped()));
    }
    _sendersVideoSource.clear();
    _sendersChannelMappings.clear();
    _clearsApplied.fetch_add(1, std::memory_order_release);
}

void AudioController::applySendersInitialized(const AudioControllerMessage& message)
{
    if (!message.senderKey.empty()) {
        // The last message of a load's batch: its senders are in force, a save may go on.
        const uint64_t load = std::strtoull(message.senderKey.c_str(), nullptr, 10);
        if (load > _loadsInForce)
            _loadsInForce = load;
        _loadSettled.notify_all();
    }
    if (_listener)
        _listener->sendersInitialized(_sendersChannelMappings, _sendersVideoSource);
    _delaysArmed = true;
    // Once the page is ready the delays follow the senders at once, off this thread.
    if (_uiReady.load(std::memory_order_acquire)) {
        _delaysDue.store(true, std::memory_order_release);
        _housekeeping.wake();
    }
}

void AudioController::applyReceiverCreated(AudioControllerMessage& message)
{
    const auto tracked = _sourceTracking.find(message.sourceKey);
    NDIRecvData* record = nullptr;
    if (tracked != _sourceTracking.end() && tracked->second.index < _ndiRecvDataList.size())
        record = &_ndiRecvDataList[tracked->second.index];
    if (record)
        record->receiverRequested = false;
    const bool wanted = record && record->active && record->needed() &&
                        NDIRx::wantedBandwidth(*record) == message.bandwidth;
    if (wanted && !record->frameSync && !record->recv) {
        record->recv = message.recv;
        record->frameSync = message.frameSync;
        record->bandwidth = message.bandwidth;
    } else if (wanted && record->frameSync && !record->nextFrameSync && record->bandwidth != message.bandwidth) {
        // It warms up beside the receiver in use and takes over from it without a break.
        record->nextRecv = message.recv;
        record->nextFrameSync = message.frameSync;
        record->nextBandwidth = message.bandwidth;
        record->nextBlocks = 0;
        record->nextWarmBlocks = 0;
        record->swapReady = false;
    } else {
        // Not wanted any more (or there already): back it goes; the next block asks again if
        // the source is needed.
        _retiring.receivers.emplace_back(message.recv, message.frameSync);
    }
    message.recv = nullptr;
    message.frameSync = nullptr;
}

void AudioController::swapReceivers()
{
    for (NDIRecvData& record : _ndiRecvDataList) {
        if (!record.swapReady)
            continue;
        // Pictures held from the old synchroniser go back to it before it is handed over.
        for (const auto& [sender, source] : _sendersVideoSource) {
            if (source != record.name)
                continue;
            auto lock = lockVideo(sender);
            _videoRunner.releaseHeldPictures(sender);
        }
        if (record.container) {
            // The block it holds was sent this block; the next is the replacement's.
            record.container->freeBuffer();
            record.holdsFrame = false;
            record.container->frameSync.store(record.nextFrameSync, std::memory_order_release);
        }
        _retiring.receivers.emplace_back(record.recv, record.frameSync);
        record.recv = record.nextRecv;
        record.frameSync = record.nextFrameSync;
        record.bandwidth = record.nextBandwidth;
        record.nextRecv = nullptr;
        record.nextFrameSync = nullptr;
        record.nextBlocks = 0;
        record.nextWarmBlocks = 0;
        record.swapReady = false;
    }
}

void AudioController::applyDelayChanged(AudioControllerMessage& message)
{
    const auto it = _ndiSendersData.find(message.senderKey);
    if (it != _ndiSendersData.end() && message.senderKey != kMonitorSender && message.delayRing) {
        // The transmit step installs it next block, after fading out what the old ring sends.
        std::swap(it->second->pendingRing, *message.delayRing);
        it->second->ringPending = true;
    }
    // The ring replaced (or the one not used) is freed off this thread.
    if (message.delayRing)
        _retiring.rings.push_back(std::move(*message.delayRing));
}

std::unique_lock<std::mutex> AudioController::lockVideo(const std::string& sender)
{
    // No pass runs when the queue applies what the pass reads, so this only meets the GUI
    // thread's brief hold; the wait is measured all the same.
    const auto start = std::chrono::steady_clock::now();
    auto lock = _videoRunner.lockOutside(sender);
    noteLockWait(std::chrono::steady_clock::now() - start);
    return lock;
}

void AudioController::noteLockWait(std::chrono::steady_clock::duration waited)
{
    const int64_t ns = std::chrono::duration_cast<std::chrono::nanoseconds>(waited).count();
    if (ns > _clockStats.longestLockWaitNs.load(std::memory_order_relaxed))
        _clockStats.longestLockWaitNs.store(ns, std::memory_order_relaxed);
}

void AudioController::handOver()
{
    {
        std::unique_lock<std::mutex> lock(_handoverMutex, std::try_to_lock);
        if (!lock.owns_lock())
            return;  // the housekeeping thread is taking the last lot: the next block hands these
        if (_retiring.empty() && _pendingRequests.empty() && _pendingCounts.empty())
            return;
        _retired.takeFrom(_retiring);
        for (ReceiverRequest& request : _pendingRequests)
            _receiverRequests.push_back(std::move(request));
        _pendingRequests.clear();
        for (auto& count : _pendingCounts)
            _countReports.push_back(std::move(count));
        _pendingCounts.clear();
    }
    _housekeeping.wake();
}

void AudioController::collectHandover()
{
    RetiredObjects retired;
    std::vector<ReceiverRequest> requests;
    std::vector<std::pair<std::string, int32_t>> counts;
    {
        std::lock_guard<std::mutex> lock(_handoverMutex);
        if (!_retired.empty() || !_receiverRequests.empty() || !_countReports.empty()) {
            std::swap(retired, _retired);
            std::swap(requests, _receiverRequests);
            std::swap(counts, _countReports);
            _retired.reserve(kRetireRoom);
            _receiverRequests.reserve(kRetireRoom);
            _countReports.reserve(kRetireRoom);
        }
    }
    retired.destroyAll();
    for (const ReceiverRequest& request : requests)
        makeReceiver(request.name, request.bandwidth);
    for (const auto& [name, channels] : counts)
        updateSourceChannelCounts(name, channels);
    if (_delaysDue.exchange(false, std::memory_order_acq_rel))
        applyPendingDelays();
}

void AudioController::makeReceiver(const std::string& name, int32_t bandwidth)
{
    if (!isProgramRunning.load(std::memory_order_acquire))
        return;
    NDIRecvData settings(name);
    settings.recvSettings.source_to_connect_to.p_ndi_name = settings.name.c_str();
    // Each connection costs the network what it asks for: audio only, unless the source's
    // pictures are passed through.
    settings.recvSettings.bandwidth = NDIlib_recv_bandwidth_e(bandwidth);
    AudioControllerMessage message(RECEIVER_CREATED, name);
    message.bandwidth = bandwidth;
    message.recv = NDIlib_recv_create_v4(&settings.recvSettings);
    message.frameSync = message.recv ? NDIlib_framesync_create(message.recv) : nullptr;
    queueMessage(std::move(message));
}

bool AudioController::requestReceiver(NDIRecvData& record, int32_t bandwidth)
{
    // The clock thread's own list: handed over at the end of the block with the retired objects.
    _pendingRequests.push_back(ReceiverRequest {record.name, bandwidth});
    record.receiverRequested = true;
    return true;
}

void AudioController::noteChannelCount(const NDIRecvData& record, int32_t channels)
{
    // Applied through the queue like a probe's report, so the page learns it the same way.
    _pendingCounts.emplace_back(record.name, channels);
}

void AudioController::enableDiscovery()
{
    _sourceFinder.setListener(this);
    _sourceFinder.start();
}

void AudioController::sourceUse(const std::string& name, bool& received, int32_t& known)
{
    // A routed source is left to its routing receiver, even in the seconds before the routing
    // starts: a probe then would be one more connection for nothing.
    const auto usage = _sourceUsageCount.find(name);
    received = (usage != _sourceUsageCount.end() && usage->second > 0) || isVideoSourceConnected(name);
    known = -1;
    const auto tracked = _sourceTracking.find(name);
    if (tracked != _sourceTracking.end() && tracked->second.index < _ndiRecvDataList.size()) {
        const NDIRecvData& record = _ndiRecvDataList[tracked->second.index];
        if (record.inUse && record.name == name)
            known = record.numChannels;
    }
}

void AudioController::retireReceiver(NDIlib_recv_instance_t recv, NDIlib_framesync_instance_t frameSync)
{
    _retiring.receivers.emplace_back(recv, frameSync);
}

void AudioController::applyPendingDelays()
{
    std::unordered_map<std::string, int> delays;
    {
        std::lock_guard<std::mutex> lock(_queueMutex);
        if (!_delaysArmed)
            return;
        std::swap(delays, _pendingDelays);
    }
    // The delays came in force with their senders (queueMappingBatch); the page only learns them
    // now, as the senders hold them.
    for (auto& [name, delay] : delays) {
        {
            std::lock_guard<std::mutex> lock(_queueMutex);
            const auto it = _ndiSendersData.find(name);
            if (it == _ndiSendersData.end())
                continue;
            delay = int(std::lround(it->second->delayBuffer.delaySeconds.load(std::memory_order_acquire) * 1000.0));
        }
        if (_listener)
            _listener->setAVDelayInUI(name, delay);
    }
}

void AudioController::startRoutingAfterPause(std::atomic<bool>& done)
{
    bool stopping = false;
    {
        std::unique_lock<std::mutex> wait(_uiReadyMutex);
        stopping = _uiReadyWake.wait_for(wait, kUiReadyDelay, [this] { return _shuttingDown; });
    }
    // The engine is going: touch nothing more.
    if (!stopping) {
        _uiReady.store(true, std::memory_order_release);
        applyPendingDelays();
    }
    done.store(true, std::memory_order_release);
}

void AudioController::setUiReady()
{
    std::vector<std::thread> ended;
    {
        std::lock_guard<std::mutex> lock(_uiReadyMutex);
        if (_shuttingDown)
            return;
        // Every page load starts one; those whose work is done are joined here, not kept to
        // the end of the engine.
        for (auto it = _uiReadyThreads.begin(); it != _uiReadyThreads.end();) {
            if (it->done->load(std::memory_order_acquire)) {
                ended.push_back(std::move(it->thread));
                it = _uiReadyThreads.erase(it);
            } else {
                ++it;
            }
        }
        auto done = std::make_shared<std::atomic<bool>>(false);
        _uiReadyThreads.push_back({std::thread([this, done] { startRoutingAfterPause(*done); }), done});
    }
    // Outside the lock: a thread just ending may still be taking it.
    for (auto& thread : ended)
        thread.join();
}

// ---- one block -------------------------------------------------------------------------------

void AudioController::runBlock(float* const* outputs, int numOutputs, int numSamples)
{
    const auto started = std::chrono::steady_clock::now();
    const bool routing = _uiReady.load(std::memory_order_acquire);
    if (routing) {
        _ndiRx.run();
        _ndiTx.run();
    } else {
        // The queue must not change the receive side under tasks of the last block.
        for (auto& task : _receiveTasks)
            if (task)
                task->wait();
    }
    if (_outputDeviceOpen)
        playMonitorMix(outputs, numOutputs, numSamples);
    processQueueStep();
    // The pass starts after the queue, so the next block's commands seldom find it running.
    if (routing)
        _videoRunner.runVideo();
    // The next block's audio is captured kCaptureLead before that block is due, not now: it is
    // sent that much after its capture instead of a whole block after, and the capture still
    // runs beside the clock thread, not inside its block.
    const auto period = std::chrono::nanoseconds(
        _sampleRate > 0 ? int64_t(_blockSize) * 1000000000 / _sampleRate : 0);
    _ndiRx.startBlockReceive(started + period - kCaptureLead);
    handOver();
}

void AudioController::playMonitorMix(float* const* outputs, int numOutputs, int numSamples)
{
    if (!outputs)
        return;
    // The device hands the same buffers back every block: an output the mix does not fill
    // (no Monitor, or fewer Monitor channels than outputs) would replay its last block forever.
    for (int i = 0; i < numOutputs; ++i)
        if (outputs[i])
            std::fill(outputs[i], outputs[i] + numSamples, 0.0f);
    static const std::string monitor = kMonitorSender;
    const auto it = _ndiSendersData.find(monitor);
    if (it == _ndiSendersData.end())
        return;
    const NDIlib_audio_frame_v2_t& mix = it->second->audioFrame;
    if (!mix.p_data)
        return;
    const int samples = mix.no_samples;
    for (int i = 0; i < numOutputs && i < mix.no_channels; ++i)
        if (outputs[i])
            std::copy_n(mix.p_data + size_t(i) * size_t(samples), std::min(numSamples, samples), outputs[i]);
}

void AudioController::audioDeviceIOCallbackWithContext(const float* const*, int,
                                                       float* const* outputChannelData,
                                                       int numOutputChannels, int numSamples,
                                                       const juce::AudioIODeviceCallbackContext&)
{
    runBlock(outputChannelData, numOutputChannels, numSamples);
}

void AudioController::audioDeviceAboutToStart(juce::AudioIODevice* device)
{
    qDebug() << "audioDeviceAboutToStart";
    _sampleRate = int32_t(device->getCurrentSampleRate());
    _blockSize = device->getCurrentBufferSizeSamples();
    setApplicationNames();
    _configFilePath = defaultConfigFilePath();
    bool restored = false;
    if (std::ifstream(_configFilePath).is_open()) {
        // Nothing to clear yet: the file's senders are made here and applied below, once.
        std::string error;
        MappingFile::Content content;
        restored = readMappingFile(_configFilePath, content, error);
        if (restored) {
            queueMappingBatch(content, 0);
            qInfo().noquote() << "Loaded channel mappings from" << QString::fromStdString(_configFilePath);
        } else {
            // Keep what the user had: the save below would replace it.
            const std::string copy = MappingFile::unreadableCopyPath(_configFilePath);
            const bool kept = std::rename(_configFilePath.c_str(), copy.c_str()) == 0;
            qCritical().noquote() << "Cannot read channel mappings from"
                                  << QString::fromStdString(_configFilePath) << ":"
                                  << QString::fromStdString(error)
                                  << (kept ? "; kept it as " + QString::fromStdString(copy)
                                           : QStringLiteral("; could not keep a copy"));
        }
    }
    if (!restored)
        for (int i = 0; i < 3; ++i)
            addSender("VLTRN Sender " + std::to_string(i + 1), kDefaultSenderChannels[i]);
    if (_outputDeviceOpen)
        addSender(kMonitorSender, 2);
    // The page learns the start-up senders, "Monitor" included, from this one report.
    queueMessage(AudioControllerMessage(SENDERS_INITIALIZED, ""));
    processQueue();
    _ndiRx.setFormat(_sampleRate, _blockSize);
    _ndiTx.setFormat(_sampleRate, _blockSize);
    _sourceFinder.setListener(this);
    saveChannelMappings(_configFilePath);
}

// ---- the mapping file -------------------------------------------------------------------------

std::string AudioController::defaultConfigFilePath()
{
    return QStandardPaths::writableLocation(QStandardPaths::AppDataLocation).toStdString() + "/" +
           kConfigFileName;
}

void AudioController::saveChannelMappings(const std::string path)
{
    std::string text;
    {
        // A load under way has cleared the senders and not yet put its own in: what is in force
        // is the file being loaded, and a save now (Save Config, or the one at shutdown) would
        // write an empty routing over the user's. It waits for the load to be in force.
        std::unique_lock<std::mutex> lock(_queueMutex);
        const bool settled = _loadSettled.wait_for(lock, kLoadSettleLimit, [this] {
            return _loadsInForce >= _loadGeneration.load(std::memory_order_acquire);
        });
        if (!settled) {
            qWarning().noquote() << "Cannot save channel mappings to" << QString::fromStdString(path)
                                 << ": a mapping-file load is still under way";
            return;
        }
        text = MappingFile::serialize(_sendersChannelMappings, _sendersVideoSource, _ndiSendersData);
    }
    const std::string folder = folderOf(path);
    std::error_code error;
    if (!folder.empty()) {
        std::filesystem::create_directories(folder, error);
        if (error || ::chdir(folder.c_str()) != 0)
            return;
    }
    if (!MappingFile::writeAtomically(path, text))
        qWarning().noquote() << "Cannot save channel mappings to" << QString::fromStdString(path);
}

void AudioController::restoreSavedChannelMappings(const std::string path)
{
    std::string error;
    MappingFile::Content content;
    if (!readMappingFile(path, content, error)) {
        if (!error.empty())
            qCritical().noquote() << "Cannot read channel mappings from" << QString::fromStdString(path)
                                  << ":" << QString::fromStdString(error);
        return;
    }
    // The senders go at the next block. Receivers get a second to let go of them before new
    // senders of the same names appear; the pause is the housekeeping thread's, and the blocks
    // go on meanwhile with no senders. A later load supersedes this one.
    const uint64_t load = _loadGeneration.fetch_add(1, std::memory_order_acq_rel) + 1;
    uint64_t clear = 0;
    {
        std::lock_guard<std::mutex> lock(_queueMutex);
        clear = ++_clearsQueued;
        _pendingDelays.clear();
        _delaysArmed = false;
        _messageQueue.emplace_back(SENDERS_CLEARED, "");
    }
    auto shared = std::make_shared<MappingFile::Content>(std::move(content));
    _housekeeping.post([this, load, clear, shared] { awaitClear(load, clear, shared); });
    qInfo().noquote() << "Loaded channel mappings from" << QString::fromStdString(path);
}

void AudioController::awaitClear(uint64_t load, uint64_t clear,
                                 std::shared_ptr<MappingFile::Content> content)
{
    if (load != _loadGeneration.load(std::memory_order_acquire))
        return;
    if (_clearsApplied.load(std::memory_order_acquire) < clear) {
        _housekeeping.postAfter(kClearPoll, [this, load, clear, content] { awaitClear(load, clear, content); });
        return;
    }
    // The cleared senders' NDI senders go now; the pause runs from here.
    collectHandover();
    _housekeeping.postAfter(_sendersClearedPause.load(std::memory_order_relaxed),
                            [this, load, content] {
                                if (load == _loadGeneration.load(std::memory_order_acquire))
                                    queueMappingBatch(*content, load);
                            });
}

bool AudioController::readMappingFile(const std::string& path, MappingFile::Content& content,
                                      std::string& error)
{
    const std::string folder = folderOf(path);
    if (!folder.empty()) {
        const QString absolute = QDir(QString::fromStdString(folder)).absolutePath();
        std::error_code failed;
        std::filesystem::create_directories(folder, failed);
        if (failed) {
            qCritical().noquote() << "Cannot create path" << absolute;
            return false;
        }
        if (::chdir(folder.c_str()) != 0) {
            qCritical().noquote() << "Cannot change current path to" << absolute;
            return false;
        }
    }
    std::string text;
    if (std::ifstream file {path, std::ios::binary}) {
        std::ostringstream stream;
        stream << file.rdbuf();
        text = stream.str();
    }
    return MappingFile::parse(text, content, error);
}

void AudioController::queueMappingBatch(const MappingFile::Content& content, uint64_t load)
{
    const MakingSenders making(_sendersBeingMade);
    std::unordered_map<std::string, int> delays;
    for (const auto& [name, delay] : content.delays)
        if (delay != 0)
            delays[name] = delay;
    // The file's routing, less the routes from the batch's own senders (made first, so that the
    // library's names for them are known).
    MappingFile::Content routing = content;
    std::deque<AudioControllerMessage> batch;
    for (const MappingFile::Sender& sender : content.senders) {
        AudioControllerMessage message(SENDER_ADDED, sender.name);
        // The saved delay is in the record before it goes in: the sender's first block is
        // delayed, and a save made at any moment after this writes the delay back.
        const auto delay = delays.find(sender.name);
        DelayBuffer& line = message.senderData->senderRecord->delayBuffer;
        if (delay != delays.end() && sender.name != kMonitorSender)
            line.delaySeconds.store(double(delay->second) / 1000.0, std::memory_order_release);
        message.senderData->setupNdiSenderData(int(sender.mappings.size()), _sampleRate, _blockSize);
        // "Monitor" plays undelayed: it keeps its delay for the file, without a ring.
        if (delay != delays.end() && sender.name == kMonitorSender)
            line.delaySeconds.store(double(delay->second) / 1000.0, std::memory_order_release);
        batch.push_back(std::move(message));
    }
    for (const AudioControllerMessage& message : batch)
        reportSenderMade(*message.senderData);
    if (load != 0)
        batch.emplace_back(SENDERS_INITIALIZED, std::to_string(load));

    std::vector<std::string> refused;
    {
        std::lock_guard<std::mutex> lock(_queueMutex);
        // The batch's senders are not in the tables yet: they are looked for among its own.
        const auto ownName = [&](const std::string& source) -> const std::string* {
            if (source.empty())
                return nullptr;
            for (const AudioControllerMessage& message : batch)
                if (message.senderData && message.senderData->senderRecord->fullName == source)
                    return &message.senderData->name;
            return ownSenderNamed(source);
        };
        for (size_t i = 0; i < routing.senders.size(); ++i) {
            MappingFile::Sender& sender = routing.senders[i];
            for (size_t channel = 0; channel < sender.mappings.size(); ++channel) {
                ChannelMapping& mapping = sender.mappings[channel];
                if (mapping.sourceChannel < 0)
                    continue;
                if (const std::string* own = ownName(mapping.sourceName)) {
                    refused.push_back("Refused route from " + quotedText(mapping.sourceName) + " to " +
                                      quotedText(sender.name) + " CH " + std::to_string(channel + 1) +
                                      ": the source is this application's own sender " + quotedText(*own));
                    mapping = ChannelMapping {-1, std::string()};
                }
            }
            if (const std::string* own = ownName(sender.videoSource)) {
                refused.push_back("Refused video from " + quotedText(sender.videoSource) + " to " +
                                  quotedText(sender.name) + ": the source is this application's own sender " +
                                  quotedText(*own));
                sender.videoSource.clear();
            }
            SenderData& data = *batch[i].senderData;
            data.channelMappings = sender.mappings;
            data.videoSource = sender.videoSource;
        }
        for (auto& entry : _sourceUsageCount)
            entry.second = 0;
        for (const auto& [source, connections] : MappingFile::usageOf(routing))
            _sourceUsageCount[source] += connections;
        _pendingDelays = std::move(delays);
        _delaysArmed = false;
        for (auto& message : batch)
            _messageQueue.push_back(std::move(message));
    }
    for (const std::string& line : refused)
        warn(line);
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
    size_t newNames = 0;
    size_t madeTasks = 0;
    for (auto& [name, tracking] : _sourceTracking) {
        // One that left earlier was removed then: every later change would queue it again.
        if (!tracking.active || sources.count(name) != 0)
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
            if (!known) {
                // A source that makes the receive-task slots one more brings the slot's thread,
                // so the clock thread never starts one.
                if (newSourceNeedsTask(newNames, madeTasks)) {
                    message.sourceData->receiveTask = std::make_unique<TaskThread>(true);
                    ++madeTasks;
                }
                ++newNames;
            }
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

std::deque<AudioControllerMessage> AudioController::takeQueuedMessages()
{
    std::lock_guard<std::mutex> lock(_queueMutex);
    return std::exchange(_messageQueue, {});
}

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
    // GUI thread: may wait for the pass to move on from this sender, never the clock thread.
    std::lock_guard<std::mutex> lock(_queueMutex);
    auto videoLock = _videoRunner.lockOutside(senderName);
    _videoRunner.releaseHeldPictures(senderName);
    _sendersVideoSource.erase(senderName);
}

bool AudioController::setSenderDelay(const std::string& senderName, int delayMs)
{
    // Beyond the limit a mapping file may hold, the ring alone would take gigabytes.
    if (delayMs < -MappingFile::kMaxDelayMs || delayMs > MappingFile::kMaxDelayMs) {
        qWarning().noquote() << "Refusing a delay of" << delayMs << "ms for"
                             << QString::fromStdString(senderName) << ": delays go up to"
                             << MappingFile::kMaxDelayMs << "ms either way";
        return false;
    }
    const double seconds = double(delayMs) / 1000.0;
    int channels = 0;
    {
        std::lock_guard<std::mutex> lock(_queueMutex);
        const auto it = _ndiSendersData.find(senderName);
        if (it == _ndiSendersData.end())
            return false;
        // Read at once by the video pass and the mapping file; the audio follows with its ring.
        it->second->delayBuffer.delaySeconds.store(seconds, std::memory_order_release);
        // The frame itself is the clock thread's (its ring swaps it whole every block); the
        // sender's channel count is that of its mappings, which change only under this lock.
        const auto mappings = _sendersChannelMappings.find(senderName);
        channels = mappings == _sendersChannelMappings.end() ? 0 : int(mappings->second.size());
    }
    // The new ring is built off the clock thread and swapped in by the queue; changes of one
    // sender arrive in the order they were made, since the housekeeping thread runs them in turn.
    const int rate = _sampleRate;
    const int block = _blockSize;
    auto build = [this, senderName, seconds, rate, block, channels] {
        AudioControllerMessage message(DELAY_CHANGED, senderName);
        message.delayRing = std::make_unique<AudioDelayRing>(seconds, rate, block, channels);
        queueMessage(std::move(message));
    };
    if (_housekeeping.onThisThread())
        build();
    else
        _housekeeping.post(std::move(build));
    return true;
}

bool AudioController::newSourceNeedsTask(size_t alsoNew, size_t alsoMade) const
{
    // New sources take slots given back first; the list, and with it the task slots (N records,
    // N / 8 + 1), grows past the sources held only once none is left. The clock thread gives
    // slots back only with the queue empty, so what is queued here was counted right.
    size_t queuedNew = 0;
    size_t carried = 0;
    for (const auto& message : _messageQueue) {
        if (message.type != SOURCE_ADDED || !message.sourceData)
            continue;
        if (message.sourceData->receiveTask)
            ++carried;
        if (_sourceTracking.count(message.sourceKey) == 0 && !message.sourceData->reuse)
            ++queuedNew;
    }
    const size_t records = std::max(_ndiRecvDataList.size(), _slotsInUse + queuedNew + alsoNew + 1);
    const size_t needed = records / NDIRx::kRecordsPerTask + 1;
    const size_t available = _receiveTasks.size() + _spareTasks.size() + carried + alsoMade;
    return needed > available;
}

void AudioController::releaseSenderUsage(const std::string& senderName)
{
    std::lock_guard<std::mutex> lock(_queueMutex);
    releaseSenderUsageLocked(senderName);
}

void AudioController::releaseSenderUsageLocked(const std::string& senderName)
{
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

bool AudioController::connectChannel(const std::string& sourceName, int sourceChannel,
                                     const std::string& senderName, int senderChannel)
{
    AudioControllerMessage message(CHANNEL_MAPPING_CHANGED, "");
    message.senderName = senderName;
    message.senderChannel = senderChannel;
    message.sourceName = sourceName;
    message.sourceChannel = sourceChannel;
    std::string own;
    {
        std::lock_guard<std::mutex> lock(_queueMutex);
        if (const std::string* found = ownSenderNamed(sourceName)) {
            own = *found;
        } else {
            // Counted even before discovery reports the source (as a restored file's routes
            // are), so that it is received once it appears.
            ++_sourceUsageCount[sourceName];
            _messageQueue.push_back(std::move(message));
            return true;
        }
    }
    // A sender fed from itself would loop its own audio back, block after block.
    warn("Refused route from " + quotedText(sourceName) + " CH " + std::to_string(sourceChannel + 1) + " to " +
         quotedText(senderName) + " CH " + std::to_string(senderChannel + 1) +
         ": the source is this application's own sender " + quotedText(own));
    return false;
}

void AudioController::disconnectChannel(const std::string& sourceName, const std::string& senderName,
                                        int senderChannel)
{
    AudioControllerMessage message(CHANNEL_MAPPING_CHANGED, "");
    message.senderName = senderName;
    message.senderChannel = senderChannel;
    message.sourceChannel = -1;
    std::lock_guard<std::mutex> lock(_queueMutex);
    const auto usage = _sourceUsageCount.find(sourceName);
    if (usage != _sourceUsageCount.end() && usage->second > 0)
        --usage->second;
    _messageQueue.push_back(std::move(message));
}

void AudioController::removeSender(const std::string& senderName)
{
    std::lock_guard<std::mutex> lock(_queueMutex);
    releaseSenderUsageLocked(senderName);
    _messageQueue.emplace_back(SENDER_REMOVED, senderName);
}

bool AudioController::connectVideo(const std::string& sourceName, const std::string& senderName)
{
    AudioControllerMessage message(VIDEO_SOURCE_CHANGED, "");
    message.senderName = senderName;
    message.sourceName = sourceName;
    std::string own;
    {
        std::lock_guard<std::mutex> lock(_queueMutex);
        if (const std::string* found = ownSenderNamed(sourceName)) {
            own = *found;
        } else {
            _messageQueue.push_back(std::move(message));
            return true;
        }
    }
    warn("Refused video from " + quotedText(sourceName) + " to " + quotedText(senderName) +
         ": the source is this application's own sender " + quotedText(own));
    return false;
}

bool AudioController::isOwnSourceLocked(const std::string& fullName) const
{
    return ownSenderNamed(fullName) != nullptr;
}

const std::string* AudioController::ownSenderNamed(const std::string& fullName) const
{
    // Monitor and senders the library did not make have no full name.
    if (fullName.empty())
        return nullptr;
    for (const auto& [name, record] : _ndiSendersData)
        if (record && record->fullName == fullName)
            return &name;
    for (const AudioControllerMessage& message : _messageQueue)
        if (message.type == SENDER_ADDED && message.senderData && message.senderData->senderRecord &&
            message.senderData->senderRecord->fullName == fullName)
            return &message.senderData->name;
    return nullptr;
}

// ---- what the page shows of the signal ---------------------------------------------------------

void AudioController::readSignals(SignalReport& report)
{
    // GUI thread. Under the model lock no sender or source leaves the tables; the clock thread
    // only try-locks it, so its commands wait at most one block.
    std::lock_guard<std::mutex> lock(_queueMutex);
    report.senderCount = 0;
    for (auto& [name, record] : _ndiSendersData) {
        if (report.senderCount == report.senders.size())
            report.senders.emplace_back();
        SignalReport::Sender& sender = report.senders[report.senderCount++];
        sender.name = name;
        record->meters->read(sender.peaks);
    }
    report.sourceCount = 0;
    for (const NDIRecvData& record : _ndiRecvDataList) {
        if (!record.inUse)
            continue;
        const auto frames = _sourceFrames.find(record.name);
        if (frames == _sourceFrames.end() || !frames->second)
            continue;
        FramesContainer& container = *frames->second;
        if (report.sourceCount == report.sources.size())
            report.sources.emplace_back();
        SignalReport::Source& source = report.sources[report.sourceCount++];
        source.name = record.name;
        source.active = record.active;
        const auto usage = _sourceUsageCount.find(record.name);
        source.routed = (usage != _sourceUsageCount.end() && usage->second > 0) ||
                        isVideoSourceConnected(record.name);
        // Blocks first: peaks published with a block are then never older than the count.
        source.blocks = container.blocksCaptured.load(std::memory_order_acquire);
        source.connections = container.connections.load(std::memory_order_relaxed);
        source.dropped = container.droppedFrames.load(std::memory_order_relaxed);
        container.meters.read(source.peaks);
    }
}
