// The sender channels' mix: each channel sums its inputs, each through its own gain (its polarity
// is the gain's sign), then its fader and mute; every change glides over a 20 ms raised cosine.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

class FramesContainer;

// One lane per sender channel remembers what it plays: up to kSlots source channels, each at the
// gain it has reached and the gain it is going to, and the channel's own gain after the sum. When
// the routing asks for another gain, an input more or one less, another source, a fader or a
// mute, the gain concerned moves there over kRampSamples samples along a raised cosine, so that
// neither a click nor a zipper of small steps is heard; a replaced input fades out while its
// successor fades in. A source that stops delivering is silent at once (there is nothing left to
// fade), one that starts or returns fades in from its first sound. A lane that plays a single input
// at unity, with its own gain at unity and nothing ramping, copies its samples unchanged, and any
// lane that nothing asks to change plays the same sums block after block: the channels not touched
// stay identical sample for sample.
//
// Threads: the clock thread alone, within the transmit step; allocates only in the constructor.
class ChannelMixer {
public:
    // 20 ms at 48 kHz: short enough that a fader follows the hand, long enough that a gain
    // moving its whole range has no step a listener hears (bench/RESULTS.md, the mixer case).
    static constexpr int kRampSamples = 960;
    // The longest a change may ask for: a 10 s crossfade at 96 kHz.
    static constexpr int kMaxRampSamples = 960000;
    // Inputs a channel sums, and what it may still be fading out besides (a sum replaced whole).
    static constexpr size_t kMaxInputs = 16;
    static constexpr size_t kSlots = 2 * kMaxInputs;

    // One input the routing asks for this block. Left uninitialised when declared, so that the
    // transmit step's array of them costs nothing for the inputs a channel does not have.
    struct Input {
        const FramesContainer* container;
        int32_t channel;
        float gain;  // linear; negative: inverted; 0: off (the input stays, silent)
        bool ready;  // the container's block is this block's
    };

    explicit ChannelMixer(size_t lanes = 0);

    // The share of the way a ramp has come at sample p of kRampSamples: 0.5 - 0.5 cos(pi p / N).
    static float shape(int position);
    // The same at sample p of a ramp `length` samples long (at most kMaxRampSamples), from the
    // table: monotonic, 0 at 0, exactly 1 at `length`.
    static float shape(int position, int length);

    // Fills `samples` samples of lane `lane` into out from `count` inputs (at most kMaxInputs,
    // no two the same), then its own gain (`channelGain`: the fader, 0 when muted); returns the
    // peak of what it wrote (0 when `measure` is false). Lanes past the constructor's count are
    // silent. `rampSamples`: how long a gain this block sets going takes (0: kRampSamples); one
    // already on its way goes on at its own length unless its target changes, and then it turns
    // from where it is.
    float fill(size_t lane, const Input* inputs, size_t count, float channelGain, float* out, size_t samples,
               bool measure = true, int rampSamples = 0);

    // Marks every container an input plays from, at any level: should the routing let go of it
    // before the next block, its receiver must still deliver the blocks its fade-out takes. What
    // the last block asked for says nothing of that: the routing may have moved since.
    template <typename Mark>
    void forEachHeld(Mark&& mark) const
    {
        for (size_t lane = 0; lane < lanes_.size(); ++lane)
            for (size_t s = 0; s < lanes_[lane].used; ++s) {
                const Slot& slot = slots_[lane * kSlots + s];
                if (slot.container)
                    mark(slot.container);
            }
    }
    // Whether an input still plays from the container, at any level: it reads the container until
    // its fade is done, which takes a transmit step after the routing let go.
    bool plays(const FramesContainer* container) const;

    size_t size() const { return lanes_.size(); }
    // Inputs a lane plays or fades out now (tests, benchmarks).
    size_t playing(size_t lane) const { return lane < lanes_.size() ? lanes_[lane].used : 0; }

private:
    struct Slot {
        const FramesContainer* container = nullptr;
        int32_t channel = -1;
        float gain = 0.0f;  // where it is
        float from = 0.0f;  // where its ramp began
        float to = 0.0f;    // where it goes
        int position = kRampSamples;  // into the ramp; `length`: at `to`
        int length = kRampSamples;
        bool wanted = false;          // asked for this block
        bool ready = true;
        // Since the input came, or came back, it has delivered only digital silence: a new
        // receiver starts with silence and its audio then sets in mid-wave, so the fade-in waits
        // for the first sound (for at most kAcquireSamples).
        bool acquiring = true;
        uint32_t silentSamples = 0;
    };
    struct Lane {
        uint32_t used = 0;  // slots [0, used) of the lane's
        float gain = 1.0f;
        float from = 1.0f;
        float to = 1.0f;
        int position = kRampSamples;
        int length = kRampSamples;
    };
    static constexpr uint32_t kAcquireSamples = 2 * 48000;

    // Slot `s` of the lane set going to `to` from where it is.
    static void retarget(float& gain, float& from, float& to, int& position, int& length, float target,
                         int rampSamples);
    // The gain a ramp reaches at each of `n` samples from `position`, times in[k], put into out
    // (Assign: written, else added); in null: the gain times out[k] (the lane's own).
    template <int Mode>
    static void rampSpan(float from, float span, int position, int length, const float* in, float* out,
                         size_t n);
    // Puts the slot's samples, through its gain, into out: written (Assign, the first input that
    // plays) or added.
    template <bool Assign>
    static void mixSlot(Slot& slot, const float* source, size_t available, float* out, size_t samples);

    std::vector<Lane> lanes_;
    std::vector<Slot> slots_;  // kSlots per lane
};
