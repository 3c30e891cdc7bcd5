// The samples ndi-tone plays: a phase-continuous sine per channel and optional one-second clicks.
#pragma once

#include <cstdint>
#include <vector>

// Block k is due at k × block / actualRate seconds after the start, and sample j of it plays
// j / actualRate seconds after that; with pulses on, the first sample whose time reaches a whole
// second of the monotonic clock is set to +0.9 on every channel.
//
// Threads: one thread at a time (ndi-tone's sending thread).
class ToneGenerator {
public:
    static constexpr float kPulse = 0.9f;

    struct Settings {
        std::vector<double> freqs;  // one per channel, in Hz
        int rate = 48000;           // nominal: the rate the samples are labelled with
        int block = 512;
        double amplitude = 0.1;
        double ppm = 0.0;           // how much fast (positive) or slow the clock runs
        bool pulse = false;
    };

    // startNs: the start on the monotonic clock, in nanoseconds.
    ToneGenerator(Settings settings, int64_t startNs);

    int channels() const { return int(settings_.freqs.size()); }
    int block() const { return settings_.block; }
    int rate() const { return settings_.rate; }
    // Seconds after the start when the next block is due.
    double nextDueSeconds() const;

    // Fills the next block, planar: channel c at c × block().
    const std::vector<float>& next();

private:
    int64_t pulseSampleFor(int64_t instantNs) const;

    Settings settings_;
    double actualRate_;
    int64_t startNs_;
    int64_t blocks_ = 0;
    int64_t nextSecondNs_;
    int64_t nextPulse_;
    std::vector<float> buffer_;
};
