// Resampling at ratios near one: a short windowed sinc, summed across channels.
#include "runtime/NearUnityResampler.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>

namespace ndirt {

namespace {

constexpr int kTaps = 2 * NearUnityResampler::kHalfLength;
// The passband, of the Nyquist frequency, and the window's shape: flat within 0.1 dB to about
// 15 kHz at 48 kHz; a ratio this close to one leaves next to no images to reject.
constexpr double kCutoff = 0.875;
constexpr double kKaiserBeta = 6.0;

using Phase = std::array<float, kTaps>;

double besselI0(double x)
{
    double sum = 1.0;
    double term = 1.0;
    for (int k = 1; k < 30; ++k) {
        term *= (x / (2.0 * k)) * (x / (2.0 * k));
        sum += term;
    }
    return sum;
}

// Phase p puts the output p / kPhases of a frame past tap kHalfLength - 1; one phase more than
// kPhases so that the last interpolates with the next frame's first. Each sums to one.
std::vector<Phase> makeTable()
{
    constexpr double kPi = 3.14159265358979323846;
    std::vector<Phase> table(size_t(NearUnityResampler::kPhases) + 1);
    const double half = NearUnityResampler::kHalfLength;
    for (int p = 0; p <= NearUnityResampler::kPhases; ++p) {
        const double f = double(p) / NearUnityResampler::kPhases;
        double sum = 0.0;
        for (int i = 0; i < kTaps; ++i) {
            const double t = double(i) - (half - 1.0) - f;  // from the output's point
            const double x = kCutoff * t;
            const double sinc = std::fabs(x) < 1e-12 ? 1.0 : std::sin(kPi * x) / (kPi * x);
            const double r = t / half;
            const double window = std::fabs(r) >= 1.0
                                      ? 0.0
                                      : besselI0(kKaiserBeta * std::sqrt(1.0 - r * r)) /
                                            besselI0(kKaiserBeta);
            table[size_t(p)][size_t(i)] = float(sinc * window);
            sum += sinc * window;
        }
        for (float& c : table[size_t(p)])
            c = float(c / sum);
    }
    return table;
}

const std::vector<Phase>& table()
{
    static const std::vector<Phase> shared = makeTable();
    return shared;
}

// Four floats at once; loads and stores through it alias float and need no alignment.
using Four = float __attribute__((vector_size(16), aligned(4)));

Four load(const float* p)
{
    return *reinterpret_cast<const Four*>(p);
}

// One output frame from the window's kTaps frames: the coefficients between two phases, then
// four partial sums a channel over taps i mod 4 (one running sum would make each output wait on
// sixteen additions in a row), four channels at a time.
void makeFrame(const float* window, size_t ch, const float* lo, const float* hi, float between,
               float* out)
{
    float coefficients[kTaps];
    for (int i = 0; i < kTaps; i += 4)
        *reinterpret_cast<Four*>(coefficients + i) =
            load(lo + i) + between * (load(hi + i) - load(lo + i));
    size_t c = 0;
    for (; c + 4 <= ch; c += 4) {
        Four s0 = {}, s1 = {}, s2 = {}, s3 = {};
        const float* x = window + c;
        for (int i = 0; i < kTaps; i += 4, x += 4 * ch) {
            s0 += load(x) * coefficients[i];
            s1 += load(x + ch) * coefficients[i + 1];
            s2 += load(x + 2 * ch) * coefficients[i + 2];
            s3 += load(x + 3 * ch) * coefficients[i + 3];
        }
        *reinterpret_cast<Four*>(out + c) = (s0 + s1) + (s2 + s3);
    }
    for (; c < ch; ++c) {
        Four sum = {};
        for (int i = 0; i < kTaps; i += 4) {
            const Four x = {window[size_t(i) * ch + c], window[size_t(i + 1) * ch + c],
                            window[size_t(i + 2) * ch + c], window[size_t(i + 3) * ch + c]};
            sum += x * load(coefficients + i);
        }
        out[c] = (sum[0] + sum[1]) + (sum[2] + sum[3]);
    }
}

}  // namespace

int NearUnityResampler::setup(unsigned channels)
{
    if (channels < 1)
        return 1;
    table();  // made once, here rather than on a first read
    channels_ = channels;
    buffer_.assign(size_t(kRoom + kTaps) * channels, 0.0f);
    sums_.assign(channels, 0.0f);
    step_ = 1.0;
    reset();
    return 0;
}

void NearUnityResampler::reset()
{
    start_ = end_ = 0;
    fraction_ = 0.0;
}

void NearUnityResampler::set_rratio(double ratio)
{
    if (ratio >= 1.0 - kMaxDeviation && ratio <= 1.0 + kMaxDeviation)
        step_ = 1.0 / ratio;
}

double NearUnityResampler::inpdist() const
{
    return double(end_ - start_) - (kHalfLength - 1) - fraction_;
}

void NearUnityResampler::process()
{
    if (channels_ == 0)
        return;
    const size_t ch = channels_;
    const Phase* phases = table().data();
    // Kept in locals while it runs: the compiler need not reload them after every store.
    float* const buffer = buffer_.data();
    int start = start_;
    int end = end_;
    double fraction = fraction_;
    const double step = step_;
    unsigned inCount = inp_count;
    const float* in = inp_data;
    unsigned outCount = out_count;
    float* out = out_data;
    while (outCount > 0) {
        if (end - start < kTaps) {
            // Take at once what the outputs asked for will need, no more: what it held beyond
            // that would be out of the synchroniser's reach when it cuts a pile.
            if (inCount == 0)
                break;
            // Frames past the window's start that the last output asked for reaches.
            const int64_t reach =
                2 * kHalfLength +
                int64_t(std::min(fraction + double(outCount - 1) * step, double(kRoom)));
            if (start > 0 && start + reach > kRoom + kTaps) {
                const int held = end - start;
                std::memmove(buffer, buffer + size_t(start) * ch, size_t(held) * ch * sizeof(float));
                start = 0;
                end = held;
            }
            const int n = int(std::min<int64_t>(
                {std::max<int64_t>(1, start + reach - end), int64_t(inCount),
                 int64_t(kRoom + kTaps - end)}));
            float* to = buffer + size_t(end) * ch;
            if (in) {
                std::memcpy(to, in, size_t(n) * ch * sizeof(float));
                in += size_t(n) * ch;
            } else {
                std::fill(to, to + size_t(n) * ch, 0.0f);
            }
            end += n;
            inCount -= unsigned(n);
            continue;
        }
        if (out) {
            const double position = fraction * kPhases;
            const int p = std::min(int(position), kPhases - 1);
            makeFrame(buffer + size_t(start) * ch, ch, phases[p].data(), phases[p + 1].data(),
                      float(position - p), out);
            out += ch;
        }
        --outCount;
        fraction += step;
        const int whole = int(fraction);
        fraction -= whole;
        start += whole;
    }
    start_ = start;
    end_ = end;
    fraction_ = fraction;
    inp_count = inCount;
    inp_data = in;
    out_count = outCount;
    out_data = out;
}

}  // namespace ndirt
