// Measures one channel's sine tone: frequency, level, glitches and the clicks of a pulse train.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

// The samples are kept and analysed in several passes at the end: the frequency and amplitude
// estimates that judge each sample then come from the whole tone, not from a running estimate that
// is still poor at the start. A 60 s capture of 16 channels at 48 kHz is under 200 MB.
//
// Threads: one thread at a time (the probe's capture thread feeds it, then analyses).
class SignalAnalyser {
public:
    struct Click {
        std::size_t sample;  // index of the click's peak in the stream
        float peak;
    };

    struct Result {
        double freqHz = 0.0;      // 0 when the channel is silent
        double rmsDbfs = -200.0;  // over the non-silent span, clicks left out; -200 when silent
        int glitches = 0;         // events, not samples
        // Breaks of the waveform alone (events): a click or a cut. Unlike glitches, a stretch of
        // silence that the tone fades out into and back in from is not one.
        int breaks = 0;
        std::vector<Click> clicks;
    };

    // Samples with a magnitude below this are digital silence.
    static constexpr float kSilence = 1e-6f;
    // A glitch sample's residual exceeds this fraction of the tone's amplitude.
    static constexpr double kGlitchThreshold = 0.02;
    // A click is louder than this (and than the tone's own peaks, see analyse()).
    static constexpr float kClickLevel = 0.5f;
    // Samples each side of a click left out of every measure.
    static constexpr std::size_t kClickMask = 64;
    // Bad samples this close together are one event.
    static constexpr std::size_t kMergeGap = 32;
    // Samples after the tone starts and before it ends that are not judged: the onset and the
    // end of a resampled tone ring over a filter length.
    static constexpr std::size_t kEdgeGuard = 128;

    // maxSamples bounds the memory a stream can take; samples past it are dropped (truncated()).
    explicit SignalAnalyser(double sampleRate, std::size_t maxSamples = std::size_t(1) << 27);

    void addBlock(const float* samples, std::size_t count);
    // Appends digital silence, e.g. for a channel missing from some frames.
    void addSilence(std::size_t count);

    std::size_t sampleCount() const { return samples_.size(); }
    bool truncated() const { return truncated_; }

    Result analyse() const;
    // The level of each whole stretch of `window` samples, in dBFS (-200 when silent): how the
    // level moved over the capture, e.g. through a crossfade.
    std::vector<double> levelsEvery(std::size_t window) const;

private:
    double rate_;
    std::size_t maxSamples_;
    bool truncated_ = false;
    std::vector<float> samples_;
};
