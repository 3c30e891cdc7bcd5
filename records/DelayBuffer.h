// A sender's A/V delay line: audio held back by whole blocks, or video by whole frames.
#pragma once

#include "NdiLib.h"
#include "records/AudioDelayRing.h"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <vector>

// Threads: see THREADS.md (sender records). delaySeconds is atomic: set at once by whoever
// changes the delay, so the video pass and the mapping file see it before the audio ring follows.
// audioRing is the clock thread's; a change arrives as a whole new ring (DelayChanged). The
// video half is the video pass's, which rebuilds it when the delay or the frame rate changes;
// ringMutex keeps it apart from the threads that take its pictures back (under lockOutside), and
// the pass only try-locks it.
class DelayBuffer {
public:
    DelayBuffer() = default;
    ~DelayBuffer();  // releases every picture to where it came from; the audio ring frees itself
    DelayBuffer(const DelayBuffer&) = delete;
    DelayBuffer& operator=(const DelayBuffer&) = delete;

    // Video pass, holding ringMutex. Rebuilds the video ring for `seconds` and the stored frame
    // rate: the pictures it held go back to their synchronisers and every slot starts empty.
    void resetVideoRing(double seconds);
    // Releases every picture in the video ring to the synchroniser it was captured from and
    // leaves default frames. Caller holds ringMutex.
    void releaseVideo();

    std::atomic<double> delaySeconds {0.0};  // > 0 audio delayed, < 0 video delayed
    AudioDelayRing audioRing;

    std::vector<NDIlib_video_frame_v2_t> videoRing;
    // The synchroniser each picture of videoRing came from, slot by slot.
    std::vector<NDIlib_framesync_instance_t> videoRingSync;
    int32_t frameRateN = 0;
    int32_t frameRateD = 0;
    double videoRingSeconds = 0.0;  // the delay the video ring was last built for
    size_t videoRingLength = 0;
    size_t videoIndex = 0;
    std::atomic<bool> videoReady {false};
    std::mutex ringMutex;
};
