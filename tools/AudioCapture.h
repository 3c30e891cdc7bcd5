// The audio side of a probe's capture: frame counts and times, one analyser per channel, and where
// each frame starts so a click's sample maps back to the time it came.
#pragma once

#include "SignalAnalyser.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <memory>
#include <vector>

// Frames come from a peer: each one is checked before it is read, and a malformed one (or one
// at another rate than the first) is set aside whole.
//
// Threads: one thread at a time (the probe's capture thread, then its main thread reports).
class AudioCapture {
public:
    // What a peer's frame may claim.
    static constexpr int kMaxChannels = 1024;
    static constexpr int kMaxSamples = 1 << 20;
    static constexpr int kMinRate = 1000;
    static constexpr int kMaxRate = 768000;
    // Samples kept for analysis over all channels; past it frames are still counted.
    static constexpr std::size_t kDefaultBudget = std::size_t(1) << 28;

    explicit AudioCapture(std::size_t sampleBudget = kDefaultBudget);

    // planar: channel c starts strideBytes × c bytes in. time: when the frame arrived (or was
    // read), in seconds of the monotonic clock. False when the frame was set aside.
    bool add(const float* planar, int channels, int samples, int strideBytes, int rate, double time);

    bool truncated() const { return truncated_; }

    struct Report {
        nlohmann::ordered_json audio;
        // Per click (once however many channels carry it): its time after the whole second.
        std::vector<double> latenciesMs;
    };
    // levelsEveryMs > 0: each channel's level over each stretch of that many milliseconds too.
    Report report(int levelsEveryMs = 0) const;

private:
    struct Mark {
        int64_t firstSample;
        double time;
    };

    double latencyMs(std::size_t sample) const;

    std::size_t budget_;
    int channels_ = 0;
    int rate_ = 0;
    int64_t frames_ = 0;
    int64_t samples_ = 0;  // per channel
    double first_ = 0.0;
    double last_ = 0.0;
    bool truncated_ = false;
    std::vector<std::unique_ptr<SignalAnalyser>> analysers_;
    std::vector<Mark> marks_;
};
