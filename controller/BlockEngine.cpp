// The block engine: the routing tables and the steps of one block, on the clock thread.
#include "controller/BlockEngine.h"

#include <type_traits>
#include <variant>

#include "records/AVFramesContainer.h"
#include "records/CapturedAudio.h"
#include "records/ChannelMixer.h"
#include "records/NDISenderData.h"
#include "records/ProgramState.h"
#include "records/SenderData.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <utility>

namespace {

// What one block may drop (senders, containers, receivers, rings, threads) before the rest waits
// for the next block; the hand-over keeps as much room again.
constexpr size_t kRetireRoom = Handover::kRoom;
// Receive-task threads kept when the slots shrink, for when they grow again: sources that come
// and go about a multiple of eight would otherwise start and end a thread each time.
constexpr size_t kSpareTasks = 2;
// How often the clock thread looks for slots to give back.
constexpr auto kReclaimLook = std::chrono::milliseconds(250);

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

}  // namespace

BlockEngine::BlockEngine(CommandQueue& queue, Housekeeping& housekeeping)
    : _queue(queue),
      _housekeeping(housekeeping),
      _ndiRx(_sources.list(), _receiveTasks, this),
      _ndiTx(_ndiSendersData, _sources),
      _videoRunner(_ndiSendersData, _sources),
      _handover(queue, _sources.list())
{
    // Room up front: a table that grows rehashes, and a list that grows moves, on the thread
    // that grows it (the sources' table keeps as much from its making).
    _ndiSendersData.reserve(kTableRoom);
    _receiveTasks.reserve(kTableRoom / ReceiveStep::kRecordsPerTask + 2);
    _spareTasks.reserve(kSpareTasks);
    _retiring.reserve(kRetireRoom);
    _pendingRequests.reserve(kRetireRoom);
    _pendingCounts.reserve(kRetireRoom);
}

BlockEngine::~BlockEngine() = default;

void BlockEngine::setFormat(int sampleRate, int blockSize)
{
    _sampleRate = sampleRate;
    _blockSize = blockSize;
    _ndiRx.setFormat(sampleRate, blockSize);
    _ndiTx.setFormat(sampleRate, blockSize);
}

// ---- one block -------------------------------------------------------------------------------

void BlockEngine::runBlock(float* const* outputs, int numOutputs, int numSamples)
{
    const auto started = std::chrono::steady_clock::now();
    const bool routing = _routing.load(std::memory_order_acquire);
    if (routing) {
        _ndiRx.run();
        _ndiTx.run();
    } else {
        // The queue must not change the receive side under tasks of the last block.
        _ndiRx.waitForTasks();
    }
    if (_playsOutput.load(std::memory_order_acquire))
        playMonitorMix(outputs, numOutputs, numSamples);
    processQueueStep();
    // The pass starts after the queue, so the next block's commands seldom find it running.
    if (routing)
        _videoRunner.runVideo();
    // The next block's audio is captured shortly before that block is due, not now: it is sent
    // that much after its capture instead of a whole block after, and the capture still runs
    // beside the clock thread, not inside its block. The lead is what capturing has taken of
    // late, so the clock thread seldom waits for it.
    const auto period = std::chrono::nanoseconds(
        _sampleRate > 0 ? int64_t(_blockSize) * 1000000000 / _sampleRate : 0);
    _ndiRx.startBlockReceive(started + period - _ndiRx.captureLead());
    handOver();
}

void BlockEngine::resolveListen()
{
    using Kind = RoutingSnapshot::Listen::Kind;
    // A listen to something not there (yet) plays silence, not the mix: a channel is asked for.
    _listenWanted = ListenFeed();
    if (_listen.kind != Kind::None)
        _listenWanted.channel = _listen.channel;
    if (_listen.kind == Kind::SourceChannel) {
        if (FramesContainer* container = _sources.container(_listen.name))
            _listenWanted = ListenFeed {container, nullptr, _listen.channel};
    } else if (_listen.kind == Kind::SenderChannel) {
        const auto record = _ndiSendersData.find(_listen.name);
        if (record != _ndiSendersData.end() && record->second)
            _listenWanted = ListenFeed {nullptr, record->second.get(), _listen.channel};
    }
    // What the listen still plays must be in the tables: a sender removed or a container given
    // back is not faded out but cut (there is nothing left to read).
    bool present = _listenPlaying.container == nullptr && _listenPlaying.sender == nullptr;
    for (const SourceSlot& slot : _sources.list())
        present = present || (_listenPlaying.container && slot.container.get() == _listenPlaying.container);
    for (const auto& entry : _ndiSendersData)
        present = present || (_listenPlaying.sender && entry.second.get() == _listenPlaying.sender);
    if (!present) {
        _listenPlaying = ListenFeed();
        _listenPosition = 0;
    }
}

const float* BlockEngine::listenSamples(const ListenFeed& feed, int numSamples) const
{
    if (feed.channel < 0)
        return nullptr;
    if (feed.container) {
        const FramesContainer& container = *feed.container;
        const auto& block = container.audioFrame;
        if (!container.active || !container.frameReady || !block.p_data || block.no_samples < numSamples ||
            feed.channel >= block.no_channels)
            return nullptr;
        return block.p_data + size_t(feed.channel) * channelStrideOf(block);
    }
    if (feed.sender) {
        // What the sender sends: after its delay line.
        const auto& frame = feed.sender->audioFrame;
        if (!frame.p_data || frame.no_samples < numSamples || feed.channel >= frame.no_channels)
            return nullptr;
        return frame.p_data + size_t(feed.channel) * size_t(frame.no_samples);
    }
    return nullptr;
}

void BlockEngine::playMonitorMix(float* const* outputs, int numOutputs, int numSamples)
{
    if (!outputs)
        return;
    // The device hands the same buffers back every block: an output the mix does not fill
    // (no Monitor, or fewer Monitor channels than outputs) would replay its last block forever.
    for (int i = 0; i < numOutputs; ++i)
        if (outputs[i])
            std::fill(outputs[i], outputs[i] + numSamples, 0.0f);
    const NDIlib_audio_frame_v2_t* mix = _monitorRecord && _monitorRecord->audioFrame.p_data
                                             ? &_monitorRecord->audioFrame
                                             : nullptr;
    const int mixChannels = mix ? mix->no_channels : 0;
    const int mixSamples = mix ? std::min(numSamples, mix->no_samples) : 0;
    const auto mixOf = [&](int output) -> const float* {
        return output < mixChannels ? mix->p_data + size_t(output) * size_t(mix->no_samples) : nullptr;
    };
    // A listen fades out, then takes what is wanted; what it plays that has no samples this block
    // (a source that did not deliver, one not there) is heard as silence in place of the mix.
    if (_listenPlaying != _listenWanted && _listenPosition == 0)
        _listenPlaying = _listenWanted;
    const float* listen = listenSamples(_listenPlaying, numSamples);
    if (_listenPlaying.channel < 0 && _listenPosition == 0) {
        for (int i = 0; i < numOutputs; ++i)
            if (outputs[i] && mixOf(i))
                std::copy_n(mixOf(i), mixSamples, outputs[i]);
        return;
    }
    // The listened channel on every output in place of the mix, crossfaded over the mixer's ramp.
    for (int s = 0; s < numSamples; ++s) {
        const bool up = _listenPlaying == _listenWanted && _listenPlaying.channel >= 0;
        if (up && _listenPosition < ChannelMixer::kRampSamples)
            ++_listenPosition;
        else if (!up && _listenPosition > 0)
            --_listenPosition;
        const float share = ChannelMixer::shape(_listenPosition);
        const float heard = listen ? listen[s] * share : 0.0f;
        for (int i = 0; i < numOutputs; ++i) {
            if (!outputs[i])
                continue;
            const float* own = mixOf(i);
            outputs[i][s] = (own && s < mixSamples ? own[s] * (1.0f - share) : 0.0f) + heard;
        }
        if (!up && _listenPosition == 0) {
            // Faded out: what is wanted now fades in from the next sample.
            _listenPlaying = _listenWanted;
            listen = listenSamples(_listenPlaying, numSamples);
        }
    }
}

// ---- the queue step --------------------------------------------------------------------------

void BlockEngine::processQueue()
{
    std::unique_lock<std::mutex> lock(_queue.mutex());
    if (!isProgramRunning.load(std::memory_order_acquire))
        return;
    // Not the clock thread: a pass still running is waited for, so everything applies now.
    _videoRunner.waitForPass();
    applyQueued(true);
    swapReceivers();
    refreshNeededSnapshots();
    if (_queue.empty())
        reclaimSlots(std::chrono::steady_clock::now(), true);
    lock.unlock();
    handOver();
}

void BlockEngine::processQueueStep()
{
    // The GUI, discovery or a mapping-file load may hold the lock for a while: the commands then
    // wait for the next block, and this one goes on without them.
    std::unique_lock<std::mutex> lock(_queue.mutex(), std::try_to_lock);
    if (!lock.owns_lock()) {
        _clockStats.queueStepsSkipped.fetch_add(1, std::memory_order_relaxed);
        return;
    }
    if (!isProgramRunning.load(std::memory_order_acquire))
        return;
    if (!_queue.empty())
        applyQueued(false);
    // What the video pass reads of a source changes only while no pass runs.
    if (!_videoRunner.passRunning())
        swapReceivers();
    refreshNeededSnapshots();
    // Slots are given back only with every queued command applied (a new source's thread was
    // counted against the slots as they stood) and with no video pass reading the containers.
    const auto now = std::chrono::steady_clock::now();
    if (now >= _nextReclaimLook && _queue.empty() && !_videoRunner.passRunning()) {
        // A grace time shorter than the look's period (tests) is looked at every block.
        _nextReclaimLook = now + std::min<std::chrono::steady_clock::duration>(
                                     kReclaimLook, _reclaimGrace.load(std::memory_order_relaxed));
        reclaimSlots(now, false);
    }
}

void BlockEngine::applyQueued(bool growing)
{
    while (!_queue.empty()) {
        QueuedCommand& message = _queue.front();
        // What the video pass reads is changed only while no pass runs; the rest of the queue
        // keeps its order and waits for a block that finds the pass done.
        const CommandEffects effects = message.effects();
        if (effects.videoPass && _videoRunner.passRunning())
            break;
        // A command drops at most one of each kind: the rest waits until the hand-over has made
        // room.
        if (!growing && !_retiring.roomFor(1))
            break;
        if (growing && !_retiring.roomFor(1))
            _retiring.makeRoom(kRetireRoom);
        applyMessage(message);
        if (effects.routes)
            _routesChanged = true;
        if (effects.file) {
            _routingGeneration.fetch_add(1, std::memory_order_acq_rel);
            _routingMoved = true;
        }
        _appliedTicket.store(message.ticket, std::memory_order_release);
        _stateMoved = true;
        _queue.popFront();
        _clockStats.commandsApplied.fetch_add(1, std::memory_order_relaxed);
    }
    if (_routesChanged) {
        _routesChanged = false;
        resolveRoutes();
    }
}

void BlockEngine::resolveRoutes()
{
    // The transmit step reads each channel's container through the sender's feeds, not by name;
    // the monitor mix reads its sender's record, found here rather than once a block.
    _ndiTx.resolveRoutes();
    _monitorRecord = nullptr;
    for (const auto& entry : _ndiSendersData)
        if (entry.second->monitor)
            _monitorRecord = entry.second.get();
    for (SourceSlot& record : _sources.list())
        record.routes = 0;
    const auto count = [this](const std::string& source) {
        if (SourceSlot* slot = _sources.find(source))
            ++slot->routes;
    };
    for (const auto& [sender, record] : _ndiSendersData)
        for (const SenderChannel& channel : record->channels)
            for (const Crosspoint& input : channel.inputs)
                count(input.sourceName);
    // A source channel listened to is received like a routed one.
    if (_listen.kind == RoutingSnapshot::Listen::Kind::SourceChannel)
        count(_listen.name);
    resolveListen();
}

void BlockEngine::refreshNeededSnapshots()
{
    _ndiTx.markHeldSources();
    for (SourceSlot& record : _sources.list()) {
        if (!record.inUse)
            continue;
        // A source a sender channel is still fading out stays received for that block.
        const bool held =
            record.container && (record.container->rampHold || record.container.get() == _listenPlaying.container);
        record.routedSnapshot = record.routes != 0 || held;
        record.videoSourceSnapshot = false;
    }
    for (const auto& [sender, record] : _ndiSendersData) {
        const std::string& source = record->videoSource;
        if (source.empty())
            continue;
        if (SourceSlot* slot = _sources.find(source))
            slot->videoSourceSnapshot = true;
    }
}

void BlockEngine::applyMessage(QueuedCommand& message)
{
    std::visit(
        [this, &message](auto& command) {
            using Command = std::decay_t<decltype(command)>;
            if constexpr (std::is_same_v<Command, command::SourceRemoved>)
                applySourceRemoved(command);
            else if constexpr (std::is_same_v<Command, command::SourceAdded>)
                applySourceAdded(command);
            else if constexpr (std::is_same_v<Command, command::SenderRemoved>)
                applySenderRemoved(command);
            else if constexpr (std::is_same_v<Command, command::SenderAdded>)
                applySenderAdded(command);
            else if constexpr (std::is_same_v<Command, command::SenderReshaped>)
                applySenderReshaped(command);
            else if constexpr (std::is_same_v<Command, command::SourceChannelsChanged>)
                applySourceChannelsChanged(command);
            else if constexpr (std::is_same_v<Command, command::SenderChannelChanged>)
                applySenderChannelChanged(command, message.ticket);
            else if constexpr (std::is_same_v<Command, command::ListenChanged>)
                std::swap(_listen, command.listen);
            else if constexpr (std::is_same_v<Command, command::VideoSourceChanged>)
                applyVideoSourceChanged(command);
            else if constexpr (std::is_same_v<Command, command::SendersInitialized>)
                applySendersInitialized(command);
            else if constexpr (std::is_same_v<Command, command::ReceiverCreated>)
                applyReceiverCreated(command);
            else if constexpr (std::is_same_v<Command, command::DelayChanged>)
                applyDelayChanged(command);
        },
        message.what);
}

void BlockEngine::report(EngineReport::Kind kind, size_t slot, int64_t value, const std::string& text,
                         uint64_t ticket)
{
    EngineReport entry;
    entry.kind = kind;
    entry.ticket = ticket;
    entry.slot = uint32_t(slot);
    entry.value = value;
    // Copied into the report's own room: a name too long for it is cut in the log line only.
    const size_t length = std::min(text.size(), sizeof(entry.text) - 1);
    std::memcpy(entry.text, text.data(), length);
    entry.text[length] = '\0';
    _reports.push(entry);
    _reported = true;
}

void BlockEngine::applySourceRemoved(command::SourceRemoved& message)
{
    const std::string& name = message.source;
    SourceSlot* slot = _sources.find(name);
    if (!slot)
        return;
    SourceSlot& record = *slot;
    report(EngineReport::Kind::SourceRemoved, slotOf(record), 0, name);
    record.numChannels = -1;
    if (record.container) {
        record.container->active = false;
        record.container->audioFrame.no_channels = 0;
    }
    // The grace time runs from the first time it is seen to leave.
    if (record.active)
        record.leftAt = std::chrono::steady_clock::now();
    record.active = false;
}

void BlockEngine::applySourceAdded(command::SourceAdded& message)
{
    const std::string& name = message.source;
    SourceData& data = *message.data;
    if (SourceSlot* known = _sources.find(name)) {
        // A returning source keeps its slot and container, and is received afresh.
        SourceSlot& record = *known;
        record.active = true;
        if (record.container)
            record.container->active = true;
        if (record.frameSync || record.recv) {
            // No pass runs here (see applyQueued); pictures the rings hold from the old
            // synchroniser go back to it before it is handed over to be destroyed.
            for (const auto& [sender, sent] : _ndiSendersData) {
                if (sent->videoSource != name)
                    continue;
                auto lock = lockVideo(sender);
                _videoRunner.releaseHeldPictures(sender);
            }
            _ndiRx.releaseReceiver(record);
        }
        // The slot and entry made for it are not needed: they go back with the command.
    } else if (data.nodesMade) {
        // The pass looks names up under the video lock.
        auto lock = lockVideo(std::string());
        _sources.add(data.slot, data.indexEntry);
    }
    const size_t taskSlots = _sources.list().size() / ReceiveStep::kRecordsPerTask + 1;
    std::unique_ptr<TaskThread>& carried = data.receiveTask;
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

bool BlockEngine::slotNeeded(const SourceSlot& record, std::chrono::steady_clock::time_point now) const
{
    // One that discovery has seen return is present once its SourceAdded applies, and slots are
    // looked at only with the queue applied.
    if (record.active || now - record.leftAt < _reclaimGrace.load(std::memory_order_relaxed))
        return true;
    // A receiver still held, or on its way, is released by the receive step first.
    if (record.frameSync || record.recv || record.receiverRequested)
        return true;
    // A routed source keeps its slot while it is away, so that its audio is back on its routes
    // when it returns.
    if (record.routes != 0 || isVideoSourceConnected(record.name))
        return true;
    // A sender channel still reads the container until its lane has let go of it (a lane that
    // fades it out, its rampHold, is one of those), and so does a listen fading out.
    return record.container &&
           (_ndiTx.feedsFrom(record.container.get()) || _listenPlaying.container == record.container.get());
}

void BlockEngine::reclaimSlots(std::chrono::steady_clock::time_point now, bool growing)
{
    bool reclaimed = false;
    for (SourceSlot& record : _sources.list()) {
        if (!record.inUse || slotNeeded(record, now))
            continue;
        if (!growing && !_retiring.roomFor(1))
            break;  // the rest at the next look
        // The name leaves the index, so the page and the bridge no longer see it; its entry and
        // its container, the heavy part, are destroyed on the housekeeping thread.
        std::unique_ptr<FramesContainer> container;
        {
            auto lock = lockVideo(std::string());
            _retiring.indexEntries.push_back(_sources.giveBack(record, container));
        }
        _retiring.frames.push_back(std::move(container));
        reclaimed = true;
    }
    if (!reclaimed)
        return;
    // No feed may point at a container that went (none should: a routed source keeps its slot).
    _ndiTx.resolveRoutes();
    resolveListen();
    // Free slots at the end go, and with them the tasks that would receive nothing; the slots
    // themselves are dropped emptied, so nothing is freed here.
    std::string storage;
    while (growing || _retiring.roomFor(1)) {
        if (!_sources.dropLastFree(storage))
            break;
        _retiring.names.push_back(std::move(storage));
    }
    const size_t taskSlots = _sources.list().size() / ReceiveStep::kRecordsPerTask + 1;
    while (_receiveTasks.size() > taskSlots) {
        spareTask(std::move(_receiveTasks.back()));
        _receiveTasks.pop_back();
    }
}

void BlockEngine::spareTask(std::unique_ptr<TaskThread> task)
{
    if (!task)
        return;
    // Its thread is joined on the housekeeping thread, never here.
    if (_spareTasks.size() < kSpareTasks)
        _spareTasks.push_back(std::move(task));
    else
        _retiring.tasks.push_back(std::move(task));
}

void BlockEngine::applySenderRemoved(command::SenderRemoved& message)
{
    const std::string& name = message.sender;
    const auto it = _ndiSendersData.find(name);
    if (it == _ndiSendersData.end())
        return;
    auto lock = lockVideo(name);
    retireSender(it);
}

void BlockEngine::retireSender(SenderRecords::iterator it)
{
    _videoRunner.releaseHeldPictures(it->first);
    // Its routes and video source go with the record; its NDI sender (none for "Monitor"), buffers and delay line go on the housekeeping thread.
    _retiring.senderNodes.push_back(_ndiSendersData.extract(it));
}

void BlockEngine::applySenderAdded(command::SenderAdded& message)
{
    SenderData& data = *message.data;
    if (_ndiSendersData.count(data.name) != 0 || !data.nodesMade) {
        // Already a sender: it stays as it is; this one goes, NDI sender and all.
        _retiring.senderNodes.push_back(std::move(data.recordNode));
        _retiring.senders.push_back(std::move(data.senderRecord));
        return;
    }
    // The NDI sender was made by the producer; one that could not be made is not tried again
    // here, where creating it could wait. The record brings its routes and video source (none
    // for the monitor mix, see CommandQueue).
    auto lock = lockVideo(data.name);
    _ndiSendersData.insert(std::move(data.recordNode));
}

void BlockEngine::applySenderReshaped(command::SenderReshaped& message)
{
    SenderData& data = *message.data;
    const auto it = _ndiSendersData.find(data.name);
    if (it == _ndiSendersData.end() || !data.nodesMade || !data.recordNode) {
        // Nothing to take over (it went meanwhile): a sender without a place on the network
        // would be worse than none, so this one goes.
        _retiring.senderNodes.push_back(std::move(data.recordNode));
        return;
    }
    auto lock = lockVideo(data.name);
    _videoRunner.releaseHeldPictures(data.name);
    // The new record takes the NDI sender and its name on the network: receivers downstream
    // keep their connection; only the buffers, ring, ramp and meters are new.
    NDISenderData& old = *it->second;
    NDISenderData& next = *data.recordNode.mapped();
    std::swap(next.sendInstance, old.sendInstance);
    next.fullName.swap(old.fullName);
    next.failure.swap(old.failure);
    _retiring.senderNodes.push_back(_ndiSendersData.extract(it));
    _ndiSendersData.insert(std::move(data.recordNode));
}

void BlockEngine::applySourceChannelsChanged(command::SourceChannelsChanged& message)
{
    SourceSlot* record = _sources.find(message.source);
    // A count found just before the source left says nothing of it when it returns: it is
    // counted afresh then.
    if (!record || !record->active)
        return;
    record->numChannels = message.channels;
    report(EngineReport::Kind::SourceChannels, slotOf(*record), message.channels);
}

void BlockEngine::applySenderChannelChanged(command::SenderChannelChanged& message, uint64_t ticket)
{
    const auto it = _ndiSendersData.find(message.sender);
    if (it == _ndiSendersData.end() || message.senderChannel < 0 ||
        size_t(message.senderChannel) >= it->second->channels.size()) {
        report(EngineReport::Kind::MappingRefused, 0, message.senderChannel, message.sender, ticket);
        return;
    }
    // Swapped whole: what the channel held leaves with the command.
    SenderChannel& channel = it->second->channels[size_t(message.senderChannel)];
    std::swap(channel, message.channel);
    // Kept with the feed until the channel's next change: the mixer uses it only for a gain it
    // sets going, so a later change of presence or of another channel does not stretch.
    if (size_t(message.senderChannel) < it->second->feeds.size())
        it->second->feeds[size_t(message.senderChannel)].rampSamples = message.rampSamples;
    const std::vector<Crosspoint>& was = message.channel.inputs;
    const bool sameInputs = std::equal(channel.inputs.begin(), channel.inputs.end(), was.begin(), was.end(),
                                       [](const Crosspoint& a, const Crosspoint& b) {
                                           return a.sourceChannel == b.sourceChannel && a.sourceName == b.sourceName;
                                       });
    if (sameInputs)
        _ndiTx.resolveChannel(*it->second, size_t(message.senderChannel));
    else
        _routesChanged = true;
}

void BlockEngine::setSourceLabelsLocked(const std::string& source, std::vector<std::string> labels)
{
    while (!labels.empty() && labels.back().empty())
        labels.pop_back();
    if (labels.empty())
        _sourceLabels.erase(source);
    else
        _sourceLabels[source] = std::move(labels);
}

void BlockEngine::applyVideoSourceChanged(command::VideoSourceChanged& message)
{
    // An empty source clears the sender's video: the pictures its delay line holds go back to
    // their synchroniser, and the old name leaves with the command.
    const auto record = _ndiSendersData.find(message.sender);
    if (record == _ndiSendersData.end() || record->second->monitor)
        return;
    auto lock = lockVideo(message.sender);
    std::string& source = record->second->videoSource;
    if (source != message.source)
        _videoRunner.releaseHeldPictures(message.sender);
    source.swap(message.source);
}

void BlockEngine::applySendersInitialized(const command::SendersInitialized& message)
{
    // The last command of a load's batch names the load: its senders are in force, a save may
    // go on. Start-up's names none.
    const uint64_t load = message.load;
    if (load > _loadsInForce.load(std::memory_order_relaxed))
        _loadsInForce.store(load, std::memory_order_release);
    report(EngineReport::Kind::SendersInForce, 0, int64_t(load));
}

void BlockEngine::applyReceiverCreated(command::ReceiverCreated& message)
{
    SourceSlot* record = _sources.find(message.source);
    if (record)
        record->receiverRequested = false;
    const bool wanted = record && record->active && record->needed() &&
                        ReceiveStep::wantedBandwidth(*record) == message.bandwidth;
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

void BlockEngine::swapReceivers()
{
    for (SourceSlot& record : _sources.list()) {
        if (!record.swapReady)
            continue;
        // Pictures held from the old synchroniser go back to it before it is handed over.
        for (const auto& [sender, sent] : _ndiSendersData) {
            if (sent->videoSource != record.name)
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

void BlockEngine::applyDelayChanged(command::DelayChanged& message)
{
    const auto it = _ndiSendersData.find(message.sender);
    if (it != _ndiSendersData.end() && !it->second->monitor && message.ring) {
        // The transmit step installs it next block, after fading out what the old ring sends.
        std::swap(it->second->pendingRing, *message.ring);
        it->second->ringPending = true;
    }
    // The ring replaced (or the one not used) is freed off this thread.
    if (message.ring)
        _retiring.rings.push_back(std::move(*message.ring));
}

std::unique_lock<std::mutex> BlockEngine::lockVideo(const std::string& sender)
{
    // No pass runs when the queue applies what the pass reads, so this only meets the GUI
    // thread's brief hold; the wait is measured all the same.
    const auto start = std::chrono::steady_clock::now();
    auto lock = _videoRunner.lockOutside(sender);
    noteLockWait(std::chrono::steady_clock::now() - start);
    return lock;
}

void BlockEngine::noteLockWait(std::chrono::steady_clock::duration waited)
{
    const int64_t ns = std::chrono::duration_cast<std::chrono::nanoseconds>(waited).count();
    if (ns > _clockStats.longestLockWaitNs.load(std::memory_order_relaxed))
        _clockStats.longestLockWaitNs.store(ns, std::memory_order_relaxed);
}

// ---- the hand-over ---------------------------------------------------------------------------

void BlockEngine::handOver()
{
    const bool given = _handover.give(_retiring, _pendingRequests, _pendingCounts);
    // The housekeeping thread delivers the reports too, and tells the autosave of a new routing.
    if (given || _reported || _routingMoved || _stateMoved)
        _housekeeping.wake();
    _reported = false;
    _routingMoved = false;
    _stateMoved = false;
}

bool BlockEngine::requestReceiver(SourceSlot& record, int32_t bandwidth)
{
    if (_pendingRequests.size() == _pendingRequests.capacity())
        return false;  // asked again next block
    _pendingRequests.push_back(Handover::ReceiverRequest {slotOf(record), bandwidth});
    record.receiverRequested = true;
    return true;
}

void BlockEngine::noteChannelCount(const SourceSlot& record, int32_t channels)
{
    if (_pendingCounts.size() < _pendingCounts.capacity())
        _pendingCounts.push_back(Handover::CountReport {slotOf(record), channels});
}

void BlockEngine::retireReceiver(NDIlib_recv_instance_t recv, NDIlib_framesync_instance_t frameSync)
{
    _retiring.receivers.emplace_back(recv, frameSync);
}

// ---- queries ---------------------------------------------------------------------------------

bool BlockEngine::isVideoSourceConnected(const std::string& name) const
{
    for (const auto& entry : _ndiSendersData)
        if (entry.second->videoSource == name)
            return true;
    return false;
}

int32_t BlockEngine::routesFrom(const std::string& source) const
{
    int32_t routes = 0;
    for (const auto& [sender, record] : _ndiSendersData)
        for (const SenderChannel& channel : record->channels)
            for (const Crosspoint& input : channel.inputs)
                routes += input.sourceName == source;
    if (_listen.kind == RoutingSnapshot::Listen::Kind::SourceChannel && _listen.name == source)
        ++routes;
    return routes;
}

// ---- the stop --------------------------------------------------------------------------------

void BlockEngine::waitForSteps()
{
    // Every block's audio was captured and sent within that block, so nothing is left to send:
    // only the tasks still running are waited for.
    _ndiRx.waitForTasks();
    _videoRunner.waitForPass();
}

void BlockEngine::releaseAll()
{
    // Nothing hands over any more: what this thread retired goes now, in the order it must.
    _retiring.destroyAll();
    _pendingRequests.clear();
    _pendingCounts.clear();
    for (auto& [name, record] : _ndiSendersData) {
        if (!record->monitor && record->sendInstance) {
            NDIlib_send_destroy(record->sendInstance);
            record->sendInstance = nullptr;
        }
        // Pictures in a delay ring go back to their synchronisers before those are destroyed.
        auto lock = _videoRunner.lockOutside(name);
        _videoRunner.releaseHeldPictures(name);
    }
    // Containers before receivers: a frame a container holds goes back to its synchroniser.
    for (SourceSlot& record : _sources.list())
        record.container.reset();
    for (SourceSlot& record : _sources.list()) {
        destroyReceiver(record.nextRecv, record.nextFrameSync);
        destroyReceiver(record.recv, record.frameSync);
    }
}
