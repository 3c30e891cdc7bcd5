// Per-channel peak levels of one sender or source, written block by block and read on a timer.
#include "records/ChannelMeters.h"

#include <algorithm>
#include <cmath>
#include <cstring>

// The writer keeps running maxima in running_ and copies each to published_, which the reader
// loads without a lock. The two sides share only atomics: the published peaks, the channel count
// and the generation by which read() asks for a new period.
ChannelMeters::ChannelMeters(size_t capacity)
    : capacity_(capacity),
      published_(capacity ? new std::atomic<float>[capacity] : nullptr),
      running_(capacity ? new float[capacity]() : nullptr)
{
    for (size_t i = 0; i < capacity_; ++i)
        published_[i].store(0.0f, std::memory_order_relaxed);
}

void ChannelMeters::beginBlock()
{
    const uint32_t generation = generation_.load(std::memory_order_acquire);
    // Compared for inequality, so several reads between two blocks start just one new period.
    fresh_ = generation != seen_;
    seen_ = generation;
}

void ChannelMeters::publish(size_t channel, float blockPeak)
{
    if (channel >= capacity_)
        return;
    // With 0.5 running and a block peaking at 0.2, a fresh period drops to 0.2; otherwise 0.5
    // stands.
    const float peak = fresh_ ? blockPeak : std::max(running_[channel], blockPeak);
    running_[channel] = peak;
    published_[channel].store(peak, std::memory_order_relaxed);
}

void ChannelMeters::read(std::vector<float>& out)
{
    generation_.fetch_add(1, std::memory_order_acq_rel);
    // The block may have had more channels than there is room for.
    const size_t n = std::min<size_t>(channels_.load(std::memory_order_relaxed), capacity_);
    out.resize(n);
    for (size_t i = 0; i < n; ++i)
        out[i] = published_[i].load(std::memory_order_relaxed);
}

namespace {

// Four samples in one vector register (GCC's and Clang's vector extension): the running maxima
// stay in registers, which a plain array on the stack does not.
typedef float Quad __attribute__((vector_size(16)));

inline Quad load(const float* p)
{
    Quad q;
    // Copied rather than cast, since the samples need not be aligned to 16 bytes.
    std::memcpy(&q, p, sizeof q);
    return q;
}

inline Quad magnitude(Quad q)
{
    typedef int32_t Bits __attribute__((vector_size(16)));
    Bits bits;
    std::memcpy(&bits, &q, sizeof q);
    // Clears each float's sign bit, so -0.5 becomes 0.5 without a branch.
    bits &= 0x7fffffff;
    std::memcpy(&q, &bits, sizeof q);
    return q;
}

inline Quad larger(Quad a, Quad b)
{
    return a > b ? a : b;
}

inline float largest(Quad a, Quad b)
{
    const Quad m = larger(a, b);
    return std::max(std::max(m[0], m[1]), std::max(m[2], m[3]));
}

}  // namespace

float ChannelMeters::peakOf(const float* samples, size_t n)
{
    Quad a = {0, 0, 0, 0};
    Quad b = {0, 0, 0, 0};
    size_t i = 0;
    // For 19 samples the vectors take 0 to 15 and the tail loop 16 to 18. Written as i + 8 because
    // n - 8 would wrap for fewer than 8 samples.
    for (; i + 8 <= n; i += 8) {
        a = larger(a, magnitude(load(samples + i)));
        b = larger(b, magnitude(load(samples + i + 4)));
    }
    float peak = largest(a, b);
    for (; i < n; ++i)
        peak = std::max(peak, std::fabs(samples[i]));
    return peak;
}

float ChannelMeters::copyWithPeak(float* __restrict out, const float* __restrict in, size_t n)
{
    Quad a = {0, 0, 0, 0};
    Quad b = {0, 0, 0, 0};
    size_t i = 0;
    for (; i + 8 <= n; i += 8) {
        // One load serves both the copy and the peak; the sign is cleared only in magnitude's own
        // copy. The __restrict pointers require that the buffers do not overlap.
        const Quad x = load(in + i);
        const Quad y = load(in + i + 4);
        std::memcpy(out + i, &x, sizeof x);
        std::memcpy(out + i + 4, &y, sizeof y);
        a = larger(a, magnitude(x));
        b = larger(b, magnitude(y));
    }
    float peak = largest(a, b);
    for (; i < n; ++i) {
        out[i] = in[i];
        peak = std::max(peak, std::fabs(in[i]));
    }
    return peak;
}

double ChannelMeters::toDbfs(float peak)
{
    // Keeps zero, and NaN, away from the logarithm.
    if (!(peak > 0.0f))
        return kFloorDb;
    // 1.0 gives 0 dB and 0.5 about -6; 1e-7 would give -140 and is held at -120. Peaks above 1.0
    // come out positive.
    return std::max(kFloorDb, 20.0 * std::log10(double(peak)));
}
