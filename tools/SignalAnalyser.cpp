// Measures one channel's sine tone: frequency, level, glitches and the clicks of a pulse train.
#include "SignalAnalyser.h"

#include <algorithm>
#include <cmath>

namespace {

constexpr double kPi = 3.14159265358979323846;

bool silent(float x) { return std::fabs(x) < SignalAnalyser::kSilence; }

}  // namespace

SignalAnalyser::SignalAnalyser(double sampleRate, std::size_t maxSamples)
    : rate_(sampleRate), maxSamples_(maxSamples)
{
}

void SignalAnalyser::addBlock(const float* samples, std::size_t count)
{
    const std::size_t room = maxSamples_ - samples_.size();
    if (count > room) {
        truncated_ = true;
        count = room;
    }
    samples_.insert(samples_.end(), samples, samples + count);
}

void SignalAnalyser::addSilence(std::size_t count)
{
    const std::size_t room = maxSamples_ - samples_.size();
    if (count > room) {
        truncated_ = true;
        count = room;
    }
    samples_.insert(samples_.end(), count, 0.0f);
}

SignalAnalyser::Result SignalAnalyser::analyse() const
{
    Result result;
    const std::vector<float>& x = samples_;
    const std::size_t n = x.size();

    // The tone's span: leading and trailing silence are not part of it.
    std::size_t first = 0;
    while (first < n && silent(x[first]))
        ++first;
    if (first == n)
        return result;
    std::size_t last = n - 1;
    while (silent(x[last]))
        --last;

    // Clicks. The threshold also stays above the tone's own peaks, so a loud tone does not turn
    // every crest into a click; the clicks themselves barely move this first RMS.
    double sumSq = 0.0;
    for (std::size_t i = first; i <= last; ++i)
        sumSq += double(x[i]) * x[i];
    const double roughPeak = std::sqrt(2.0 * sumSq / double(last - first + 1));
    const double clickLevel = std::max(double(kClickLevel), 1.2 * roughPeak);
    std::vector<bool> masked(n, false);
    for (std::size_t i = first; i <= last; ++i) {
        if (std::fabs(x[i]) <= clickLevel)
            continue;
        // One click (with its ringing after a resampler) is every loud sample within the mask
        // distance of the previous one; its position is the peak.
        std::size_t peak = i;
        std::size_t lastLoud = i;
        std::size_t j = i + 1;
        for (; j <= last && j - lastLoud <= kClickMask; ++j) {
            if (std::fabs(x[j]) > clickLevel) {
                lastLoud = j;
                if (std::fabs(x[j]) > std::fabs(x[peak]))
                    peak = j;
            }
        }
        result.clicks.push_back({peak, x[peak]});
        const std::size_t from = peak >= kClickMask ? peak - kClickMask : 0;
        const std::size_t to = std::min(n - 1, lastLoud + kClickMask);
        for (std::size_t k = from; k <= to; ++k)
            masked[k] = true;
        i = lastLoud;
    }

    // Least-squares frequency: a sine obeys x[k+1] + x[k-1] = 2 cos(w) x[k]. A glitch adds its
    // residual to these sums, enough to move a low tone by more than 0.1 %, so a second pass
    // leaves out the samples the first estimate finds bad.
    double sumSqTone = 0.0;
    std::size_t counted = 0;
    for (std::size_t i = first; i <= last; ++i) {
        if (!masked[i]) {
            sumSqTone += double(x[i]) * x[i];
            ++counted;
        }
    }
    if (counted == 0 || sumSqTone == 0.0)
        return result;  // nothing but clicks: no tone to measure
    const double rms = std::sqrt(sumSqTone / double(counted));
    result.rmsDbfs = std::max(-200.0, 20.0 * std::log10(rms));
    const double limit = kGlitchThreshold * std::sqrt(2.0) * rms;

    auto residual = [&](std::size_t i, double twoCos) {
        return std::fabs(double(x[i + 1]) + x[i - 1] - twoCos * x[i]);
    };
    auto estimateCos = [&](const double* excludeAbove) {
        double num = 0.0;
        double den = 0.0;
        for (std::size_t i = first + 1; i < last; ++i) {
            if (masked[i] || (excludeAbove != nullptr && residual(i, *excludeAbove) > limit))
                continue;
            num += double(x[i]) * (double(x[i + 1]) + x[i - 1]);
            den += 2.0 * double(x[i]) * x[i];
        }
        return den > 0.0 ? std::clamp(num / den, -1.0, 1.0) : 1.0;
    };
    const double roughTwoCos = 2.0 * estimateCos(nullptr);
    const double cosW = estimateCos(&roughTwoCos);
    result.freqHz = std::acos(cosW) * rate_ / (2.0 * kPi);

    // Glitches: samples that break the sine recurrence, and runs of digital silence inside the
    // tone (a single silent sample is a zero crossing, two in a row are not).
    const double twoCos = 2.0 * cosW;
    const std::size_t from = std::max(first + kEdgeGuard, first + 1);
    const std::size_t to = last >= kEdgeGuard ? last - kEdgeGuard : 0;
    bool inEvent = false;
    std::size_t lastBad = 0;
    bool inBreak = false;
    std::size_t lastBreak = 0;
    for (std::size_t i = from; i <= to && i < last; ++i) {
        if (masked[i])
            continue;
        const bool broken = residual(i, twoCos) > limit;
        if (broken) {
            if (!inBreak || i - lastBreak > kMergeGap)
                ++result.breaks;
            inBreak = true;
            lastBreak = i;
        }
        bool bad = broken;
        if (!bad && silent(x[i]))
            bad = silent(x[i - 1]) || silent(x[i + 1]);
        if (!bad)
            continue;
        if (!inEvent || i - lastBad > kMergeGap)
            ++result.glitches;
        inEvent = true;
        lastBad = i;
    }
    return result;
}

std::vector<double> SignalAnalyser::levelsEvery(std::size_t window) const
{
    std::vector<double> levels;
    if (window == 0)
        return levels;
    for (std::size_t start = 0; start + window <= samples_.size(); start += window) {
        double sum = 0.0;
        for (std::size_t i = start; i < start + window; ++i)
            sum += double(samples_[i]) * samples_[i];
        const double rms = std::sqrt(sum / double(window));
        levels.push_back(rms > 0.0 ? std::max(-200.0, 20.0 * std::log10(rms)) : -200.0);
    }
    return levels;
}
