// The samples ndi-tone plays: a phase-continuous sine per channel and optional one-second clicks.
#include "ToneGenerator.h"

#include <cmath>
#include <utility>

namespace {

constexpr double kPi = 3.14159265358979323846;
constexpr int64_t kSecondNs = 1000000000;

}  // namespace

ToneGenerator::ToneGenerator(Settings settings, int64_t startNs)
    : settings_(std::move(settings)),
      actualRate_(settings_.rate * (1.0 + settings_.ppm * 1e-6)),
      startNs_(startNs),
      // The first whole second at or after the first sample.
      nextSecondNs_((startNs + kSecondNs - 1) / kSecondNs * kSecondNs),
      nextPulse_(pulseSampleFor(nextSecondNs_)),
      buffer_(settings_.freqs.size() * std::size_t(settings_.block))
{
}

double ToneGenerator::nextDueSeconds() const
{
    return double(blocks_) * settings_.block / actualRate_;
}

const std::vector<float>& ToneGenerator::next()
{
    const std::size_t block = std::size_t(settings_.block);
    const int64_t first = blocks_ * settings_.block;
    for (std::size_t c = 0; c < settings_.freqs.size(); ++c) {
        float* out = buffer_.data() + c * block;
        const double f = settings_.freqs[c];
        for (std::size_t j = 0; j < block; ++j) {
            // From the sample counter, reduced to one cycle exactly (f × n is exact for whole
            // frequencies): the phase neither drifts nor jumps however long it runs.
            const double cycles =
                std::fmod(f * double(first + int64_t(j)), double(settings_.rate)) / settings_.rate;
            out[j] = float(settings_.amplitude * std::sin(2.0 * kPi * cycles));
        }
    }
    while (settings_.pulse && nextPulse_ < first + settings_.block) {
        if (nextPulse_ >= first) {
            for (std::size_t c = 0; c < settings_.freqs.size(); ++c)
                buffer_[c * block + std::size_t(nextPulse_ - first)] = kPulse;
        }
        nextSecondNs_ += kSecondNs;
        nextPulse_ = pulseSampleFor(nextSecondNs_);
    }
    ++blocks_;
    return buffer_;
}

// The first sample whose time, start + n / actual rate, reaches the instant.
int64_t ToneGenerator::pulseSampleFor(int64_t instantNs) const
{
    return int64_t(std::ceil(double(instantNs - startNs_) * actualRate_ / 1e9));
}
