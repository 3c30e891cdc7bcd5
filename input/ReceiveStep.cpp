// The receive side: one block of audio per clock tick from every source the routing needs.
#include "input/ReceiveStep.h"

#include "records/FramesContainer.h"
#include "records/CapturedAudio.h"
#include "records/ChannelRamp.h"

#include <sched.h>

#include <algorithm>
#include <thread>

namespace {

constexpr size_t kGroupSize = ReceiveStep::kRecordsPerTask;
// Blocks between two looks at a receiver's connections and dropped frames (about 0.13 s).
constexpr uint32_t kStatsBlocks = 12;
// The capture lead wants the slowest capture of late plus a fixed slack (a task's wake-up on a
// loaded machine); the peak fades to half in about a minute of blocks. The lead itself moves
// toward what it wants by at most these many seconds a second: every synchroniser's fill moves
// with it and its loop follows by pitch, so a lead that rose at once would play the audio of
// every source flat for a moment, and this keeps that under 0.025 %. Meanwhile the clock thread
// waits for the rest of a capture that runs into its block.
constexpr int64_t kLeadSlackNs = 500000;
constexpr double kSpanDecay = 0.99988;
constexpr double kLeadRise = 0.00025;
constexpr double kLeadFall = 0.00005;

int64_t steadyNs(std::chrono::steady_clock::time_point t)
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

// Where channel c of a captured block starts: the library may pad each channel.
const float* channelOf(const NDIlib_audio_frame_v2_t& frame, size_t c)
{
    return frame.p_data + c * channelStrideOf(frame);
}

float* channelOf(NDIlib_audio_frame_v2_t& frame, size_t c)
{
    return const_cast<float*>(channelOf(static_cast<const NDIlib_audio_frame_v2_t&>(frame), c));
}

bool hasAudio(const NDIlib_audio_frame_v2_t& frame)
{
    return frame.p_data && frame.no_channels > 0 && frame.no_samples > 0;
}

bool hasSound(const NDIlib_audio_frame_v2_t& frame)
{
    if (!hasAudio(frame))
        return false;
    for (size_t c = 0; c < size_t(frame.no_channels); ++c) {
        const float* channel = channelOf(frame, c);
        for (size_t i = 0; i < size_t(frame.no_samples); ++i)
            if (channel[i] != 0.0f)
                return true;
    }
    return false;
}

// The receive task's part of what the page shows: the block's peak per channel, and now and
// then the receiver's connections and dropped frames (calls that may take the library's lock,
// so never on the clock thread and not every block).
void noteCapture(FramesContainer& container, NDIlib_recv_instance_t recv, const NDIlib_audio_frame_v2_t& frame)
{
    ChannelMeters& meters = container.meters;
    meters.beginBlock();
    const size_t channels = frame.p_data && frame.no_samples > 0 ? size_t(std::max(0, frame.no_channels)) : 0;
    const size_t samples = size_t(std::max(0, frame.no_samples));
    const size_t measured = std::min({channels, meters.capacity(), FramesContainer::kMeteredChannels});
    for (size_t c = 0; c < measured; ++c) {
        container.blockPeaks[c] = ChannelMeters::peakOf(channelOf(frame, c), samples);
        meters.publish(c, container.blockPeaks[c]);
    }
    // Channels past the measured ones are not known: the transmit step measures those itself.
    container.peaksOf = measured == channels ? frame.p_data : nullptr;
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

ReceiveStep::ReceiveStep(std::vector<SourceSlot>& records, std::vector<std::unique_ptr<TaskThread>>& receiveTasks,
             Listener* listener)
    : _slots(records),
      _receiveTasks(receiveTasks),
      listener(listener)
{
    cpu_set_t allowed;
    CPU_ZERO(&allowed);
    if (sched_getaffinity(0, sizeof allowed, &allowed) == 0)
        setTaskLimit(size_t(CPU_COUNT(&allowed)));
    else
        setTaskLimit(std::thread::hardware_concurrency());
}

void ReceiveStep::setFormat(int32_t newSampleRate, int32_t newBlockSize)
{
    sampleRate = newSampleRate;
    blockSize = newBlockSize;
}

void ReceiveStep::run()
{
    // The previous block's tasks own records and containers until they are done.
    waitForTasks();
    noteCaptureSpan();

    // Receivers no longer needed go, sources newly needed ask for theirs, and a source whose
    // pictures are now wanted or no longer wanted asks for a receiver of the bandwidth needed.
    for (auto& record : _slots) {
        if (!record.inUse)
            continue;  // a slot given back: no source to receive
        if (record.frameSync && !record.needed()) {
            releaseReceiver(record);
            continue;
        }
        const int32_t wanted = wantedBandwidth(record);
        // A replacement that has not taken over yet goes back when it is no longer the one
        // needed; one that has is swapped in all the same (the next block asks again).
        if (record.nextFrameSync && !record.swapReady && (record.nextBandwidth != wanted || !record.active))
            retireReplacement(record);
        if (!listener)
            continue;
        if (!record.frameSync) {
            // A record without a container is never received, so it gets no receiver either.
            if (record.needed() && record.active && !record.receiverRequested && record.container)
                listener->requestReceiver(record, wanted);
            continue;
        }
        if (record.active && record.bandwidth != wanted && !record.nextFrameSync && !record.receiverRequested)
            listener->requestReceiver(record, wanted);
        if (record.active && record.seenChannels > 0 && record.seenChannels != record.numChannels &&
            record.seenChannels != record.reportedChannels) {
            record.reportedChannels = record.seenChannels;
            listener->noteChannelCount(record, record.seenChannels);
        }
    }
}

void ReceiveStep::waitForTasks()
{
    // A block that comes before the tasks' capture time has them capture now.
    if (tasksLaunched_ > 0 && std::chrono::steady_clock::now() < captureAt_)
        for (size_t i = 0; i < tasksLaunched_; ++i)
            captureNow_.post();
    for (auto& task : _receiveTasks)
        if (task && task->launched())
            task->wait();
    // Posts that found their task awake already must not wake the next block's.
    while (captureNow_.tryWait()) {
    }
    tasksLaunched_ = 0;
}

void ReceiveStep::startBlockReceive(std::chrono::steady_clock::time_point captureAt)
{
    // Inactive records too: a source that went away after its last capture would otherwise
    // keep a true flag over the frame its task is about to release. Only flags a task set are
    // looked up.
    for (auto& record : _slots) {
        if (!record.readyMarked)
            continue;
        if (record.container)
            record.container->frameReady = false;
        record.readyMarked = false;
    }

    // Each slot keeps its thread: a block's launch creates no thread and allocates nothing.
    captureAt_ = captureAt;
    const size_t n = _slots.size();
    groups_ = (n + kGroupSize - 1) / kGroupSize;
    nextGroup_.store(0, std::memory_order_relaxed);
    // A group with nothing to capture and nothing to free wakes no task.
    size_t working = 0;
    for (size_t g = 0; g < groups_; ++g)
        working += groupHasWork(kGroupSize * g, std::min(n, kGroupSize * (g + 1))) ? 1 : 0;
    const size_t tasks = std::min({working, taskLimit_, _receiveTasks.size()});
    lastTaskEndNs_.store(0, std::memory_order_relaxed);
    for (size_t i = 0; i < tasks; ++i) {
        if (!_receiveTasks[i]) {
            // The controller hands every slot a thread made elsewhere; this is the last resort.
            _receiveTasks[i] = std::make_unique<TaskThread>(true, "vltrn-receive");
            tasksStartedHere.fetch_add(1, std::memory_order_relaxed);
        }
        _receiveTasks[i]->start(&ReceiveStep::receiveJob, this, 0, n);
    }
    tasksLaunched_ = tasks;
    // Only a capture at a set time says how long capturing takes.
    spanPending_ = tasks > 0 && captureAt != std::chrono::steady_clock::time_point {};
}

void ReceiveStep::noteCaptureSpan()
{
    if (!spanPending_)
        return;
    spanPending_ = false;
    const int64_t end = lastTaskEndNs_.load(std::memory_order_acquire);
    if (end == 0)
        return;
    // A capture that began late (its task woke late, or the block ran past the capture time)
    // counts from when it was due: that lateness is what the lead must cover too.
    const double span = double(std::max<int64_t>(0, end - steadyNs(captureAt_)));
    // Only a slow capture that follows another counts: a longer lead captures every source
    // earlier, which takes that much from every synchroniser's margin until its loop makes it
    // up, while one slow block only has the clock thread wait for it once.
    const double sustained = std::min(span, lastSpanNs_);
    lastSpanNs_ = span;
    spanPeakNs_ = std::max(sustained, spanPeakNs_ * kSpanDecay);
    const int64_t wanted = std::clamp<int64_t>(int64_t(spanPeakNs_) + kLeadSlackNs,
                                               kMinCaptureLead.count(), kMaxCaptureLead.count());
    const double periodNs = sampleRate > 0 ? 1e9 * double(blockSize) / double(sampleRate) : 0.0;
    leadNs_ += std::clamp<int64_t>(wanted - leadNs_, -int64_t(kLeadFall * periodNs) - 1,
                                   int64_t(kLeadRise * periodNs) + 1);
}

bool ReceiveStep::groupHasWork(size_t first, size_t last) const
{
    for (size_t r = first; r < last; ++r) {
        const SourceSlot& record = _slots[r];
        if (record.holdsFrame || (record.inUse && record.needed() && record.active && record.frameSync))
            return true;
    }
    return false;
}

void ReceiveStep::receiveJob(void* self, size_t, size_t last)
{
    ReceiveStep& rx = *static_cast<ReceiveStep*>(self);
    // Captured as late as the next block allows: the audio then waits in no container.
    if (rx.captureAt_ > std::chrono::steady_clock::now())
        rx.captureNow_.waitUntil(rx.captureAt_);
    for (;;) {
        const size_t g = rx.nextGroup_.fetch_add(1, std::memory_order_relaxed);
        if (g >= rx.groups_)
            break;
        const size_t first = kGroupSize * g;
        const size_t end = std::min(last, first + kGroupSize);
        if (rx.groupHasWork(first, end))
            rx.receiveStreamBlock(first, end);
    }
    const int64_t now = steadyNs(std::chrono::steady_clock::now());
    int64_t seen = rx.lastTaskEndNs_.load(std::memory_order_relaxed);
    while (seen < now && !rx.lastTaskEndNs_.compare_exchange_weak(seen, now, std::memory_order_release,
                                                                  std::memory_order_relaxed)) {
    }
}

void ReceiveStep::receiveStreamBlock(size_t first, size_t last)
{
    last = std::min(last, _slots.size());
    for (size_t i = first; i < last; ++i) {
        SourceSlot& record = _slots[i];
        if (!record.inUse)
            continue;

        if (!record.container)
            continue;
        FramesContainer& container = *record.container;

        // Last block's audio has been sent by now, needed or not.
        if (container.audioFrame.p_data) {
            NDIlib_framesync_free_audio(container.frameSync.load(std::memory_order_acquire),
                                        &container.audioFrame);
            container.audioFrame = emptyAudioFrame();
        }
        record.holdsFrame = false;

        if (!record.needed() || !record.active)
            continue;

        // Its receiver is still being made off the clock thread.
        if (!record.frameSync)
            continue;

        // Channel count 0 asks for the source's own count.
        NDIlib_audio_frame_v2_t frame;
        NDIlib_framesync_capture_audio(record.frameSync, &frame, sampleRate, 0, blockSize);
        if (record.nextFrameSync)
            takeOver(record, frame);
        if (hasAudio(frame))
            record.seenChannels = frame.no_channels;
        container.audioFrame = frame;
        container.frameSync.store(record.frameSync, std::memory_order_release);
        record.holdsFrame = frame.p_data != nullptr;
        noteCapture(container, record.recv, frame);
        container.frameReady = true;
        record.readyMarked = true;
    }
}

void ReceiveStep::takeOver(SourceSlot& record, NDIlib_audio_frame_v2_t& frame)
{
    NDIlib_audio_frame_v2_t next;
    NDIlib_framesync_capture_audio(record.nextFrameSync, &next, sampleRate, 0, blockSize);
    const size_t samples = size_t(std::max(0, std::min(frame.no_samples, next.no_samples)));
    const size_t shared = hasAudio(frame) && hasAudio(next) ? size_t(std::min(frame.no_channels, next.no_channels)) : 0;
    // The block in use carries the replacement's audio from the crossfade on; its own channels
    // beyond the replacement's are silent.
    const auto copyNext = [&](size_t fade) {
        for (size_t c = 0; hasAudio(frame) && c < size_t(frame.no_channels); ++c) {
            float* out = channelOf(frame, c);
            if (c >= shared) {
                std::fill(out, out + frame.no_samples, 0.0f);
                continue;
            }
            const float* in = channelOf(next, c);
            for (size_t i = 0; i < samples; ++i) {
                const float g = i < fade ? ChannelRamp::gain(int(i + 1) * ChannelRamp::kLength / int(fade)) : 1.0f;
                out[i] = out[i] * (1.0f - g) + in[i] * g;
            }
        }
    };
    if (record.swapReady) {
        copyNext(0);
    } else {
        ++record.nextBlocks;
        record.nextWarmBlocks = hasSound(next) && next.no_channels == frame.no_channels ? record.nextWarmBlocks + 1 : 0;
        if (!hasAudio(frame)) {
            record.swapReady = true;  // nothing in use to fade from
        } else if (record.nextWarmBlocks >= kWarmBlocks) {
            copyNext(std::min(samples, size_t(ChannelRamp::kLength)));
            record.swapReady = true;
        } else if (record.nextBlocks >= kTakeOverLimit) {
            copyNext(0);  // it never settled: take what it has rather than wait for ever
            record.swapReady = true;
        }
    }
    NDIlib_framesync_free_audio(record.nextFrameSync, &next);
}

void ReceiveStep::releaseReceiver(SourceSlot& record)
{
    if (FramesContainer* container = record.container.get()) {
        container->freeBuffer();
        container->frameSync.store(nullptr, std::memory_order_release);
        // The next receiver starts its own counts.
        container->connections.store(-1, std::memory_order_relaxed);
        container->droppedFrames.store(0, std::memory_order_relaxed);
        container->blocksSinceStats = 0;
    }
    record.holdsFrame = false;
    retireReplacement(record);
    if ((record.frameSync || record.recv) && listener)
        listener->retireReceiver(record.recv, record.frameSync);
    record.frameSync = nullptr;
    record.recv = nullptr;
    record.seenChannels = -1;
    record.reportedChannels = -1;
}

void ReceiveStep::retireReplacement(SourceSlot& record)
{
    if ((record.nextFrameSync || record.nextRecv) && listener)
        listener->retireReceiver(record.nextRecv, record.nextFrameSync);
    record.nextRecv = nullptr;
    record.nextFrameSync = nullptr;
    record.nextBlocks = 0;
    record.nextWarmBlocks = 0;
    record.swapReady = false;
}
