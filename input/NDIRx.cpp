// The receive side: one block of audio per clock tick from every source the routing needs.
#include "input/NDIRx.h"

#include "controller/FramesContainer.h"
#include "input/NDISourceFinder.h"

#include <algorithm>
#include <thread>

namespace {

constexpr size_t kGroupSize = NDIRx::kRecordsPerTask;
// A finder pass is due once this much has passed since the last launch.
constexpr auto kFinderInterval = std::chrono::nanoseconds(1999999999);
// How long the receive step waits for a running pass before it lets the due time lapse.
constexpr auto kFinderPoll = std::chrono::microseconds(1);
// Blocks between two looks at a receiver's connections and dropped frames (about 0.13 s).
constexpr uint32_t kStatsBlocks = 12;

// The receive task's part of what the page shows: the block's peak per channel, and now and
// then the receiver's connections and dropped frames (calls that may take the library's lock,
// so never on the clock thread and not every block).
void noteCapture(FramesContainer& container, NDIlib_recv_instance_t recv, const NDIlib_audio_frame_v2_t& frame)
{
    ChannelMeters& meters = container.meters;
    meters.beginBlock();
    const size_t channels = frame.p_data && frame.no_samples > 0 ? size_t(std::max(0, frame.no_channels)) : 0;
    const size_t samples = size_t(std::max(0, frame.no_samples));
    for (size_t c = 0; c < std::min(channels, meters.capacity()); ++c)
        meters.publish(c, ChannelMeters::peakOf(frame.p_data + c * samples, samples));
    meters.setChannels(channels);
    container.blocksCaptured.fetch_add(1, std::memory_order_release);
    if (++container.blocksSinceStats < kStatsBlocks || !recv)
        return;
    container.blocksSinceStats = 0;
    NDIlib_recv_performance_t total;
    NDIlib_recv_performance_t dropped;
    NDIlib_recv_get_performance(recv, &total, &dropped);
    container.droppedFrames.store(dropped.video_frames + dropped.audio_frames + dropped.metadata_frames,
                                  std::memory_order_relaxed);
    container.connections.store(NDIlib_recv_get_no_connections(recv), std::memory_order_relaxed);
}

}  // namespace

NDIRx::NDIRx(std::vector<NDIRecvData>& records, SourceFrames& sourceFrames,
             SourceUsageCounts& usageCounts, SourceFrameReady& frameReady,
             std::vector<std::unique_ptr<TaskThread>>& receiveTasks, NDISourceFinder* sourceFinder,
             Listener* listener)
    : _ndiRecvDataList(records),
      _sourceFrames(sourceFrames),
      _sourceUsageCount(usageCounts),
      _sourceFrameReady(frameReady),
      _receiveTasks(receiveTasks),
      sourceFinder(sourceFinder),
      listener(listener)
{
}

void NDIRx::setFormat(int32_t newSampleRate, int32_t newBlockSize)
{
    sampleRate = newSampleRate;
    blockSize = newBlockSize;
}

void NDIRx::run()
{
    // The previous block's tasks own records and containers until they are done.
    for (auto& task : _receiveTasks)
        if (task && task->launched())
            task->wait();

    // The first step starts the clock of the finder cadence.
    const auto now = std::chrono::system_clock::now();
    if (firstStep) {
        channelsUpdateTimePoint = now;
        firstStep = false;
    }
    finderDue = now - channelsUpdateTimePoint > kFinderInterval;

    // Receivers no longer needed go, and sources newly needed ask for theirs; every other
    // record is probed by the next pass. Entries are assigned in place so that a steady set of
    // sources reuses the strings' storage.
    size_t count = 0;
    for (auto& record : _ndiRecvDataList) {
        if (!record.inUse)
            continue;  // a slot given back: no source to receive or probe
        if (record.frameSync && !record.needed()) {
            releaseReceiver(record);
            continue;
        }
        // A record without a container is never received, so it gets no receiver either.
        if (!record.frameSync && record.needed() && record.active && !record.receiverRequested &&
            listener && _sourceFrames.count(record.name) != 0)
            listener->requestReceiver(record);
        if (count == snapshot.size())
            snapshot.emplace_back();
        snapshot[count].first = record.name;
        snapshot[count].second = record.numChannels;
        ++count;
    }

    if (!finderDue)
        return;
    channelsUpdateTimePoint = now;
    if (!sourceFinder)
        return;
    if (!finderTask.waitFor(kFinderPoll))
        return;  // the pass still runs: this due time lapses
    // The pass reads its own copy, filled while no pass runs; the finder thread copies it again
    // for the pass, so the clock thread allocates nothing once the names are known.
    for (size_t i = 0; i < count; ++i) {
        if (i == passSnapshot.size())
            passSnapshot.emplace_back();
        passSnapshot[i].first = snapshot[i].first;
        passSnapshot[i].second = snapshot[i].second;
    }
    passCount = count;
    finderTask.start(&NDIRx::finderJob, this);
}

void NDIRx::finderJob(void* self, size_t, size_t)
{
    NDIRx& rx = *static_cast<NDIRx*>(self);
    Snapshot pass;
    {
        std::lock_guard<std::mutex> lock(rx.passMutex);
        pass.assign(rx.passSnapshot.begin(), rx.passSnapshot.begin() + std::ptrdiff_t(rx.passCount));
    }
    rx.sourceFinder->finderPass(rx, std::move(pass));
}

void NDIRx::startBlockReceive(std::chrono::steady_clock::time_point captureAt)
{
    // Inactive records too: a source that went away after its last capture would otherwise
    // keep a true flag over the frame its task is about to release.
    for (const auto& record : _ndiRecvDataList) {
        auto ready = _sourceFrameReady.find(record.name);
        if (ready != _sourceFrameReady.end())
            ready->second = false;
    }

    // Each slot keeps its thread: a block's launch creates no thread and allocates nothing.
    captureAt_ = captureAt;
    const size_t n = _ndiRecvDataList.size();
    for (size_t i = 0; i < _receiveTasks.size(); ++i) {
        if (!_receiveTasks[i]) {
            // The controller hands every slot a thread made elsewhere; this is the last resort.
            _receiveTasks[i] = std::make_unique<TaskThread>(true);
            tasksStartedHere.fetch_add(1, std::memory_order_relaxed);
        }
        const size_t first = kGroupSize * i;
        _receiveTasks[i]->start(&NDIRx::receiveJob, this, first, std::min(n, first + kGroupSize));
    }
}

void NDIRx::receiveJob(void* self, size_t first, size_t last)
{
    NDIRx& rx = *static_cast<NDIRx*>(self);
    // Captured as late as the next block allows: the audio then waits in no container.
    std::this_thread::sleep_until(rx.captureAt_);
    rx.receiveStreamBlock(first, last);
}

void NDIRx::receiveStreamBlock(size_t first, size_t last)
{
    last = std::min(last, _ndiRecvDataList.size());
    for (size_t i = first; i < last; ++i) {
        NDIRecvData& record = _ndiRecvDataList[i];
        if (!record.inUse)
            continue;

        // Lookups only: the tasks run side by side on the same maps.
        auto found = _sourceFrames.find(record.name);
        if (found == _sourceFrames.end() || !found->second)
            continue;
        FramesContainer& container = *found->second;

        // Last block's audio has been sent by now, needed or not.
        if (container.audioFrame.p_data) {
            NDIlib_framesync_free_audio(container.frameSync.load(std::memory_order_acquire),
                                        &container.audioFrame);
            container.audioFrame = emptyAudioFrame();
        }

        if (!record.needed() || !record.active)
            continue;

        // Its receiver is still being made off the clock thread.
        if (!record.frameSync)
            continue;

        // Channel count 0 asks for the source's own count.
        NDIlib_audio_frame_v2_t frame;
        NDIlib_framesync_capture_audio(record.frameSync, &frame, sampleRate, 0, blockSize);
        container.audioFrame = frame;
        container.frameSync.store(record.frameSync, std::memory_order_release);
        noteCapture(container, record.recv, frame);
        auto ready = _sourceFrameReady.find(record.name);
        if (ready != _sourceFrameReady.end())
            ready->second = true;
    }
}

void NDIRx::releaseReceiver(NDIRecvData& record)
{
    auto found = _sourceFrames.find(record.name);
    if (found != _sourceFrames.end() && found->second) {
        found->second->freeBuffer();
        found->second->frameSync.store(nullptr, std::memory_order_release);
        // The next receiver starts its own counts.
        found->second->connections.store(-1, std::memory_order_relaxed);
        found->second->droppedFrames.store(0, std::memory_order_relaxed);
        found->second->blocksSinceStats = 0;
    }
    if ((record.frameSync || record.recv) && listener)
        listener->retireReceiver(record.recv, record.frameSync);
    record.frameSync = nullptr;
    record.recv = nullptr;
}

void NDIRx::makeRoomForRecord(const std::string& name)
{
    // Each entry is later assigned the name of whichever record comes at its place; room for
    // names of any usual length keeps those assignments from allocating. A slot given back and
    // taken again already has its room.
    constexpr size_t kNameRoom = 128;
    const size_t records = _ndiRecvDataList.size();
    if (snapshot.size() < records) {
        snapshot.emplace_back(name, -1);
        snapshot.back().first.reserve(std::max(kNameRoom, name.size()));
    }
    // A pass may be copying its list right now: then the room is made at its next launch.
    std::unique_lock<std::mutex> lock(passMutex, std::try_to_lock);
    if (!lock.owns_lock() || passSnapshot.size() >= records)
        return;
    passSnapshot.emplace_back(name, -1);
    passSnapshot.back().first.reserve(std::max(kNameRoom, name.size()));
}

void NDIRx::waitForFinder()
{
    finderTask.wait();
}
