// Click-free routing changes: each sender channel fades out and in over a raised-cosine ramp.
#include "records/ChannelRamp.h"

#include "records/FramesContainer.h"
#include "records/CapturedAudio.h"
#include "records/ChannelMeters.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>

namespace {

std::array<float, ChannelRamp::kLength + 1> makeTable()
{
    std::array<float, ChannelRamp::kLength + 1> table {};
    const double pi = std::acos(-1.0);
    for (int p = 0; p <= ChannelRamp::kLength; ++p)
        table[size_t(p)] = float(0.5 - 0.5 * std::cos(pi * p / ChannelRamp::kLength));
    table[0] = 0.0f;
    table[ChannelRamp::kLength] = 1.0f;
    return table;
}

const std::array<float, ChannelRamp::kLength + 1>& table()
{
    static const std::array<float, ChannelRamp::kLength + 1> gains = makeTable();
    return gains;
}

}  // namespace

ChannelRamp::ChannelRamp(size_t channels) : lanes_(channels)
{
    table();  // built here, off the clock thread
}

float ChannelRamp::gain(int position)
{
    return table()[size_t(std::clamp(position, 0, kLength))];
}

const float* ChannelRamp::samplesOf(const Feed& feed, size_t& available)
{
    available = 0;
    const FramesContainer* container = feed.container;
    if (!container || feed.channel < 0 || !container->active || !feed.ready)
        return nullptr;
    const auto& block = container->audioFrame;
    if (block.p_data == nullptr || block.no_samples <= 0 || feed.channel >= block.no_channels)
        return nullptr;
    available = size_t(block.no_samples);
    return block.p_data + size_t(feed.channel) * channelStrideOf(block);
}

float ChannelRamp::fill(size_t index, const Feed& wanted, float* out, size_t samples, bool measure)
{
    size_t available = 0;
    // Copies a whole channel, measured on the way when asked.
    const auto copy = [measure](float* to, const float* from, size_t n) {
        if (measure)
            return ChannelMeters::copyWithPeak(to, from, n);
        std::memcpy(to, from, n * sizeof(float));
        return 0.0f;
    };
    if (index >= lanes_.size()) {
        const float* source = samplesOf(wanted, available);
        const size_t copied = source ? std::min(samples, available) : 0;
        const float peak = copied ? copy(out, source, copied) : 0.0f;
        std::fill(out + copied, out + samples, 0.0f);
        return peak;
    }
    Lane& lane = lanes_[index];
    bool switching = lane.playing != wanted;
    // The wanted feed carries this block's readiness; a feed being faded out holds samples only
    // when its source captured this block (the receive task frees every older block first).
    Feed fading = lane.playing;
    fading.ready = true;
    const float* source = samplesOf(switching ? fading : wanted, available);

    // Steady: the lane plays what is wanted, fully faded in, or nothing at all. A whole block
    // copied unchanged peaks where the receive task measured it.
    if (!switching && source && lane.position == kLength && available >= samples) {
        float peak = 0.0f;
        if (measure && available == samples && wanted.container->knownPeak(wanted.channel, peak)) {
            std::memcpy(out, source, samples * sizeof(float));
            return peak;
        }
        return copy(out, source, samples);
    }
    if (!switching && !source) {
        lane.position = 0;
        lane.acquiring = true;
        lane.silentSamples = 0;
        std::fill(out, out + samples, 0.0f);
        return 0.0f;
    }

    const auto& gains = table();
    float peak = 0.0f;
    for (size_t i = 0; i < samples; ++i) {
        if (switching && lane.position == 0) {
            lane.playing = wanted;
            source = samplesOf(wanted, available);
            switching = false;
            lane.acquiring = true;
            lane.silentSamples = 0;
        }
        if (!source) {
            // Gone: nothing left to fade. What comes back fades in.
            lane.position = 0;
            lane.acquiring = true;
            lane.silentSamples = 0;
            out[i] = 0.0f;
            continue;
        }
        if (i >= available) {
            out[i] = 0.0f;  // a short block is padded, not faded
            continue;
        }
        if (!switching && lane.acquiring) {
            if (source[i] == 0.0f && lane.silentSamples < kAcquireSamples) {
                ++lane.silentSamples;
                out[i] = 0.0f;
                continue;
            }
            lane.acquiring = false;
        }
        if (switching)
            --lane.position;
        else if (lane.position < kLength)
            ++lane.position;
        out[i] = source[i] * gains[size_t(lane.position)];
        peak = std::max(peak, std::fabs(out[i]));
    }
    // A lane that ends the block silent takes the wanted feed at once: its fade-in starts with
    // the first samples the feed delivers.
    if (switching && lane.position == 0) {
        lane.playing = wanted;
        lane.acquiring = true;
        lane.silentSamples = 0;
    }
    return peak;
}

void ChannelRamp::fadeOutFrame(float* data, size_t channels, size_t samples)
{
    const auto& gains = table();
    for (size_t c = 0; c < channels; ++c) {
        float* channel = data + c * samples;
        const size_t ramp = std::min(samples, size_t(kLength));
        for (size_t i = 0; i < ramp; ++i)
            channel[i] *= gains[size_t(kLength) - i];
        std::fill(channel + ramp, channel + samples, 0.0f);
    }
}

void ChannelRamp::fadeInFrame(float* data, size_t channels, size_t samples)
{
    const auto& gains = table();
    for (size_t c = 0; c < channels; ++c) {
        float* channel = data + c * samples;
        const size_t ramp = std::min(samples, size_t(kLength));
        for (size_t i = 0; i < ramp; ++i)
            channel[i] *= gains[i + 1];
    }
}
