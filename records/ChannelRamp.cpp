// Click-free changes of whole frames: a 5 ms raised-cosine fade out or in.
#include "records/ChannelRamp.h"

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
    // The ends are set exactly, whatever the cosine rounds to: 0 is true silence and kLength
    // leaves a sample unchanged.
    table[0] = 0.0f;
    table[ChannelRamp::kLength] = 1.0f;
    return table;
}

const std::array<float, ChannelRamp::kLength + 1>& table()
{
    // Built once, by the first call from whichever thread; later calls only read it and compute no
    // cosines.
    static const std::array<float, ChannelRamp::kLength + 1> gains = makeTable();
    return gains;
}

}  // namespace

float ChannelRamp::gain(int position)
{
    return table()[size_t(std::clamp(position, 0, kLength))];
}

void ChannelRamp::fadeOutFrame(float* data, size_t channels, size_t samples)
{
    const auto& gains = table();
    for (size_t c = 0; c < channels; ++c) {
        float* channel = data + c * samples;
        const size_t ramp = std::min(samples, size_t(kLength));
        // Sample 0 keeps full gain (gains[240]) and sample 239 gets gains[1], so the silence
        // follows on from sample 240; a shorter frame ends partway down.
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
        // Starts at gains[1], so sample 239 reaches gains[240] = 1 and the untouched samples after
        // it join without a step.
        for (size_t i = 0; i < ramp; ++i)
            channel[i] *= gains[i + 1];
    }
}
