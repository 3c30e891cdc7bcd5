// The routing engine as a whole: builds its parts, starts the clock and discovery, delivers the
// clock thread's reports, and stops it all in order.
#include "controller/RoutingEngine.h"

#include "records/NDISenderData.h"
#include "records/ProgramState.h"
#include "records/ThreadName.h"
#include "transport/ResilientClock.h"

#include <QDebug>
#include <QString>

#include <malloc.h>

#include <chrono>
#include <cmath>
#include <deque>
#include <cstdio>
#include <string>
#include <unordered_map>
#include <utility>

namespace {

// How long the stop waits for the clock to apply routing asked for just before it (a block or
// two in the ordinary course).
constexpr auto kQueuedRoutingLimit = std::chrono::milliseconds(500);
// How often the memory that malloc keeps after frees goes back to the system.
constexpr auto kMemoryReleaseEvery = std::chrono::seconds(60);

}  // namespace

RoutingEngine::RoutingEngine(Listener* listener, Clock clock)
    : _listener(listener),
      _blocks(_queue, _housekeeping),
      _commands(_queue, _blocks, _housekeeping, listener),
      _session(_commands, _blocks, _housekeeping, listener),
      _routing(_queue, _blocks, _commands, _session, _state),
      _scenes(_routing, _state),
      _schedule(_scenes),
      _housekeeping([this] { housekeep(); })
{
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
    qDebug() << "NDI source finder started";
}

void RoutingEngine::housekeep()
{
    _blocks.handover().collect();
    // What is left of the commands the clock thread applied is freed here, not there.
    _queue.trim();
    // The clock thread's reports become the page's documents here, never on the clock thread.
    deliverReports();
    // The clock thread wakes this thread when the routing moved: the autosave sleeps till then.
    _session.routingMayHaveMoved();
}

void RoutingEngine::releaseFreedMemory()
{
    // Sources, receivers and pictures come and go by the thousand in a day: the pages their
    // frees leave between live blocks would otherwise stay resident in every thread's heap. The
    // clock thread allocates nothing in a steady block, so it never waits for the arena locks
    // this takes in turn.
    malloc_trim(0);
    _housekeeping.postAfter(kMemoryReleaseEvery, [this] { releaseFreedMemory(); });
}

void RoutingEngine::startClock()
{
    std::string error;
    std::unique_ptr<ResilientClock> clock = ResilientClock::open(error);
    if (clock->playsOnDevice())
        qInfo().noquote() << "Added audio callback:" << QString::fromStdString(clock->describe());
    else
        qCritical().noquote() << "Cannot init audio" << QString::fromStdString(error);
    _clock = std::move(clock);
    _blocks.setPlaysOutput(_clock->playsOnDevice());
    // clockStarting runs on this thread before the first block.
    _clock->start(*this);
}

void RoutingEngine::clockStarting(int sampleRate, int blockSize)
{
    qDebug() << "audioDeviceAboutToStart";
    _blocks.setFormat(sampleRate, blockSize);
    _session.restoreAtStart();
    processQueue();
    // The file holds the routing in force from the start; every change after it is autosaved.
    _session.saveDefaultFile(MappingSession::SaveKind::Stop);
    _session.startAutosave();
    // Recalls at a set time wait for the routing they change to be in force.
    _schedule.start();
}

void RoutingEngine::clockBlock(float* const* outputs, int numOutputs, int numSamples)
{
    _blocks.runBlock(outputs, numOutputs, numSamples);
}

void RoutingEngine::clockMoved(bool onDevice, const std::string& why)
{
    _blocks.setPlaysOutput(onDevice);
    std::string told;
    if (onDevice) {
        qInfo().noquote() << "Audio back on the output device:" << QString::fromStdString(why);
        told = "The output device is back (" + why + "): \"Monitor\" plays on it again.";
    } else {
        qWarning().noquote() << "Output device lost, audio on the software clock:" << QString::fromStdString(why);
        told = "The output device stopped (" + why +
               "): the senders play on from the software clock and \"Monitor\" is silent until it returns.";
    }
    // The bridge only queues the page's document: the watchdog never waits for the GUI thread.
    if (_listener)
        _listener->noticeInUI(told);
}

RoutingEngine::~RoutingEngine()
{
    // No recall fires into a routing being taken down.
    _schedule.stop();
    // Without a clock nothing would apply what is queued (tests drive their own blocks). The
    // state moves once the housekeeping thread has taken the tables after the clock applied it.
    if (_clock) {
        const uint64_t last = _commands.lastQueuedRouting();
        if (last != 0 && !_state.waitFor(last, kQueuedRoutingLimit))
            qWarning() << "Routing asked for just before the stop was not applied in time and is not saved";
    }
    _session.stopAutosave();
    try {
        _session.saveDefaultFile(MappingSession::SaveKind::Stop);
    } catch (const std::exception& e) {
        qCritical() << "Cannot save channel mappings at shutdown:" << e.what();
    } catch (...) {
        qCritical() << "Cannot save channel mappings at shutdown";
    }
    isProgramRunning.store(false, std::memory_order_release);
    qInfo() << "NDI source finder stopped";
    shutDown();
    _state.close();
}

void RoutingEngine::shutDown()
{
    // The clock stops first: no block runs after this.
    if (_clock)
        _clock->stop();
    _blocks.waitForSteps();
    _sourceFinder.stop();
    _blocks.waitForSteps();

    // No more hand-overs: what is retired or half-made is destroyed here, before NDI goes.
    _housekeeping.stop();
    _blocks.handover().collect();
    {
        std::deque<QueuedCommand> queued = _commands.takeQueuedMessages();
        for (QueuedCommand& message : queued) {
            if (auto* made = message.as<command::ReceiverCreated>()) {
                if (made->frameSync)
                    NDIlib_framesync_destroy(made->frameSync);
                if (made->recv)
                    NDIlib_recv_destroy(made->recv);
                made->frameSync = nullptr;
                made->recv = nullptr;
            }
            NDISenderData* record = message.senderData() ? message.senderData()->record() : nullptr;
            if (record && record->sendInstance) {
                NDIlib_send_destroy(record->sendInstance);
                record->sendInstance = nullptr;
            }
        }
    }
    _queue.trim();
    _blocks.releaseAll();
    _blocks.handover().collect();
    _sourceFinder.destroyFinder();
    NDIlib_destroy();
}

void RoutingEngine::processQueue()
{
    _blocks.processQueue();
    deliverReports();
}

void RoutingEngine::deliverReports()
{
    ReportQueue& reports = _blocks.reports();
    std::lock_guard<std::mutex> drain(reports.drainLock());
    bool sendersChanged = reports.takeOverflow();
    const bool everything = sendersChanged;
    std::vector<uint64_t> loads;
    EngineReport report;
    while (reports.pop(report)) {
        switch (report.kind) {
        case EngineReport::Kind::SendersInForce:
            sendersChanged = true;
            loads.push_back(uint64_t(report.value));
            break;
        case EngineReport::Kind::SourceChannels:
            // The new count is in the tables: the snapshot below takes it.
            break;
        case EngineReport::Kind::SourceRemoved:
            std::fprintf(stderr, "SOURCE_REMOVED: %s\n", report.text);
            break;
        case EngineReport::Kind::MappingRefused:
            qWarning().noquote() << "Refused channel mapping: sender" << QString::fromUtf8(report.text)
                                 << "has no channel" << report.value;
            _state.noteRefusal(report.ticket, "sender \"" + std::string(report.text) + "\" has no channel " +
                                                  std::to_string(report.value + 1) + " any more");
            break;
        }
    }
    if (everything)
        loads.push_back(_blocks.loadsInForce());
    // What is in force, taken afresh whenever the clock applied a command since the last look.
    std::shared_ptr<const RoutingSnapshot> snapshot;
    {
        std::lock_guard<std::mutex> lock(_blocks.queueMutex());
        if (_blocks.appliedTicket() != _snapshotTicket || everything) {
            snapshot = snapshotLocked();
            _snapshotTicket = snapshot->revision;
        }
    }
    if (snapshot)
        _state.publish(std::move(snapshot));
    if (sendersChanged && _listener)
        _listener->sendersInForce();
    for (uint64_t load : loads)
        _session.sendersInForce(load);
}

void RoutingEngine::enableDiscovery()
{
    _sourceFinder.setListener(&_commands.discoveryListener());
    _sourceFinder.start();
}

void RoutingEngine::setUiReady()
{
    // The page's own documents come from the routing state, whatever the engine is doing: the
    // steps start at once.
    _blocks.startRouting();
}

std::shared_ptr<const RoutingSnapshot> RoutingEngine::snapshotLocked() const
{
    auto snapshot = std::make_shared<RoutingSnapshot>();
    snapshot->revision = _blocks.appliedTicket();
    for (const auto& [name, record] : _blocks.ndiSendersData()) {
        RoutingSnapshot::Sender sender;
        sender.name = name;
        if (record) {
            sender.monitor = record->monitor;
            sender.channels = record->channels;
            sender.videoSource = record->videoSource;
            sender.delayMs = int(std::lround(record->delayBuffer.delaySeconds.load(std::memory_order_acquire) * 1000.0));
            sender.failure = record->failure;
            sender.fullName = record->fullName;
        }
        if (const auto held = _routing.locksLocked().find(name); held != _routing.locksLocked().end())
            sender.lock = held->second;
        snapshot->senders.emplace(name, std::move(sender));
    }
    const SourceChannelLabels& labels = _blocks.sourceLabels();
    for (const SourceSlot& record : _blocks.sources().list())
        if (record.inUse && record.active && !record.name.empty()) {
            RoutingSnapshot::Source& source = snapshot->sources[record.name];
            source = RoutingSnapshot::Source {record.name, record.numChannels, {}};
            if (const auto held = labels.find(record.name); held != labels.end())
                source.labels = held->second;
        }
    snapshot->listen = _blocks.listen();
    return snapshot;
}
