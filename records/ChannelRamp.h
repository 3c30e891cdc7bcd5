// Click-free changes of whole frames: a 5 ms raised-cosine fade out or in.
#pragma once

#include <cstddef>

// The short fades of whole frames: a delay line's change fades the audio before it out and the
// first frame into the new ring in, and a replacement receiver takes over with a crossfade. The
// sender channels' own changes ramp in ChannelMixer.
//
// Threads: any; the table is built by the first call, which a ChannelMixer's constructor makes
// off the clock thread.
class ChannelRamp {
public:
    static constexpr int kLength = 240;  // 5 ms at 48 kHz

    // The gain at ramp position p (0 silent .. kLength full): 0.5 - 0.5 cos(pi p / kLength).
    static float gain(int position);

    // A whole frame (planar, channels x samples): faded out over its first kLength samples and
    // silent after; or faded in over its first kLength samples. For the delay line's changes.
    static void fadeOutFrame(float* data, size_t channels, size_t samples);
    static void fadeInFrame(float* data, size_t channels, size_t samples);
};
