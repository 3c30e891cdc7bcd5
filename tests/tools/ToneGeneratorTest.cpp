// Unit tests of ToneGenerator: what ndi-tone plays is a clean tone with its clicks on the second.
#include "SignalAnalyser.h"
#include "ToneGenerator.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

namespace {

// Runs the generator for `blocks` blocks and analyses each channel.
std::vector<SignalAnalyser::Result> play(const ToneGenerator::Settings& settings, int64_t startNs,
                                         int blocks)
{
    // The generator and the analysers live through all blocks, so a fault where two blocks meet
    // would show up as a glitch.
    ToneGenerator tone(settings, startNs);
    std::vector<SignalAnalyser> analysers(settings.freqs.size(), SignalAnalyser(settings.rate));
    for (int k = 0; k < blocks; ++k) {
        // The samples are planar: channel c starts at c × block.
        const std::vector<float>& samples = tone.next();
        for (std::size_t c = 0; c < analysers.size(); ++c)
            analysers[c].addBlock(samples.data() + c * std::size_t(settings.block), std::size_t(settings.block));
    }
    std::vector<SignalAnalyser::Result> results;
    for (const auto& a : analysers)
        results.push_back(a.analyse());
    return results;
}

TEST(ToneGenerator, PlaysAPhaseContinuousTonePerChannel)
{
    ToneGenerator::Settings s;
    s.freqs = {1000.0, 2000.0, 997.3};
    s.block = 441;  // no whole number of periods: a phase restart per block would show
    const auto results = play(s, 0, 300);
    for (std::size_t c = 0; c < s.freqs.size(); ++c) {
        EXPECT_NEAR(results[c].freqHz, s.freqs[c], s.freqs[c] * 1e-4) << c;
        EXPECT_EQ(results[c].glitches, 0) << c;
        // An amplitude of 0.1 is -20 dB, and the RMS of a sine lies 3.01 dB below that.
        EXPECT_NEAR(results[c].rmsDbfs, -23.01, 0.01) << c;
        EXPECT_TRUE(results[c].clicks.empty()) << c;
    }
}

// A start time and clock skew, with the sample on which the first click must fall.
struct PulseCase {
    int64_t startNs;
    double ppm;
    std::size_t firstPulse;  // sample index of the first click
};

class ToneGeneratorPulses : public ::testing::TestWithParam<PulseCase> {};

TEST_P(ToneGeneratorPulses, ClickOnTheFirstSampleOfEachWholeSecond)
{
    const PulseCase p = GetParam();
    ToneGenerator::Settings s;
    s.freqs = {1000.0, 2000.0};
    s.ppm = p.ppm;
    s.pulse = true;
    const auto results = play(s, p.startNs, 300);  // 3.2 s
    const double rate = 48000.0 * (1.0 + p.ppm * 1e-6);
    // For a first click at 36000, the remaining 117600 samples hold 2 more whole seconds, which
    // makes 3 clicks; a first click at 0 makes 4.
    const std::size_t wholeSeconds = std::size_t((300.0 * 512 - double(p.firstPulse)) / rate) + 1;
    for (std::size_t c = 0; c < results.size(); ++c) {
        const auto& r = results[c];
        ASSERT_EQ(r.clicks.size(), wholeSeconds) << c;
        EXPECT_EQ(r.clicks[0].sample, p.firstPulse);
        // Each next second is one actual second of samples on, rounded up to a sample.
        EXPECT_NEAR(double(r.clicks[1].sample), double(p.firstPulse) + rate, 1.0);
        EXPECT_FLOAT_EQ(r.clicks[0].peak, ToneGenerator::kPulse);
        EXPECT_EQ(r.glitches, 0);
        // The analyser assumes 48000 Hz. If the skew shifted the tone's pitch in samples, 1000 ppm
        // would move 2000 Hz by 2 Hz and fail here.
        EXPECT_NEAR(r.freqHz, s.freqs[c], 1.0);
    }
}

// A start at 5.25 s leaves 0.75 s to the next second: 36000 samples at 48000, 36036 at 48048 and
// 35982 at 47976. A start exactly on a second clicks at once, while one nanosecond later the click
// waits for the next second.
INSTANTIATE_TEST_SUITE_P(Starts, ToneGeneratorPulses,
                         ::testing::Values(PulseCase{5250000000, 0.0, 36000},
                                           PulseCase{5000000000, 0.0, 0},
                                           PulseCase{5000000001, 0.0, 48000},
                                           PulseCase{5250000000, 1000.0, 36036},
                                           PulseCase{5250000000, -500.0, 35982}));

TEST(ToneGenerator, BlocksFallDueOnTheSkewedClock)
{
    ToneGenerator::Settings s;
    s.freqs = {1000.0};
    s.ppm = 100.0;
    ToneGenerator tone(s, 0);
    EXPECT_EQ(tone.nextDueSeconds(), 0.0);
    // The 512000 samples last about 10.6656 s at 48004.8 Hz, some 1.07 ms less than at the nominal
    // rate.
    for (int k = 0; k < 1000; ++k)
        tone.next();
    EXPECT_NEAR(tone.nextDueSeconds(), 1000.0 * 512 / (48000.0 * 1.0001), 1e-9);
}

}  // namespace
