// A sender's A/V delay line: audio held back by whole blocks, or video by whole frames.
#pragma once

#include "NdiLib.h"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <vector>

// Threads: rebuilt by a delay-change task, used by the clock thread (audio ring) and the video
// pass (video ring). A rebuild holds ringMutex throughout; a user takes it with try_lock and, when
// a rebuild holds it, goes on without the delay for that block or picture. `ready` (release on
// write, acquire on read) says the ring may be used at all.
class DelayBuffer {
public:
    DelayBuffer() = default;
    ~DelayBuffer();  // frees every audio slot and releases every picture to where it came from
    DelayBuffer(const DelayBuffer&) = delete;
    DelayBuffer& operator=(const DelayBuffer&) = delete;

    // Rebuilds the ring for the current delay and format. Caller holds ringMutex (or is the only
    // user) and has cleared `ready`; sets it again when the ring has slots.
    void resetBuffers();
    // Releases every picture in the video ring to the synchroniser it was captured from and
    // leaves default frames. Caller holds ringMutex.
    void releaseVideo();

    std::vector<NDIlib_audio_frame_v2_t> audioRing;  // each slot owns a float array
    std::vector<NDIlib_video_frame_v2_t> videoRing;
    // The synchroniser each picture of videoRing came from, slot by slot.
    std::vector<NDIlib_framesync_instance_t> videoRingSync;
    std::atomic<double> delaySeconds {0.0};  // > 0 audio delayed, < 0 video delayed
    int32_t sampleRate = 0;
    int32_t samplesPerBlock = 0;
    int32_t numChannels = 0;
    int32_t frameRateN = 0;
    int32_t frameRateD = 0;
    size_t ringLength = 0;
    size_t audioIndex = 0;
    size_t videoIndex = 0;
    std::atomic<bool> ready {false};
    std::mutex ringMutex;
};
