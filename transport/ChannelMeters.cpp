// Per-channel peak levels of one sender or source, written block by block and read on a timer.
#include "transport/ChannelMeters.h"

#include <algorithm>
#include <cmath>

// A capacity of 0 leaves both arrays null. publish then returns at its range check and read yields
// an empty vector, so neither array is touched.
ChannelMeters::ChannelMeters(size_t capacity)
    : capacity_(capacity),
      published_(capacity ? new std::atomic<float>[capacity] : nullptr),
      running_(capacity ? new float[capacity]() : nullptr)
{
    // new without () gives the atomics no value before C++20, unlike running_, which its ()
    // zeroes.
    for (size_t i = 0; i < capacity_; ++i)
        published_[i].store(0.0f, std::memory_order_relaxed);
}

// Call once before a block's publish calls. A generation that moved since the last block means
// read ran in between, so this block starts new peaks instead of raising the old ones.
void ChannelMeters::beginBlock()
{
    const uint32_t generation = generation_.load(std::memory_order_acquire);
    fresh_ = generation != seen_;
    seen_ = generation;
}

void ChannelMeters::publish(size_t channel, float blockPeak)
{
    if (channel >= capacity_)
        return;
    // Blocks of 0.2, 0.7 and 0.4 between two reads publish 0.2, 0.7 and 0.7; a 0.1 in the first
    // block after a read publishes 0.1.
    const float peak = fresh_ ? blockPeak : std::max(running_[channel], blockPeak);
    running_[channel] = peak;
    published_[channel].store(peak, std::memory_order_relaxed);
}

void ChannelMeters::read(std::vector<float>& out)
{
    // Nothing is cleared here: the peaks stay published until the next block replaces them, so a
    // second read with no block between returns the same values.
    generation_.fetch_add(1, std::memory_order_acq_rel);
    const size_t n = std::min<size_t>(channels_.load(std::memory_order_relaxed), capacity_);
    out.resize(n);
    for (size_t i = 0; i < n; ++i)
        out[i] = published_[i].load(std::memory_order_relaxed);
}

float ChannelMeters::peakOf(const float* samples, size_t n)
{
    // Eight running maxima side by side: the compiler turns them into one vector register.
    float lanes[8] = {0, 0, 0, 0, 0, 0, 0, 0};
    size_t i = 0;
    for (; i + 8 <= n; i += 8)
        for (size_t k = 0; k < 8; ++k)
            lanes[k] = std::max(lanes[k], std::fabs(samples[i + k]));
    float peak = 0.0f;
    for (float lane : lanes)
        peak = std::max(peak, lane);
    // The tail that fills no group of eight: with n = 19 the loop above stops at i = 16 and three
    // samples are left.
    for (; i < n; ++i)
        peak = std::max(peak, std::fabs(samples[i]));
    return peak;
}

double ChannelMeters::toDbfs(float peak)
{
    // Written as a negation so that NaN takes the floor too, along with zero, whose logarithm is
    // minus infinity.
    if (!(peak > 0.0f))
        return kFloorDb;
    // Full scale, 1.0, gives 0 dB and 0.5 about -6.02 dB.
    return std::max(kFloorDb, 20.0 * std::log10(double(peak)));
}
