// Unit tests of SignalAnalyser on synthesised tones with the faults the probe must see.
#include "SignalAnalyser.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <string>
#include <vector>

namespace {

// Runs SignalAnalyser over computed tones with known damage and checks the frequency, level,
// glitches, breaks and clicks it reports. The tests build a signal, mostly with sine, alter it in
// place, feed it through addBlock or addSilence and then read the result of analyse. The table of
// cases shares one test body, while separate tests cover click positions, silence, the sample
// bound and faded against hard gaps.
constexpr double kRate = 48000.0;
constexpr double kPi = 3.14159265358979323846;

// The amplitude is the peak, not the RMS, and the phase is in radians.
std::vector<float> sine(std::size_t count, double freq, double amplitude, double phase = 0.0)
{
    std::vector<float> out(count);
    for (std::size_t n = 0; n < count; ++n)
        out[n] = float(amplitude * std::sin(2.0 * kPi * freq * double(n) / kRate + phase));
    return out;
}

// -20 dB gives 0.1 and -6 dB about 0.501.
double dbToAmplitude(double db) { return std::pow(10.0, db / 20.0); }

// Smears a single-sample click as a resampler does: a windowed sinc at a fractional offset,
// ringing over +-32 samples, added to the tone in place of the click sample.
void addResampledClick(std::vector<float>& x, std::size_t at, double fraction, double height)
{
    // The writes below are not bounds-checked, so at needs 32 samples on either side.
    x[at] = 0.0f;
    for (int k = -32; k <= 32; ++k) {
        const double t = double(k) - fraction;
        // At t = 0 the quotient would be 0 / 0; its limit is 1. With fraction 0.3 and height 0.9
        // the sample at k = 0 gets about 0.77 and the one at k = 1 about 0.33, so the peak stays
        // at the given position.
        const double sinc = t == 0.0 ? 1.0 : std::sin(kPi * t) / (kPi * t);
        // Dividing by 33 instead of 32 keeps the outermost samples just above zero.
        const double window = 0.5 + 0.5 * std::cos(kPi * double(k) / 33.0);
        x[at + k] += float(height * sinc * window);
    }
}

// One damaged tone and what the analyser must report for it. levelDb is the tone's peak level, and
// damage may alter the samples in any way, even insert some.
struct Case {
    std::string name;
    double freq;
    double levelDb;
    std::function<void(std::vector<float>&)> damage;
    int glitches;
    std::size_t clicks;
};

// GoogleTest finds this by argument type and prints the case's name in place of its raw bytes.
void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class SignalAnalyserCases : public ::testing::TestWithParam<Case> {};

TEST_P(SignalAnalyserCases, MeasuresToneAndCountsEvents)
{
    const Case& c = GetParam();
    const double amplitude = dbToAmplitude(c.levelDb);
    std::vector<float> x = sine(3 * 48000, c.freq, amplitude, 0.3);
    c.damage(x);

    // Fed in uneven blocks, as frames of varying size arrive.
    SignalAnalyser analyser(kRate);
    // The block sizes run 1, 8, 57, 400, 801, 608 and so on, between 1 and 1000. at moves by the
    // old step before the next one is worked out, and std::min trims the last block.
    for (std::size_t at = 0, step = 1; at < x.size(); at += step, step = step * 7 % 1000 + 1)
        analyser.addBlock(x.data() + at, std::min(step, x.size() - at));
    const SignalAnalyser::Result r = analyser.analyse();

    EXPECT_NEAR(r.freqHz, c.freq, c.freq * 0.001);
    // RMS of a sine is its amplitude less 3.01 dB; a dropout lowers it a little.
    EXPECT_NEAR(r.rmsDbfs, c.levelDb - 3.0103, 0.05);
    EXPECT_EQ(r.glitches, c.glitches);
    EXPECT_EQ(r.clicks.size(), c.clicks);
}

void none(std::vector<float>&) {}

void pulses(std::vector<float>& x)
{
    // In three seconds of samples the clicks fall at 1000, 49000 and 97000, hence the 3 expected
    // below.
    for (std::size_t at = 1000; at < x.size(); at += 48000)
        x[at] = 0.9f;
}

INSTANTIATE_TEST_SUITE_P(
    Tones, SignalAnalyserCases,
    ::testing::Values(
        Case{"Clean1k", 1000.0, -20.0, none, 0, 0},
        Case{"Clean16k", 16000.0, -20.0, none, 0, 0},
        Case{"CleanOddFrequency", 997.3, -20.0, none, 0, 0},
        Case{"CleanLow", 50.0, -20.0, none, 0, 0},
        Case{"CleanQuiet", 1000.0, -60.0, none, 0, 0},
        Case{"Dropout64",
             1000.0,
             -20.0,
             [](std::vector<float>& x) { std::fill(x.begin() + 20000, x.begin() + 20064, 0.0f); },
             1,
             0},
        Case{"ThreeDropouts",
             2000.0,
             -20.0,
             [](std::vector<float>& x) {
                 for (std::size_t at : {10000, 50000, 90000})
                     std::fill(x.begin() + at, x.begin() + at + 64, 0.0f);
             },
             3,
             0},
        Case{"RepeatedBlock",
             1000.0,
             -20.0,
             [](std::vector<float>& x) {
                 // Block 40 is played twice; the stream goes on with block 41 after it.
                 const std::vector<float> block(x.begin() + 40 * 512, x.begin() + 41 * 512);
                 // The block was copied first because a vector may not insert a range of its own
                 // elements. 512 samples are 10.67 periods of 48, so the wave jumps where the
                 // repeat starts; the repeat's end runs on smoothly into block 41. That leaves one
                 // glitch.
                 x.insert(x.begin() + 41 * 512, block.begin(), block.end());
                 // Cutting the tail brings the signal back to three seconds.
                 x.resize(x.size() - 512);
             },
             1,
             0},
        Case{"PhaseJump",
             1000.0,
             -20.0,
             [](std::vector<float>& x) {
                 // A quarter period ahead with the same amplitude: at sample 30000 the wave steps
                 // from about 0.030 to 0.096.
                 const std::vector<float> shifted = sine(x.size(), 1000.0, 0.1, 0.3 + kPi / 2);
                 std::copy(shifted.begin() + 30000, shifted.end(), x.begin() + 30000);
             },
             1,
             0},
        Case{"LeadingAndTrailingSilence",
             1000.0,
             -20.0,
             [](std::vector<float>& x) {
                 // The 12001 silent samples would lower the RMS by about 0.38 dB if they counted,
                 // far more than the 0.05 allowed. The level must therefore be taken without the
                 // silence at the ends.
                 std::fill(x.begin(), x.begin() + 5000, 0.0f);
                 std::fill(x.end() - 7001, x.end(), 0.0f);
             },
             0,
             0},
        Case{"SoftOnsetAndEnd",
             1000.0,
             -20.0,
             [](std::vector<float>& x) {
                 // A resampler fades the tone in and out over its filter and rings before it.
                 std::fill(x.begin(), x.begin() + 5000, 0.0f);
                 for (int k = 0; k < 64; ++k)
                     x[5000 + k] *= float(0.5 - 0.5 * std::cos(kPi * k / 64.0));
                 // The ringing reaches about 3.3e-5, so the samples just before the onset are
                 // faint but not zero. They must not be reported as a glitch.
                 for (int k = 1; k <= 24; ++k)
                     x[5000 - k] = float(1e-4 * std::sin(2.8 * k) / k);
                 std::fill(x.end() - 5000, x.end(), 0.0f);
                 for (int k = 0; k < 64; ++k)
                     x[x.size() - 5000 - 64 + k] *= float(0.5 + 0.5 * std::cos(kPi * k / 64.0));
             },
             0,
             0},
        Case{"PulsesMasked", 1000.0, -20.0, pulses, 0, 3},
        Case{"PulsesOverLoudTone", 1000.0, -6.0, pulses, 0, 3},
        Case{"PulseBesideDropout",
             1000.0,
             -20.0,
             [](std::vector<float>& x) {
                 // The dropout lies far from the clicks at 49000 and 97000, so each kind has to be
                 // counted apart from the other.
                 pulses(x);
                 std::fill(x.begin() + 70000, x.begin() + 70064, 0.0f);
             },
             1,
             3},
        Case{"ResampledPulses",
             1000.0,
             -20.0,
             [](std::vector<float>& x) {
                 // The ringing around a click must neither add clicks nor count as a glitch.
                 for (std::size_t at = 1000; at < x.size(); at += 48000)
                     addResampledClick(x, at, 0.3, 0.9);
             },
             0,
             3}),
    [](const ::testing::TestParamInfo<Case>& info) { return info.param.name; });

TEST(SignalAnalyser, FindsClickPeaks)
{
    std::vector<float> x = sine(3 * 48000, 1000.0, 0.1);
    x[1000] = 0.9f;
    x[49000] = 0.9f;
    addResampledClick(x, 97000, 0.3, 0.9);
    SignalAnalyser analyser(kRate);
    analyser.addBlock(x.data(), x.size());
    const auto clicks = analyser.analyse().clicks;
    ASSERT_EQ(clicks.size(), 3u);
    EXPECT_EQ(clicks[0].sample, 1000u);
    EXPECT_EQ(clicks[1].sample, 49000u);
    EXPECT_EQ(clicks[2].sample, 97000u);
    EXPECT_FLOAT_EQ(clicks[0].peak, 0.9f);
}

TEST(SignalAnalyser, DigitalSilenceIsMinus200)
{
    SignalAnalyser analyser(kRate);
    // Exact zeros and samples of 5e-7 are both treated as silence. By plain arithmetic the latter
    // would read about -126 dB, not -200.
    analyser.addSilence(48000);
    std::vector<float> almost(4800, 5e-7f);  // below the silence threshold
    analyser.addBlock(almost.data(), almost.size());
    const SignalAnalyser::Result r = analyser.analyse();
    EXPECT_LE(r.rmsDbfs, -200.0);
    EXPECT_EQ(r.freqHz, 0.0);
    EXPECT_EQ(r.glitches, 0);
    EXPECT_TRUE(r.clicks.empty());

    // With no samples at all the level must still come out as silence.
    SignalAnalyser empty(kRate);
    EXPECT_LE(empty.analyse().rmsDbfs, -200.0);
}

TEST(SignalAnalyser, DropsSamplesPastItsBound)
{
    // Of the second 800 samples 200 still fit, which fills the bound of 1000 and sets truncated.
    // Silence added later is dropped too.
    SignalAnalyser analyser(kRate, 1000);
    const std::vector<float> x = sine(800, 1000.0, 0.1);
    analyser.addBlock(x.data(), x.size());
    EXPECT_FALSE(analyser.truncated());
    analyser.addBlock(x.data(), x.size());
    EXPECT_TRUE(analyser.truncated());
    EXPECT_EQ(analyser.sampleCount(), 1000u);
    analyser.addSilence(10);
    EXPECT_EQ(analyser.sampleCount(), 1000u);
}

}  // namespace

// A channel that is routed and unrouted falls silent and comes back: through a raised-cosine fade
// that is no break of the waveform, through a hard cut it is, at each cut.
TEST(SignalAnalyserBreaks, FadesAreNoBreaksAndHardCutsAre)
{
    struct Case {
        const char* what;
        int fade;  // samples of each fade; 0 cuts
        int breaks;
    };
    // Two gaps with two edges each make 4 breaks for the hard cuts.
    const Case cases[] = {{"240-sample raised-cosine fades", 240, 0}, {"hard cuts", 0, 4}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<float> x = sine(3 * 48000, 500.0, 0.1, 0.3);
        // Two gaps of silence, each cut (or faded) out and back in.
        for (std::size_t gapStart : {std::size_t(40000), std::size_t(90000)}) {
            // The odd length puts the edges at different points of the 96-sample period. The
            // smallest cut, at sample 100077, is a step of only about 0.010 and must still count
            // as a break.
            const std::size_t gapEnd = gapStart + 10000 + 77;
            for (std::size_t n = gapStart; n < gapEnd; ++n)
                x[n] = 0.0f;
            for (int k = 0; k < c.fade; ++k) {
                // g rises from 0 towards 1. The samples before the gap are scaled by 1 - g and
                // those after it by g, so the wave meets the silence at both edges without a step.
                const float g = float(0.5 - 0.5 * std::cos(kPi * double(k) / c.fade));
                x[gapStart - std::size_t(c.fade) + std::size_t(k)] *= 1.0f - g;
                x[gapEnd + std::size_t(k)] *= g;
            }
        }
        SignalAnalyser analyser(kRate);
        analyser.addBlock(x.data(), x.size());
        const SignalAnalyser::Result r = analyser.analyse();
        EXPECT_EQ(r.breaks, c.breaks);
        EXPECT_GE(r.glitches, 2);  // the gaps themselves still count as glitches
        EXPECT_NEAR(r.freqHz, 500.0, 0.5);
    }
}
