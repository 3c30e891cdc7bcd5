// The maths behind the page's meters and click-free changes: peaks and dBFS, the meters' periods,
// the raised-cosine ramps of a sender channel's mix and of whole frames, and the states of a source's health.
#include "records/FramesContainer.h"
#include "controller/SourceHealth.h"
#include "records/ChannelMeters.h"
#include "records/ChannelMixer.h"
#include "records/ChannelRamp.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <string>
#include <vector>

using namespace std::chrono_literals;

namespace {

constexpr size_t kBlock = 512;

TEST(ChannelMeters, PeaksAndDecibelsOfKnownBlocks)
{
    struct Case {
        const char* what;
        std::vector<float> samples;
        float peak;
        double dbfs;
    };
    std::vector<float> sine(kBlock);
    for (size_t i = 0; i < kBlock; ++i)
        sine[i] = float(0.1 * std::sin(2.0 * M_PI * 1000.0 * double(i) / 48000.0 + M_PI / 2));  // a crest at 0
    std::vector<float> oddLength(13, 0.01f);
    oddLength[12] = -0.5f;  // the tail past the last group of eight counts too
    const std::vector<Case> cases = {
        {"digital silence", std::vector<float>(kBlock, 0.0f), 0.0f, ChannelMeters::kFloorDb},
        {"a -20 dBFS sine", sine, 0.1f, -20.0},
        {"full scale, negative", {0.0f, -1.0f, 0.25f}, 1.0f, 0.0},
        {"a negative peak in the tail", oddLength, 0.5f, -6.0206},
        {"below the floor", {1e-9f}, 1e-9f, ChannelMeters::kFloorDb},
        {"over full scale", {2.0f}, 2.0f, 6.0206},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const float peak = ChannelMeters::peakOf(c.samples.data(), c.samples.size());
        EXPECT_NEAR(peak, c.peak, 1e-4);
        EXPECT_NEAR(ChannelMeters::toDbfs(peak), c.dbfs, 0.01);
    }
}

TEST(ChannelMeters, AReadGetsTheHighestPeakSinceTheLastReadAndStartsAFreshPeriod)
{
    ChannelMeters meters(2);
    meters.setChannels(3);  // more than it has room for: the room wins
    struct Step {
        std::vector<float> blockPeaks;  // one block per step; empty: a read instead
        std::vector<float> read;
    };
    const std::vector<Step> steps = {
        {{0.5f, 0.1f}, {}},
        {{0.2f, 0.3f}, {}},
        {{}, {0.5f, 0.3f}},         // the loudest of both blocks
        {{0.1f, 0.0f}, {}},
        {{}, {0.1f, 0.0f}},         // a new period: the old peaks are gone
        {{}, {0.1f, 0.0f}},         // no block since: the last values stay
        {{0.05f, 0.9f, 1.0f}, {}},  // a third channel is past its room
        {{}, {0.05f, 0.9f}},
    };
    for (size_t k = 0; k < steps.size(); ++k) {
        SCOPED_TRACE(k);
        const Step& step = steps[k];
        if (!step.blockPeaks.empty()) {
            meters.beginBlock();
            for (size_t c = 0; c < step.blockPeaks.size(); ++c)
                meters.publish(c, step.blockPeaks[c]);
            continue;
        }
        std::vector<float> got;
        meters.read(got);
        EXPECT_EQ(got, step.read);
    }
}

TEST(ChannelRamp, TheGainIsARaisedCosineFromSilenceToUnity)
{
    const std::pair<int, float> cases[] = {
        {-5, 0.0f}, {0, 0.0f}, {60, 0.1464466f}, {120, 0.5f}, {180, 0.8535534f}, {240, 1.0f}, {300, 1.0f}};
    for (const auto& [position, gain] : cases) {
        SCOPED_TRACE(position);
        EXPECT_NEAR(ChannelRamp::gain(position), gain, 1e-6);
    }
    for (int p = 1; p <= ChannelRamp::kLength; ++p)
        ASSERT_GE(ChannelRamp::gain(p), ChannelRamp::gain(p - 1)) << p;
}

// Two sources of constant value, so each output sample shows the gain it got.
class Ramp : public ::testing::Test {
protected:
    void SetUp() override
    {
        for (int s = 0; s < 2; ++s) {
            storage[s].assign(2 * kBlock, 0.0f);
            for (size_t i = 0; i < kBlock; ++i) {
                storage[s][i] = s == 0 ? 1.0f : 0.5f;              // channel 0
                storage[s][kBlock + i] = s == 0 ? -1.0f : -0.5f;   // channel 1
            }
            sources[s].audioFrame.no_channels = 2;
            sources[s].audioFrame.no_samples = int(kBlock);
            sources[s].audioFrame.p_data = storage[s].data();
        }
    }
    void TearDown() override
    {
        for (auto& source : sources)
            source.audioFrame = emptyAudioFrame();
    }
    using Input = ChannelMixer::Input;
    Input in(int source, int channel, float gain = 1.0f, bool ready = true)
    {
        return {&sources[source], channel, gain, ready};
    }
    // One block of a lane: what it wrote.
    std::vector<float> run(ChannelMixer& mixer, size_t lane, const std::vector<Input>& inputs, float gain = 1.0f,
                           int rampSamples = 0)
    {
        std::vector<float> out(kBlock, 99.0f);
        mixer.fill(lane, inputs.data(), inputs.size(), gain, out.data(), kBlock, true, rampSamples);
        return out;
    }

    FramesContainer sources[2];
    std::vector<float> storage[2];
};

constexpr int kRamp = ChannelMixer::kRampSamples;

TEST_F(Ramp, ChangesGlideOver20msAlongARaisedCosineAndAnUntouchedLaneIsCopiedExactly)
{
    // Sample t of a ramp that began at the start of a block.
    const auto up = [](int t) { return ChannelMixer::shape(t + 1); };
    const auto b = [](int block, int t) { return block * int(kBlock) + t; };  // index across blocks
    struct Block {
        std::vector<Input> inputs;
        float gain = 1.0f;  // the channel's own: fader, 0 muted
    };
    struct Case {
        const char* what;
        std::vector<Block> blocks;  // what the routing asks for, block by block
        std::vector<std::pair<int, float>> expected;  // {index across the blocks, value}
    };
    const std::vector<Case> cases = {
        {"a new input fades in over 960 samples",
         {{{in(0, 0)}}, {{in(0, 0)}}, {{in(0, 0)}}},
         {{0, up(0)}, {479, 0.5f}, {959, 1.0f}, {b(2, 511), 1.0f}}},
        {"a gain change glides from the old gain to the new one",
         {{{in(0, 0)}}, {{in(0, 0)}}, {{in(0, 0, 0.5f)}}, {{in(0, 0, 0.5f)}}, {{in(0, 0, 0.5f)}}},
         {{b(2, 0), 1.0f - 0.5f * up(0)}, {b(2, 479), 0.75f}, {b(2, 959), 0.5f}, {b(4, 511), 0.5f}}},
        {"a polarity change goes through silence",
         {{{in(0, 0)}}, {{in(0, 0)}}, {{in(0, 0, -1.0f)}}, {{in(0, 0, -1.0f)}}, {{in(0, 0, -1.0f)}}},
         {{b(2, 479), 0.0f}, {b(2, 959), -1.0f}, {b(4, 0), -1.0f}}},
        {"a replaced input fades out while its successor fades in",
         {{{in(0, 0)}}, {{in(0, 0)}}, {{in(1, 1)}}, {{in(1, 1)}}, {{in(1, 1)}}},
         {{b(2, 0), 1.0f - 1.5f * up(0)}, {b(2, 479), 0.25f}, {b(2, 959), -0.5f}, {b(4, 511), -0.5f}}},
        {"two inputs are summed, each through its gain",
         {{{in(0, 0, 0.25f), in(1, 0)}}, {{in(0, 0, 0.25f), in(1, 0)}}, {{in(0, 0, 0.25f), in(1, 0)}}},
         {{b(2, 0), 0.75f}, {b(2, 511), 0.75f}}},
        {"a channel summed with its own inverted copy is silent throughout",
         {{{in(0, 0), in(0, 0, -1.0f)}}, {{in(0, 0), in(0, 0, -1.0f)}}},
         {{0, 0.0f}, {300, 0.0f}, {b(1, 511), 0.0f}}},
        {"an input at off is kept silent",
         {{{in(0, 0, 0.0f), in(1, 0)}}, {{in(0, 0, 0.0f), in(1, 0)}}, {{in(0, 0, 0.0f), in(1, 0)}}},
         {{b(2, 0), 0.5f}}},
        {"a mute fades the sum out after it",
         {{{in(0, 0), in(1, 0)}}, {{in(0, 0), in(1, 0)}}, {{in(0, 0), in(1, 0)}, 0.0f}, {{in(0, 0), in(1, 0)}, 0.0f},
          {{in(0, 0), in(1, 0)}, 0.0f}},
         {{b(2, 0), 1.5f * (1.0f - up(0))}, {b(2, 479), 0.75f}, {b(2, 959), 0.0f}, {b(4, 511), 0.0f}}},
        {"a fader on a silent channel is in place before its first input",
         {{{}, 0.5f}, {{in(0, 0)}, 0.5f}, {{in(0, 0)}, 0.5f}, {{in(0, 0)}, 0.5f}},
         {{b(1, 479), 0.25f}, {b(3, 511), 0.5f}}},
        {"a removed input fades out, then silence",
         {{{in(0, 0)}}, {{in(0, 0)}}, {{}}, {{}}, {{}}},
         {{b(2, 0), 1.0f - up(0)}, {b(2, 479), 0.5f}, {b(2, 959), 0.0f}, {b(4, 0), 0.0f}}},
        {"a source that stops delivering is silent at once and fades in when it is back",
         {{{in(0, 0)}}, {{in(0, 0)}}, {{in(0, 0, 1.0f, false)}}, {{in(0, 0)}}},
         {{b(2, 0), 0.0f}, {b(2, 511), 0.0f}, {b(3, 0), up(0)}, {b(3, 479), 0.5f}}},
        {"a channel the source does not have is silent", {{{in(0, 5)}}, {{in(0, 5)}}}, {{0, 0.0f}, {b(1, 511), 0.0f}}},
        {"an unrouted lane stays silent", {{{}}, {{}}}, {{0, 0.0f}, {b(1, 511), 0.0f}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ChannelMixer mixer(2);
        std::vector<float> out;
        std::vector<float> other;
        for (const Block& block : c.blocks) {
            const std::vector<float> got = run(mixer, 0, block.inputs, block.gain);
            out.insert(out.end(), got.begin(), got.end());
            // Lane 1 plays source 1's channel 0 throughout: once faded in it is the source's
            // samples exactly, whatever lane 0 does.
            other = run(mixer, 1, {in(1, 0)});
        }
        for (const auto& [index, value] : c.expected) {
            ASSERT_LT(size_t(index), out.size());
            EXPECT_NEAR(out[size_t(index)], value, 1e-6) << "sample " << index;
        }
        if (c.blocks.size() > 2) {
            EXPECT_EQ(other, std::vector<float>(storage[1].begin(), storage[1].begin() + kBlock));
        }
    }
}

TEST_F(Ramp, AGainMovingItsWholeRangeHasNoStepLargerThanTheRaisedCosineAllows)
{
    // A constant source shows the gain itself, sample by sample: from +12 dB to off and back,
    // each in one go, and a polarity flip at +12 dB.
    const float loud = std::pow(10.0f, 12.0f / 20.0f);
    ChannelMixer mixer(1);
    std::vector<float> out;
    const std::vector<float> gains = {loud, loud, loud, 0.0f, 0.0f, 0.0f, loud, loud, loud, -loud, -loud, -loud};
    for (float gain : gains) {
        const std::vector<float> got = run(mixer, 0, {in(0, 0, gain)});
        out.insert(out.end(), got.begin(), got.end());
    }
    // A raised cosine over N samples moves a gain of g at most g * pi / (2 N) a sample.
    float largest = 0.0f;
    for (size_t i = 1; i < out.size(); ++i)
        largest = std::max(largest, std::fabs(out[i] - out[i - 1]));
    const float allowed = 2.0f * loud * float(M_PI) / (2.0f * kRamp);
    EXPECT_LE(largest, allowed * 1.001f);
    EXPECT_GT(largest, allowed * 0.9f);  // the flip is the steepest, and it is measured
    EXPECT_NEAR(out.back(), -loud, 1e-5);
}

TEST_F(Ramp, ASourceLeftToFadeOutIsHeldUntilItsInputLetsGo)
{
    ChannelMixer mixer(1);
    std::vector<const FramesContainer*> held;
    const auto heldNow = [&] {
        held.clear();
        mixer.forEachHeld([&](const FramesContainer* c) { held.push_back(c); });
        return held.size();
    };
    run(mixer, 0, {in(0, 0)});
    // Playing: held as well, since the routing may let go of it before the next block and its
    // fade-out still needs that block.
    ASSERT_EQ(heldNow(), 1u);
    EXPECT_EQ(held[0], &sources[0]);
    EXPECT_TRUE(mixer.plays(&sources[0]));
    run(mixer, 0, {});  // fading out over two blocks
    ASSERT_EQ(heldNow(), 1u);
    EXPECT_EQ(held[0], &sources[0]);
    run(mixer, 0, {});  // done at the end of this one
    EXPECT_EQ(heldNow(), 0u);
    EXPECT_FALSE(mixer.plays(&sources[0]));
    run(mixer, 0, {in(0, 0)});
    sources[0].active = false;  // gone mid-route, then let go: nothing to fade
    run(mixer, 0, {});
    EXPECT_EQ(heldNow(), 0u);
    EXPECT_EQ(mixer.playing(0), 0u);
}

TEST_F(Ramp, ALongCrossfadeGlidesSmoothlyAllTheWayAndEndsExactlyAtItsTarget)
{
    // A 2 s crossfade at 48 kHz; constant sources show the gains themselves, sample by sample.
    constexpr int kLong = 96000;
    struct Case {
        const char* what;
        std::vector<Input> before, after;
        float gainBefore, gainAfter;  // the channel's own
        float start, end;
    };
    const std::vector<Case> cases = {
        {"an input replaced by another", {in(0, 0)}, {in(1, 1)}, 1.0f, 1.0f, 1.0f, -0.5f},
        {"an input's gain", {in(0, 0)}, {in(0, 0, 0.25f)}, 1.0f, 1.0f, 1.0f, 0.25f},
        {"the channel's fader to off", {in(0, 0), in(1, 0)}, {in(0, 0), in(1, 0)}, 1.0f, 0.0f, 1.5f, 0.0f},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ChannelMixer mixer(1);
        for (int block = 0; block < 4; ++block)
            run(mixer, 0, c.before, c.gainBefore);
        std::vector<float> out;
        bool heldThroughout = true;
        const int blocks = kLong / int(kBlock) + 4;
        for (int block = 0; block < blocks; ++block) {
            const std::vector<float> got = run(mixer, 0, c.after, c.gainAfter, kLong);
            out.insert(out.end(), got.begin(), got.end());
            // What it fades from stays held, so its receiver delivers until the fade is done.
            if (size_t(block + 1) * kBlock < size_t(kLong)) {
                bool held = false;
                mixer.forEachHeld([&](const FramesContainer* c) { held = held || c == &sources[0]; });
                heldThroughout = heldThroughout && held;
            }
        }
        EXPECT_TRUE(heldThroughout);
        const float span = c.end - c.start;
        const float allowed = std::fabs(span) * float(M_PI) / (2.0f * kLong);
        float largest = 0.0f;
        bool monotonic = true;
        float previous = c.start;
        for (float v : out) {
            largest = std::max(largest, std::fabs(v - previous));
            monotonic = monotonic && (span < 0 ? v <= previous : v >= previous);
            previous = v;
        }
        EXPECT_TRUE(monotonic);
        // Steps this small are a few of the float's own roundings near 1: those are allowed too.
        EXPECT_LE(largest, allowed * 1.001f + 2.5e-7f);
        EXPECT_GT(largest, allowed * 0.9f);
        EXPECT_NEAR(out[kLong / 2 - 1], c.start + 0.5f * span, 1e-5) << "halfway";
        const float threeQuarters = 0.5f - 0.5f * std::cos(0.75f * float(M_PI));
        EXPECT_NEAR(out[kLong * 3 / 4 - 1], c.start + threeQuarters * span, 1e-5) << "three quarters";
        for (size_t i = kLong - 1; i < out.size(); ++i)
            ASSERT_EQ(out[i], c.end) << "sample " << i;
    }
}

TEST_F(Ramp, AChangeDuringALongCrossfadeTurnsFromWhereItIs)
{
    // Halfway through a 2 s crossfade from source 0 (1.0) to source 1's channel 1 (-0.5), the
    // routing goes back to source 0 with the usual ramp: no jump, and 20 ms later it is there.
    constexpr int kLong = 96000;
    ChannelMixer mixer(1);
    run(mixer, 0, {in(0, 0)});
    run(mixer, 0, {in(0, 0)});
    std::vector<float> out;
    for (int block = 0; block < 94; ++block) {
        const std::vector<float> got = run(mixer, 0, {in(1, 1)}, 1.0f, kLong);
        out.insert(out.end(), got.begin(), got.end());
    }
    const size_t turn = out.size();
    for (int block = 0; block < 4; ++block) {
        const std::vector<float> got = run(mixer, 0, {in(0, 0)});
        out.insert(out.end(), got.begin(), got.end());
    }
    const float at = out[turn - 1];
    EXPECT_NEAR(at, 0.25f, 0.01f);
    // From `at` back up to 1.0 over 960 samples: the steepest step a 20 ms ramp of that span has.
    const float allowed = (1.0f - at) * float(M_PI) / (2.0f * kRamp);
    float largest = 0.0f;
    for (size_t i = turn; i < out.size(); ++i) {
        largest = std::max(largest, std::fabs(out[i] - out[i - 1]));
        EXPECT_GE(out[i], out[i - 1]) << "sample " << i;
    }
    EXPECT_LE(largest, allowed * 1.01f);
    EXPECT_EQ(out[turn + kRamp - 1], 1.0f);
    EXPECT_EQ(out.back(), 1.0f);
    EXPECT_EQ(mixer.playing(0), 1u);  // source 1 let go once silent
}

TEST(ChannelRamp, WholeFramesFadeOutAndInOverTheirFirst240Samples)
{
    std::vector<float> frame(2 * kBlock, 1.0f);
    ChannelRamp::fadeOutFrame(frame.data(), 2, kBlock);
    for (size_t c = 0; c < 2; ++c) {
        EXPECT_FLOAT_EQ(frame[c * kBlock], 1.0f);
        EXPECT_FLOAT_EQ(frame[c * kBlock + 120], ChannelRamp::gain(120));
        EXPECT_FLOAT_EQ(frame[c * kBlock + 240], 0.0f);
        EXPECT_FLOAT_EQ(frame[c * kBlock + 511], 0.0f);
    }
    std::fill(frame.begin(), frame.end(), 1.0f);
    ChannelRamp::fadeInFrame(frame.data(), 2, kBlock);
    for (size_t c = 0; c < 2; ++c) {
        EXPECT_FLOAT_EQ(frame[c * kBlock], ChannelRamp::gain(1));
        EXPECT_FLOAT_EQ(frame[c * kBlock + 239], 1.0f);
        EXPECT_FLOAT_EQ(frame[c * kBlock + 511], 1.0f);
    }
}

TEST(SourceHealth, StatesFollowDeliveryLevelAndPresence)
{
    using State = SourceHealth::State;
    struct Look {
        std::chrono::milliseconds at;
        bool active;
        bool routed;
        bool delivered;  // blocks arrived since the last look
        int connections;
        float peak;
        State state;
    };
    struct Case {
        const char* what;
        std::vector<Look> looks;
    };
    const std::vector<Case> cases = {
        {"a tone is receiving",
         {{0ms, true, true, true, 1, 0.1f, State::Receiving}, {3000ms, true, true, true, 1, 0.1f, State::Receiving}}},
        {"silence below -90 dBFS reads no audio after 2 s, and signal brings it back",
         {{0ms, true, true, true, 1, 1e-5f, State::Receiving},
          {1900ms, true, true, true, 1, 1e-5f, State::Receiving},
          {2000ms, true, true, true, 1, 1e-5f, State::NoAudio},
          {2050ms, true, true, true, 1, 0.01f, State::Receiving}}},
        {"a routed source gone from the network is lost, and receiving again on its return",
         {{0ms, true, true, true, 1, 0.1f, State::Receiving},
          {50ms, false, true, false, 1, 0.0f, State::Lost},
          {5000ms, true, true, true, 1, 0.1f, State::Receiving}}},
        {"a receiver that lost its sender is lost while still delivering silence",
         {{0ms, true, true, true, 1, 0.1f, State::Receiving},
          {100ms, true, true, true, 0, 0.0f, State::Lost},
          {200ms, true, true, true, 1, 0.1f, State::Receiving}}},
        {"a receiver still connecting for the first time is not lost",
         {{0ms, true, true, true, 0, 0.0f, State::Receiving}}},
        {"a source no longer received has no state",
         {{0ms, true, true, true, 1, 0.1f, State::Receiving},
          {200ms, true, false, false, 1, 0.0f, State::Receiving},
          {400ms, true, false, false, 1, 0.0f, State::None}}},
        {"an unrouted source that leaves is not lost", {{0ms, false, false, false, -1, 0.0f, State::None}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        SourceHealth health;
        SignalReport::Source source;
        source.name = "HOST (Tone)";
        const auto start = SourceHealth::Clock::now();
        for (size_t k = 0; k < c.looks.size(); ++k) {
            const Look& look = c.looks[k];
            source.active = look.active;
            source.routed = look.routed;
            source.blocks += look.delivered ? 5 : 0;
            source.connections = look.connections;
            source.peaks.assign(2, look.peak);
            EXPECT_EQ(health.update(source, start + look.at), look.state) << "look " << k;
        }
    }
}

}  // namespace

namespace {

TEST_F(Ramp, ANewFeedThatStartsWithSilenceFadesInFromItsFirstSound)
{
    // A new receiver gives silence first; its audio then sets in mid-wave.
    std::fill(storage[1].begin(), storage[1].begin() + 100, 0.0f);
    ChannelMixer mixer(1);
    const std::vector<float> out = run(mixer, 0, {in(1, 0)});
    EXPECT_FLOAT_EQ(out[99], 0.0f);
    EXPECT_FLOAT_EQ(out[100], 0.5f * ChannelMixer::shape(1));
    EXPECT_FLOAT_EQ(out[339], 0.5f * ChannelMixer::shape(240));
    EXPECT_FLOAT_EQ(out[511], 0.5f * ChannelMixer::shape(412));
}

}  // namespace
