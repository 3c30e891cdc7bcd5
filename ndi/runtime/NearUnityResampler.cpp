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

using Four = float __attribute__((vector_size(16)));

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
    const std::vector<Phase>& phases = table();
    while (out_count > 0) {
        if (end_ - start_ < kTaps) {
            // Fill the window for the next output, no further.
            if (inp_count == 0)
                break;
            if (end_ + kTaps > kRoom + kTaps) {
                const int held = end_ - start_;
                std::memmove(buffer_.data(), buffer_.data() + size_t(start_) * ch,
                             size_t(held) * ch * sizeof(float));
                start_ = 0;
                end_ = held;
            }
            const int n = std::min<int>(kTaps - (end_ - start_), int(inp_count));
            float* to = buffer_.data() + size_t(end_) * ch;
            if (inp_data) {
                std::memcpy(to, inp_data, size_t(n) * ch * sizeof(float));
                inp_data += size_t(n) * ch;
            } else {
                std::fill(to, to + size_t(n) * ch, 0.0f);
            }
            end_ += n;
            inp_count -= unsigned(n);
            continue;
        }
        if (out_data) {
            const double position = fraction_ * kPhases;
            const int p = std::min(int(position), kPhases - 1);
            const float b = float(position - p);
            const Phase& lo = phases[size_t(p)];
            const Phase& hi = phases[size_t(p) + 1];
            float coefficients[kTaps];
            for (int i = 0; i < kTaps; ++i)
                coefficients[i] = lo[size_t(i)] + b * (hi[size_t(i)] - lo[size_t(i)]);
            const float* window = buffer_.data() + size_t(start_) * ch;
            size_t c = 0;
            for (; c + 4 <= ch; c += 4) {
                Four sum = {0.0f, 0.0f, 0.0f, 0.0f};
                for (int i = 0; i < kTaps; ++i) {
                    Four x;
                    std::memcpy(&x, window + size_t(i) * ch + c, sizeof x);
                    sum += x * coefficients[i];
                }
                std::memcpy(out_data + c, &sum, sizeof sum);
            }
            for (; c < ch; ++c) {
                float sum = 0.0f;
                for (int i = 0; i < kTaps; ++i)
                    sum += window[size_t(i) * ch + c] * coefficients[i];
                out_data[c] = sum;
            }
            out_data += ch;
        }
        --out_count;
        fraction_ += step_;
        const int whole = int(fraction_);
        fraction_ -= whole;
        start_ += whole;
    }
}

}  // namespace ndirt
