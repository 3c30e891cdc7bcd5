// The audio side of a probe's capture: frame counts and times, one analyser per channel, and where
// each frame starts so a click's sample maps back to the time it came.
#include "AudioCapture.h"

#include <algorithm>
#include <cmath>

namespace {

// To a fixed number of decimals; dividing by a power of ten prints as short as it reads.
double rounded(double value, int decimals)
{
    const double scale = std::pow(10.0, decimals);
    return std::round(value * scale) / scale;
}

}  // namespace

AudioCapture::AudioCapture(std::size_t sampleBudget) : budget_(sampleBudget) {}

bool AudioCapture::add(const float* planar, int channels, int samples, int strideBytes, int rate,
                       double time)
{
    if (channels < 0 || channels > kMaxChannels || samples < 0 || samples > kMaxSamples ||
        rate < kMinRate || rate > kMaxRate || !std::isfinite(time))
        return false;
    if (channels > 0 && samples > 0 &&
        (planar == nullptr || strideBytes < 0 ||
         std::size_t(strideBytes) < std::size_t(samples) * sizeof(float)))
        return false;
    if (rate_ != 0 && rate != rate_)
        return false;
    rate_ = rate;
    if (frames_ == 0)
        first_ = time;
    last_ = time;
    ++frames_;
    marks_.push_back({samples_, time});

    const std::size_t width = std::size_t(std::max(channels, channels_));
    if (!truncated_ && (std::size_t(samples_) + std::size_t(samples)) * width > budget_)
        truncated_ = true;
    if (!truncated_) {
        while (int(analysers_.size()) < channels) {
            analysers_.push_back(std::make_unique<SignalAnalyser>(rate));
            // A channel that joins late was silent until now.
            analysers_.back()->addSilence(std::size_t(samples_));
        }
        const auto* bytes = reinterpret_cast<const uint8_t*>(planar);
        for (int c = 0; c < int(analysers_.size()); ++c) {
            if (c < channels)
                analysers_[std::size_t(c)]->addBlock(
                    reinterpret_cast<const float*>(bytes + std::size_t(c) * std::size_t(strideBytes)),
                    std::size_t(samples));
            else
                analysers_[std::size_t(c)]->addSilence(std::size_t(samples));
        }
    }
    channels_ = std::max(channels_, channels);
    samples_ += samples;
    return true;
}

AudioCapture::Report AudioCapture::report(int levelsEveryMs) const
{
    Report report;
    nlohmann::ordered_json& audio = report.audio;
    audio["channels"] = channels_;
    audio["sample_rate"] = rate_;
    audio["frames"] = frames_;
    audio["frames_per_s"] =
        frames_ > 1 && last_ > first_ ? rounded(double(frames_ - 1) / (last_ - first_), 3) : 0.0;
    audio["samples"] = samples_;
    nlohmann::ordered_json channels = nlohmann::ordered_json::array();
    std::vector<std::size_t> clicks;
    for (const auto& analyser : analysers_) {
        const SignalAnalyser::Result r = analyser->analyse();
        nlohmann::ordered_json channel;
        channel["freq_hz"] = rounded(r.freqHz, 3);
        channel["rms_dbfs"] = rounded(r.rmsDbfs, 2);
        channel["glitches"] = r.glitches;
        channel["breaks"] = r.breaks;
        if (levelsEveryMs > 0 && rate_ > 0) {
            nlohmann::ordered_json levels = nlohmann::ordered_json::array();
            for (double level : analyser->levelsEvery(std::size_t(int64_t(rate_) * levelsEveryMs / 1000)))
                levels.push_back(rounded(level, 2));
            channel["levels_dbfs"] = levels;
        }
        channels.push_back(channel);
        for (const auto& click : r.clicks)
            clicks.push_back(click.sample);
    }
    audio["channel"] = channels;

    // The same click shows on every channel: keep it once.
    std::sort(clicks.begin(), clicks.end());
    bool any = false;
    std::size_t previous = 0;
    for (std::size_t sample : clicks) {
        if (any && sample - previous <= SignalAnalyser::kClickMask)
            continue;
        any = true;
        previous = sample;
        report.latenciesMs.push_back(latencyMs(sample));
    }
    return report;
}

// The click's time (its frame's time plus its offset in the frame) after its whole second.
double AudioCapture::latencyMs(std::size_t sample) const
{
    auto it = std::upper_bound(marks_.begin(), marks_.end(), int64_t(sample),
                               [](int64_t s, const Mark& m) { return s < m.firstSample; });
    if (it != marks_.begin())
        --it;
    const double t = it->time + double(int64_t(sample) - it->firstSample) / rate_;
    const double ms = std::fmod(t * 1000.0, 1000.0);
    return ms < 0.0 ? ms + 1000.0 : ms;
}
