// The sender channels' mix: inputs summed through their gains, then the fader and mute, every
// change ramped.
#include "records/ChannelMixer.h"

#include "records/CapturedAudio.h"
#include "records/ChannelMeters.h"
#include "records/ChannelRamp.h"
#include "records/FramesContainer.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>

namespace {

using Table = std::array<float, ChannelMixer::kRampSamples + 1>;

const Table& table()
{
    static const Table shapes = [] {
        Table made {};
        const double pi = std::acos(-1.0);
        for (int p = 0; p <= ChannelMixer::kRampSamples; ++p)
            made[size_t(p)] = float(0.5 - 0.5 * std::cos(pi * p / ChannelMixer::kRampSamples));
        made[0] = 0.0f;
        made[ChannelMixer::kRampSamples] = 1.0f;
        return made;
    }();
    return shapes;
}

// The samples a container's channel has in this block, or null (gone, not delivering, no such
// channel); `available` gets how many.
const float* samplesOf(const FramesContainer* container, int32_t channel, bool ready, size_t& available)
{
    available = 0;
    if (!container || channel < 0 || !container->active || !ready)
        return nullptr;
    const auto& block = container->audioFrame;
    if (block.p_data == nullptr || block.no_samples <= 0 || channel >= block.no_channels)
        return nullptr;
    available = size_t(block.no_samples);
    return block.p_data + size_t(channel) * channelStrideOf(block);
}

float peakOf(const float* out, size_t samples)
{
    float peak = 0.0f;
    for (size_t i = 0; i < samples; ++i)
        peak = std::max(peak, std::fabs(out[i]));
    return peak;
}

}  // namespace

ChannelMixer::ChannelMixer(size_t lanes) : lanes_(lanes), slots_(lanes * kSlots)
{
    // Built here, off the clock thread, with the frame fades' table.
    table();
    ChannelRamp::gain(0);
}

float ChannelMixer::shape(int position)
{
    return table()[size_t(std::clamp(position, 0, kRampSamples))];
}

float ChannelMixer::shape(int position, int length)
{
    if (length == kRampSamples)
        return shape(position);
    if (position <= 0)
        return 0.0f;
    if (position >= length)
        return 1.0f;
    // Between the table's points, a straight line: no step is bigger than the table's own over
    // its span, and the error against the cosine stays under 1e-6.
    const Table& shapes = table();
    const double at = double(position) * kRampSamples / double(length);
    const size_t k = size_t(at);
    const float part = float(at - double(k));
    return shapes[k] + part * (shapes[k + 1] - shapes[k]);
}

template <int Mode>
void ChannelMixer::rampSpan(float from, float span, int position, int length, const float* in, float* out,
                            size_t n)
{
    const auto put = [in, out](size_t k, float gain) {
        if constexpr (Mode == 0)
            out[k] = gain * in[k];
        else if constexpr (Mode == 1)
            out[k] += gain * in[k];
        else
            out[k] *= gain;
    };
    if (length == kRampSamples) {
        const float* shape = table().data() + position + 1;
        for (size_t k = 0; k < n; ++k)
            put(k, from + span * shape[k]);
        return;
    }
    for (size_t k = 0; k < n; ++k)
        put(k, from + span * shape(position + 1 + int(k), length));
}

bool ChannelMixer::plays(const FramesContainer* container) const
{
    for (size_t lane = 0; lane < lanes_.size(); ++lane)
        for (size_t s = 0; s < lanes_[lane].used; ++s)
            if (slots_[lane * kSlots + s].container == container)
                return true;
    return false;
}

void ChannelMixer::retarget(float& gain, float& from, float& to, int& position, int& length, float target,
                            int rampSamples)
{
    if (to == target)
        return;
    from = gain;
    to = target;
    position = 0;
    length = rampSamples > 0 ? std::min(rampSamples, kMaxRampSamples) : kRampSamples;
}

template <bool Assign>
void ChannelMixer::mixSlot(Slot& slot, const float* source, size_t available, float* out, size_t samples)
{
    // The first input that plays writes the block (Assign), the others add to it.
    const auto put = [out](size_t i, float value) {
        if constexpr (Assign)
            out[i] = value;
        else
            out[i] += value;
    };
    const size_t n = std::min(samples, available);  // a short block is padded, not faded
    if constexpr (Assign)
        std::fill(out + n, out + samples, 0.0f);
    size_t i = 0;
    if (slot.acquiring) {
        while (i < n && source[i] == 0.0f && slot.silentSamples < kAcquireSamples) {
            ++slot.silentSamples;
            if constexpr (Assign)
                out[i] = 0.0f;
            ++i;
        }
        if (i == n)
            return;
        slot.acquiring = false;
    }
    if (slot.position < slot.length) {
        const size_t ramp = std::min(n - i, size_t(slot.length - slot.position));
        const float from = slot.from;
        const float span = slot.to - slot.from;
        rampSpan<Assign ? 0 : 1>(from, span, slot.position, slot.length, source + i, out + i, ramp);
        i += ramp;
        slot.position += int(ramp);
        slot.gain = slot.position >= slot.length ? slot.to : from + span * shape(slot.position, slot.length);
    }
    const float gain = slot.gain;
    if (gain == 1.0f) {
        for (; i < n; ++i)
            put(i, source[i]);
    } else {
        for (; i < n; ++i)
            put(i, gain * source[i]);
    }
}

float ChannelMixer::fill(size_t index, const Input* inputs, size_t count, float channelGain, float* out,
                         size_t samples, bool measure, int rampSamples)
{
    if (index >= lanes_.size()) {
        std::fill(out, out + samples, 0.0f);
        return 0.0f;
    }
    Lane& lane = lanes_[index];
    Slot* slots = slots_.data() + index * kSlots;
    count = std::min(count, kMaxInputs);

    // What the routing asks for, against what the lane plays.
    for (uint32_t s = 0; s < lane.used; ++s)
        slots[s].wanted = false;
    for (size_t k = 0; k < count; ++k) {
        const Input& input = inputs[k];
        Slot* slot = nullptr;
        for (uint32_t s = 0; s < lane.used && !slot; ++s)
            if (slots[s].container == input.container && slots[s].channel == input.channel && !slots[s].wanted)
                slot = &slots[s];
        if (!slot) {
            if (lane.used < kSlots) {
                slot = &slots[lane.used++];
            } else {
                // Every slot fades something out: the quietest of those makes room.
                for (uint32_t s = 0; s < lane.used; ++s)
                    if (!slots[s].wanted && (!slot || std::fabs(slots[s].gain) < std::fabs(slot->gain)))
                        slot = &slots[s];
            }
            *slot = Slot();
            slot->container = input.container;
            slot->channel = input.channel;
            slot->position = 0;
        }
        slot->wanted = true;
        slot->ready = input.ready;
        retarget(slot->gain, slot->from, slot->to, slot->position, slot->length, input.gain, rampSamples);
    }
    for (uint32_t s = 0; s < lane.used; ++s)
        if (!slots[s].wanted) {
            // Fading out: its samples are there when its source captured this block (the receive
            // task frees every older block first).
            slots[s].ready = true;
            retarget(slots[s].gain, slots[s].from, slots[s].to, slots[s].position, slots[s].length, 0.0f,
                     rampSamples);
        }
    // With nothing playing, the channel's own gain goes where it is asked at once: there is
    // nothing to hear on the way.
    if (lane.used == 0) {
        lane.gain = lane.from = lane.to = channelGain;
        lane.position = lane.length = kRampSamples;
    } else {
        retarget(lane.gain, lane.from, lane.to, lane.position, lane.length, channelGain, rampSamples);
    }

    // Steady and plain: one input at unity, under unity, copied unchanged.
    if (lane.used == 1 && lane.position >= lane.length && lane.gain == 1.0f) {
        Slot& slot = slots[0];
        size_t available = 0;
        const float* source = samplesOf(slot.container, slot.channel, slot.ready, available);
        if (source && slot.wanted && !slot.acquiring && slot.position >= slot.length && slot.gain == 1.0f &&
            available >= samples) {
            float peak = 0.0f;
            if (measure && available == samples && slot.container->knownPeak(slot.channel, peak)) {
                std::memcpy(out, source, samples * sizeof(float));
                return peak;
            }
            if (measure)
                return ChannelMeters::copyWithPeak(out, source, samples);
            std::memcpy(out, source, samples * sizeof(float));
            return 0.0f;
        }
    }

    bool written = false;
    for (uint32_t s = 0; s < lane.used; ++s) {
        Slot& slot = slots[s];
        size_t available = 0;
        const float* source = samplesOf(slot.container, slot.channel, slot.ready, available);
        if (!source) {
            // Gone: nothing left to fade. What comes back fades in: over the usual ramp, or over
            // its crossfade's whole length when that had not run out (a source just received
            // starts late).
            slot.gain = slot.from = 0.0f;
            if (slot.position >= slot.length)
                slot.length = kRampSamples;
            slot.position = slot.to == 0.0f ? slot.length : 0;
            slot.acquiring = true;
            slot.silentSamples = 0;
            continue;
        }
        if (written)
            mixSlot<false>(slot, source, available, out, samples);
        else
            mixSlot<true>(slot, source, available, out, samples);
        written = true;
    }
    if (!written)
        std::fill(out, out + samples, 0.0f);
    // Inputs faded out, or gone while they were let go, leave the lane.
    for (uint32_t s = 0; s < lane.used;) {
        const Slot& slot = slots[s];
        if (!slot.wanted && slot.position >= slot.length && slot.gain == 0.0f) {
            slots[s] = slots[lane.used - 1];
            --lane.used;
        } else {
            ++s;
        }
    }

    // The fader and mute, after the sum.
    size_t i = 0;
    if (lane.position < lane.length) {
        const size_t ramp = std::min(samples, size_t(lane.length - lane.position));
        const float from = lane.from;
        const float span = lane.to - lane.from;
        rampSpan<2>(from, span, lane.position, lane.length, nullptr, out, ramp);
        i = ramp;
        lane.position += int(ramp);
        lane.gain = lane.position >= lane.length ? lane.to : from + span * shape(lane.position, lane.length);
    }
    if (lane.gain == 0.0f) {
        std::fill(out + i, out + samples, 0.0f);
        return measure ? peakOf(out, i) : 0.0f;
    }
    if (lane.gain == 1.0f || i == samples)
        return measure ? peakOf(out, samples) : 0.0f;
    // Scaled and measured in one pass.
    const float gain = lane.gain;
    float peak = measure ? peakOf(out, i) : 0.0f;
    for (; i < samples; ++i) {
        out[i] *= gain;
        peak = std::max(peak, std::fabs(out[i]));
    }
    return measure ? peak : 0.0f;
}
