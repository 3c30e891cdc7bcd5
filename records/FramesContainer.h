// Holder of the last captured audio block of one source.
#pragma once

#include "NdiLib.h"
#include "records/ChannelMeters.h"

#include <atomic>
#include <cstdint>

// Threads: see THREADS.md (containers).
class FramesContainer {
public:
    FramesContainer();
    virtual ~FramesContainer();  // releases a held audio frame to frameSync
    FramesContainer(const FramesContainer&) = delete;
    FramesContainer& operator=(const FramesContainer&) = delete;

    // Releases held frames to frameSync and empties them.
    virtual void freeBuffer();

    bool active = true;
    // Set by the source's receive task when it captured this block, cleared at the next launch
    // (clock thread): the transmit step sends the block only then.
    bool frameReady = false;
    NDIlib_audio_frame_v2_t audioFrame;  // empty when p_data is null
    std::atomic<NDIlib_framesync_instance_t> frameSync {nullptr};  // not owned

    // What the page shows of the source, written by the source's receive task.
    static constexpr size_t kMeteredChannels = 64;
    ChannelMeters meters {kMeteredChannels};
    std::atomic<uint64_t> blocksCaptured {0};
    // From the receiver, every few blocks: its connections (-1 before the first look) and the
    // frames the library dropped, of every kind.
    std::atomic<int32_t> connections {-1};
    std::atomic<int64_t> droppedFrames {0};
    uint32_t blocksSinceStats = 0;  // receive task's own
    // The peak of each channel of the block held, as its receive task measured it for the
    // meters, and the block (its p_data) they are of: a sender channel that copies the block
    // unchanged takes its level from here instead of measuring the copy (written by the task,
    // read by the clock thread once the task is done).
    float blockPeaks[kMeteredChannels] = {};
    const float* peaksOf = nullptr;
    // The measured peak of channel c of the block held now, if there is one.
    bool knownPeak(int32_t channel, float& peak) const
    {
        if (!peaksOf || peaksOf != audioFrame.p_data || channel < 0 || size_t(channel) >= kMeteredChannels)
            return false;
        peak = blockPeaks[channel];
        return true;
    }

    // Clock thread: a sender channel still fades this source out, so its receiver delivers
    // one more block after the routing let go of it.
    bool rampHold = false;

protected:
    void freeAudio();
};

// The library's empty audio frame with 0 channels: what a container holds between captures.
NDIlib_audio_frame_v2_t emptyAudioFrame();
