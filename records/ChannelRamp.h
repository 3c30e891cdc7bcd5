// Click-free routing changes: each sender channel fades out and in over a raised-cosine ramp.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

class FramesContainer;

// One lane per sender channel remembers what the channel plays (a source's frames container and
// channel, or nothing) and how far it is faded in. When the routing asks for something else, the
// lane fades what it plays out over kLength samples and then fades the new one in; a source that
// stops delivering is silent at once (there is nothing left to fade), and one that starts or
// returns fades in from its first sound. A lane that plays what it is asked for at full level copies its samples
// unchanged, so channels that did not change stay identical sample for sample.
//
// Threads: the clock thread alone, within the transmit step; allocates only in the constructor.
class ChannelRamp {
public:
    static constexpr int kLength = 240;  // 5 ms at 48 kHz

    explicit ChannelRamp(size_t channels = 0);

    // The gain at ramp position p (0 silent .. kLength full): 0.5 - 0.5 cos(pi p / kLength).
    static float gain(int position);

    // Where a lane takes its samples from: a container's channel, or nothing.
    struct Feed {
        const FramesContainer* container = nullptr;
        int32_t channel = -1;
        bool ready = true;  // the container's block is this block's (not part of the identity)
        bool operator==(const Feed& other) const
        {
            return container == other.container && (container == nullptr || channel == other.channel);
        }
        bool operator!=(const Feed& other) const { return !(*this == other); }
    };

    // The samples a feed has in this block, or null (no source, gone, not delivering, no such
    // channel); `available` gets how many.
    static const float* samplesOf(const Feed& feed, size_t& available);

    // Fills `samples` samples of sender channel `lane` into out, for a routing that asks for
    // `wanted`, and returns the peak of what it wrote (0 when `measure` is false: the steady copy
    // is then a plain one). Lanes past the constructor's count are filled straight, without a
    // ramp.
    float fill(size_t lane, const Feed& wanted, float* out, size_t samples, bool measure = true);

    // Marks every container that a lane still fades out (its receiver must deliver one more
    // block, after the routing let go of it).
    template <typename Mark>
    void forEachHeld(Mark&& mark) const
    {
        for (const Lane& lane : lanes_)
            if (lane.playing.container && lane.position > 0)
                mark(lane.playing.container);
    }

    // Whether a lane still plays from the container, at any level: it reads the container until
    // its lane has moved on, which takes a transmit step after the routing let go.
    bool plays(const FramesContainer* container) const
    {
        for (const Lane& lane : lanes_)
            if (lane.playing.container == container)
                return true;
        return false;
    }

    // A whole frame (planar, channels x samples): faded out over its first kLength samples and
    // silent after; or faded in over its first kLength samples. For the delay line's changes.
    static void fadeOutFrame(float* data, size_t channels, size_t samples);
    static void fadeInFrame(float* data, size_t channels, size_t samples);

    size_t size() const { return lanes_.size(); }

private:
    struct Lane {
        Feed playing;
        int position = 0;  // 0 silent .. kLength full
        // Since the lane took its feed, or the feed came back, it has delivered only digital
        // silence: a new receiver starts with silence and its audio then sets in mid-wave, so the
        // fade-in waits for the first sound (for at most kAcquireSamples).
        bool acquiring = true;
        uint32_t silentSamples = 0;
    };
    static constexpr uint32_t kAcquireSamples = 2 * 48000;
    std::vector<Lane> lanes_;
};
