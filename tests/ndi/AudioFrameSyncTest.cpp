// Tests of the audio frame synchroniser, on a virtual clock: minutes of audio in milliseconds.
#include "runtime/AudioFrameSync.h"
#include "runtime/NearUnityResampler.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <ostream>
#include <random>
#include <string>
#include <thread>
#include <utility>
#include <vector>

using ndirt::AudioFrameSync;
using Clock = AudioFrameSync::Clock;

namespace {

constexpr double kPi = 3.14159265358979323846;
constexpr double kAmplitude = 0.5;
constexpr double kToneHz = 997.0;  // not a divisor of any block: every block starts elsewhere
constexpr int kOnsetSamples = 64;  // the band-limited start of a tone

Clock::time_point at(double seconds)
{
    return Clock::time_point(std::chrono::hours(1)) +
           std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
}

// For a pure sine x, x[n+1] + x[n-1] - 2 cos(w) x[n] is ~0; a discontinuity makes it large.
// Counts such samples in [from, to).
int countGlitches(const std::vector<float>& x, double toneHz, int rate, size_t from, size_t to)
{
    const double k = 2.0 * std::cos(2.0 * kPi * toneHz / rate);
    int glitches = 0;
    for (size_t n = std::max<size_t>(from, 1); n + 1 < std::min(to, x.size()); ++n)
        if (std::fabs(x[n + 1] + x[n - 1] - k * x[n]) > 0.02 * kAmplitude)
            ++glitches;
    return glitches;
}

size_t firstSound(const std::vector<float>& x, size_t from = 0)
{
    for (size_t n = from; n < x.size(); ++n)
        if (x[n] != 0.0f)
            return n;
    return x.size();
}

// The tone's frequency from its rising zero crossings in [from, to).
double measureHz(const std::vector<float>& x, int rate, size_t from, size_t to = SIZE_MAX)
{
    double first = -1.0;
    double last = -1.0;
    int crossings = 0;
    for (size_t n = from + 1; n < std::min(to, x.size()); ++n) {
        if (x[n - 1] < 0.0f && x[n] >= 0.0f) {
            const double t = double(n - 1) + x[n - 1] / double(x[n - 1] - x[n]);
            if (first < 0.0)
                first = t;
            last = t;
            ++crossings;
        }
    }
    return crossings > 1 ? double(crossings - 1) * rate / (last - first) : 0.0;
}

struct Source {
    int rate = 48000;
    int chunk = 512;
    int channels = 3;      // 0: the tone; 1, 2: sine and cosine at 1 Hz that tell the position
    double pace = 1.0;     // the source clock against the reader's
    double period = 0.0;   // seconds between frames; 0: chunk / (rate * pace)
    double jitter = 0.0;   // +- seconds on each arrival
};

struct Reader {
    int rate = 48000;
    int block = 512;
    double period = 0.0;  // 0: block / rate
    double jitter = 0.0;
};

struct Interval {
    double from = 0.0;
    double to = 0.0;
    bool contains(double t) const { return t >= from && t < to; }
};

// Drives one synchroniser with a source and a reader on the virtual clock and records what comes
// out and how old it is.
class Simulation {
public:
    Simulation(AudioFrameSync& sync, Source source, Reader reader)
        : sync_(sync), source_(source), reader_(reader), random_(1234)
    {
        if (source_.period <= 0.0)
            source_.period = source_.chunk / (source_.rate * source_.pace);
        if (reader_.period <= 0.0)
            reader_.period = double(reader_.block) / reader_.rate;
        output_.resize(size_t(std::max(source_.channels, 1)));
        frame_.resize(size_t(source_.channels) * size_t(source_.chunk));
        block_.resize(size_t(source_.channels) * size_t(reader_.block));
    }

    void stallSource(Interval i) { sourceStalls_.push_back(i); }
    void stallReader(Interval i) { readerStalls_.push_back(i); }
    // Reads due within the interval all come at its end, one after the other: a reader that
    // was held up and catches up.
    void delayReader(Interval i) { readerDelays_.push_back(i); }
    // Frames due within the interval all arrive at its end: a link that holds them up.
    void delaySource(Interval i) { sourceDelays_.push_back(i); }

    void runUntil(double end)
    {
        std::uniform_real_distribution<double> jitter(-1.0, 1.0);
        for (;;) {
            double push = pushIndex_ * source_.period + source_.jitter * nextPushJitter_;
            for (const Interval& d : sourceDelays_)
                if (d.contains(push))
                    push = d.to;
            double read = readIndex_ * reader_.period + reader_.jitter * nextReadJitter_;
            for (const Interval& d : readerDelays_)
                if (d.contains(read))
                    read = d.to;
            if (std::min(push, read) >= end)
                break;
            if (push <= read) {
                if (!stalled(sourceStalls_, push))
                    pushFrame(push);
                ++pushIndex_;
                nextPushJitter_ = jitter(random_);
            } else {
                if (!stalled(readerStalls_, read))
                    readBlock(read);
                ++readIndex_;
                nextReadJitter_ = jitter(random_);
            }
        }
    }

    // A tone of toneHz at the source, in Hz at the reader's nominal rate: the reader's clock
    // decides how fast a second of its nominal rate really is.
    double expectedHz(double toneHz) const
    {
        const double sourcePerSecond = source_.chunk / source_.period;
        const double readerPerSecond = reader_.block / reader_.period;
        return toneHz * (sourcePerSecond / source_.rate) / (readerPerSecond / reader_.rate);
    }

    const std::vector<float>& channel(int c) const { return output_[size_t(c)]; }

    struct ReadRecord {
        double time = 0.0;
        size_t start = 0;        // index of its first sample in the output
        double latency = -1.0;   // seconds, when the position channels tell it
    };
    const std::vector<ReadRecord>& reads() const { return reads_; }

    // Latencies of the reads in [from, to) seconds.
    std::vector<double> latencies(double from, double to) const
    {
        std::vector<double> result;
        for (const ReadRecord& r : reads_)
            if (r.time >= from && r.time < to && r.latency >= 0.0)
                result.push_back(r.latency);
        return result;
    }

    size_t outputIndexAt(double time) const
    {
        for (const ReadRecord& r : reads_)
            if (r.time >= time)
                return r.start;
        return output_[0].size();
    }

private:
    static bool stalled(const std::vector<Interval>& stalls, double t)
    {
        return std::any_of(stalls.begin(), stalls.end(),
                           [t](const Interval& i) { return i.contains(t); });
    }

    void pushFrame(double t)
    {
        const int n = source_.chunk;
        for (int i = 0; i < n; ++i) {
            const double k = double(sent_ + uint64_t(i));
            frame_[size_t(i)] =
                float(kAmplitude * std::sin(2.0 * kPi * kToneHz * k / source_.rate));
            if (source_.channels >= 3) {
                const double p = 2.0 * kPi * k / source_.rate;
                frame_[size_t(n + i)] = float(0.5 * std::sin(p));
                frame_[size_t(2 * n + i)] = float(0.5 * std::cos(p));
            }
        }
        sync_.push(frame_.data(), source_.channels, n, n, source_.rate, at(t));
        arrivals_.push_back(t);
        sent_ += uint64_t(n);
    }

    void readBlock(double t)
    {
        const int n = reader_.block;
        const int got = sync_.read(block_.data(), source_.channels, n, reader_.rate, at(t));
        ASSERT_EQ(got, source_.channels);
        ReadRecord record;
        record.time = t;
        record.start = output_[0].size();
        for (int c = 0; c < source_.channels; ++c) {
            const auto from = block_.begin() + std::ptrdiff_t(c) * n;
            output_[size_t(c)].insert(output_[size_t(c)].end(), from, from + n);
        }
        if (source_.channels >= 3)
            record.latency = latency(t, block_[size_t(n)], block_[size_t(2 * n)]);
        reads_.push_back(record);
    }

    // How old the sample that came out first is, counting each sample from the moment it would
    // play if its frame started playing on arrival.
    double latency(double now, float s, float c) const
    {
        if (std::hypot(s, c) < 0.4 || sent_ == 0)
            return -1.0;  // silence or an onset: no position
        const double rate = source_.rate;
        double phase = std::atan2(s, c) / (2.0 * kPi);
        phase -= std::floor(phase);
        const double behind = std::fmod(double(sent_) - phase * rate + 2.0 * rate, rate);
        const double index = double(sent_) - behind;
        const size_t frame = size_t(index / source_.chunk);
        if (frame >= arrivals_.size())
            return -1.0;
        return now - (arrivals_[frame] + (index - double(frame) * source_.chunk) / rate);
    }

    AudioFrameSync& sync_;
    Source source_;
    Reader reader_;
    std::mt19937 random_;
    std::vector<Interval> sourceStalls_;
    std::vector<Interval> readerStalls_;
    std::vector<Interval> readerDelays_;
    std::vector<Interval> sourceDelays_;
    uint64_t pushIndex_ = 0;
    uint64_t readIndex_ = 0;
    double nextPushJitter_ = 0.0;
    double nextReadJitter_ = 0.0;
    uint64_t sent_ = 0;
    std::vector<double> arrivals_;
    std::vector<float> frame_;
    std::vector<float> block_;
    std::vector<std::vector<float>> output_;
    std::vector<ReadRecord> reads_;
};

double mean(const std::vector<double>& v)
{
    double sum = 0.0;
    for (double x : v)
        sum += x;
    return v.empty() ? 0.0 : sum / double(v.size());
}

std::pair<double, double> range(const std::vector<double>& v)
{
    const auto [lo, hi] = std::minmax_element(v.begin(), v.end());
    return {*lo, *hi};
}

}  // namespace

TEST(AudioFrameSync, SilenceBeforeTheFirstAudio)
{
    AudioFrameSync sync;
    std::vector<float> out(2 * 256, 7.0f);
    EXPECT_EQ(sync.sourceChannels(), 0);
    EXPECT_EQ(sync.read(out.data(), 0, 256, 48000, at(0.0)), 0);
    EXPECT_EQ(out[0], 7.0f) << "nothing is written when there are no channels";
    EXPECT_EQ(sync.read(out.data(), 2, 256, 48000, at(0.01)), 2);
    EXPECT_TRUE(std::all_of(out.begin(), out.end(), [](float v) { return v == 0.0f; }));
}

// One source and reader pairing, run long enough for the loop to settle and then some.
struct PacingCase {
    std::string name;
    Source source;
    Reader reader;
    double seconds = 0.0;
};

void PrintTo(const PacingCase& p, std::ostream* os)
{
    *os << p.name;
}

class AudioFrameSyncPacing : public testing::TestWithParam<PacingCase> {};

TEST_P(AudioFrameSyncPacing, ContinuousToneAtTheTargetLatency)
{
    const PacingCase& p = GetParam();
    AudioFrameSync sync;
    Simulation sim(sync, p.source, p.reader);
    sim.runUntil(p.seconds);

    const std::vector<float>& tone = sim.channel(0);
    const size_t onset = firstSound(tone);
    ASSERT_LT(onset, size_t(p.reader.rate) / 10) << "audio starts within 100 ms";
    EXPECT_EQ(countGlitches(tone, kToneHz, p.reader.rate, onset + kOnsetSamples, tone.size()), 0);
    EXPECT_NEAR(measureHz(tone, p.reader.rate, onset + kOnsetSamples), sim.expectedHz(kToneHz),
                kToneHz * 0.0005);

    // Settled: the fill neither drifts nor wanders, and sits at the stated target.
    const double target = sync.targetLatencySeconds();
    const std::vector<double> settled = sim.latencies(20.0, p.seconds);
    ASSERT_GT(settled.size(), 100u);
    const auto [lo, hi] = range(settled);
    const double spread = p.source.jitter + p.reader.jitter + 0.002;
    EXPECT_NEAR(mean(settled), target, 0.001);
    EXPECT_GT(lo, target - spread);
    EXPECT_LT(hi, target + spread);
    // The last ten seconds against the ten before: no slow drift either.
    EXPECT_NEAR(mean(sim.latencies(p.seconds - 10.0, p.seconds)),
                mean(sim.latencies(p.seconds - 20.0, p.seconds - 10.0)), 0.0005);
}

INSTANTIATE_TEST_SUITE_P(
    Pacings, AudioFrameSyncPacing,
    testing::Values(
        PacingCase{"SameRateRegular", Source{}, Reader{}, 40.0},
        // A software sender: 512-sample frames at 93.75 per second against a reader taking 94
        // blocks per second, i.e. 48128 samples a second at a nominal 48000.
        PacingCase{"SoftwareClock", Source{48000, 512, 3, 1.0, 1.0 / 93.75, 0.0},
                   Reader{48000, 512, 1.0 / 94.0, 0.0}, 70.0},
        PacingCase{"SourceFast500ppm", Source{48000, 512, 3, 1.0005, 0.0, 0.0}, Reader{}, 65.0},
        PacingCase{"SourceSlow500ppm", Source{48000, 512, 3, 0.9995, 0.0, 0.0}, Reader{}, 65.0},
        PacingCase{"SourceFast500ppmJitter2ms", Source{48000, 480, 3, 1.0005, 0.0, 0.002},
                   Reader{48000, 512, 0.0, 0.002}, 65.0},
        PacingCase{"Source44100", Source{44100, 441, 3, 1.0, 0.0, 0.0}, Reader{}, 40.0},
        PacingCase{"Jitter3ms", Source{48000, 512, 3, 1.0, 0.0, 0.003},
                   Reader{48000, 512, 0.0, 0.003}, 65.0},
        PacingCase{"LargeSourceFrames", Source{48000, 4800, 3, 1.0, 0.0, 0.0}, Reader{}, 40.0},
        PacingCase{"SmallReaderBlocks", Source{}, Reader{48000, 128, 0.0, 0.0}, 40.0},
        PacingCase{"LargeReaderBlocks", Source{}, Reader{48000, 2000, 0.0, 0.0}, 40.0}),
    [](const testing::TestParamInfo<PacingCase>& info) { return info.param.name; });

TEST(AudioFrameSync, TargetLatencyIsItsReaderBlocksAndMarginAndHalfAFilter)
{
    AudioFrameSync sync;
    const double blocks = AudioFrameSync::kTargetBlocks;
    const double margin = AudioFrameSync::kTargetMarginSeconds;
    // A source at the reader's rate has the short filter (8 samples ahead), a converted one the
    // long one (16 samples of the source's).
    EXPECT_NEAR(sync.targetLatencySeconds(), blocks * 512 / 48000.0 + margin + 8 / 48000.0, 0.0001)
        << "512 at 48000 before any read";
    std::vector<float> frame(2 * 480, 0.1f);
    std::vector<float> out(2 * 256);
    sync.push(frame.data(), 2, 480, 480, 48000, at(0.0));
    sync.read(out.data(), 2, 256, 48000, at(0.0));
    EXPECT_NEAR(sync.targetLatencySeconds(), blocks * 256 / 48000.0 + margin + 8 / 48000.0, 0.0001);
    sync.push(frame.data(), 2, 441, 441, 44100, at(0.01));
    sync.read(out.data(), 2, 256, 48000, at(0.01));
    EXPECT_NEAR(sync.targetLatencySeconds(), blocks * 256 / 48000.0 + margin + 16 / 44100.0, 0.0001);
}

// A link that now and then holds a frame up by more than the set margin: the first such frames
// may break the tone, the later ones must not, and once the link is clean again the latency
// comes back down to the set target. Frames of 1600 (a video frame's audio at 30 per second)
// are read in blocks at every phase, so a frame's lateness shows in the reads.
TEST(AudioFrameSync, AJitteryLinkEarnsItsMarginAndACleanOneGetsItsLatencyBack)
{
    AudioFrameSync sync;
    Simulation sim(sync, Source{48000, 1600, 3, 1.0, 0.0, 0.0}, Reader{});
    for (int k = 1; k <= 60; ++k)
        sim.delaySource({2.0 * k + 0.0011 * k, 2.0 * k + 0.0011 * k + 0.008});
    sim.runUntil(120.0);
    const double spiky = sync.targetLatencySeconds();
    sim.runUntil(400.0);

    const double base = AudioFrameSync::kTargetBlocks * 512 / 48000.0 +
                        AudioFrameSync::kTargetMarginSeconds + 8 / 48000.0;
    const std::vector<float>& tone = sim.channel(0);
    const size_t onset = firstSound(tone);
    const size_t learnt = sim.outputIndexAt(12.0);
    EXPECT_LE(countGlitches(tone, kToneHz, 48000, onset + kOnsetSamples, learnt), 40)
        << "a few breaks while the margin is learnt";
    EXPECT_EQ(countGlitches(tone, kToneHz, 48000, learnt, tone.size()), 0);
    EXPECT_GT(spiky, base + 0.003) << "the margin grew for frames up to 8 ms late";
    EXPECT_LT(spiky, base + 0.011) << "and not past what they need";
    EXPECT_NEAR(sync.targetLatencySeconds(), base, 0.0005) << "back to the set target";
    const std::vector<double> late = sim.latencies(380.0, 400.0);
    ASSERT_GT(late.size(), 100u);
    EXPECT_NEAR(mean(late), base, 0.001);
}

TEST(AudioFrameSync, SourceStallIsSilentThenResumesWithOneOnset)
{
    AudioFrameSync sync;
    Simulation sim(sync, Source{}, Reader{});
    sim.stallSource({5.0, 5.2});
    sim.runUntil(30.0);

    const std::vector<float>& tone = sim.channel(0);
    const size_t stallFrom = sim.outputIndexAt(5.05);
    const size_t stallTo = sim.outputIndexAt(5.2);
    EXPECT_GE(firstSound(tone, stallFrom), stallTo) << "silence while the source is away";

    const size_t resumed = firstSound(tone, stallFrom);
    ASSERT_LT(resumed, sim.outputIndexAt(5.3)) << "back within 100 ms of the source";
    EXPECT_EQ(countGlitches(tone, kToneHz, 48000, resumed + kOnsetSamples, tone.size()), 0);
    EXPECT_NEAR(mean(sim.latencies(20.0, 30.0)), sync.targetLatencySeconds(), 0.001);
}

TEST(AudioFrameSync, ReaderStallDropsTheBacklogOnce)
{
    AudioFrameSync sync;
    Simulation sim(sync, Source{}, Reader{});
    sim.stallReader({5.0, 6.0});
    sim.runUntil(20.0);

    const double target = sync.targetLatencySeconds();
    const std::vector<double> after = sim.latencies(6.0, 7.0);
    ASSERT_FALSE(after.empty());
    EXPECT_NEAR(after.front(), target, 0.003) << "the second of backlog is gone at once";
    const auto [lo, hi] = range(sim.latencies(6.0, 20.0));
    EXPECT_GT(lo, target - 0.003);
    EXPECT_LT(hi, target + 0.003);

    // One jump where the backlog went, continuous after it.
    const std::vector<float>& tone = sim.channel(0);
    const size_t resumed = sim.outputIndexAt(6.0);
    EXPECT_EQ(countGlitches(tone, kToneHz, 48000, firstSound(tone) + kOnsetSamples, resumed), 0);
    EXPECT_EQ(countGlitches(tone, kToneHz, 48000, resumed + kOnsetSamples, tone.size()), 0);
}

// The clock moving to another device leaves a gap in the reads of a few blocks to a few hundred
// milliseconds, while the source goes on. What piled up is cut at once, in one step: working it
// off through the loop would play seconds of audio up to 1 % sharp.
TEST(AudioFrameSync, ReadGapCutsThePileAtOnceWithoutPitch)
{
    for (const double gap : {0.032, 0.1, 0.25}) {
        SCOPED_TRACE("a gap of " + std::to_string(gap) + " s");
        AudioFrameSync sync;
        Simulation sim(sync, Source{}, Reader{});
        sim.stallReader({10.0, 10.0 + gap});
        sim.runUntil(14.0);

        // The cut waits four reads at the ratio held, to see that the pile stays (a reader that
        // catches up, below, takes it back itself); the read after the cut starts with the few
        // samples the resampler held from before it, so the one after that shows the cut.
        const double target = sync.targetLatencySeconds();
        const std::vector<Simulation::ReadRecord>& reads = sim.reads();
        const auto resume = std::find_if(reads.begin(), reads.end(),
                                         [](const auto& r) { return r.time >= 10.0; });
        ASSERT_GT(reads.end() - resume, 300);
        const Simulation::ReadRecord& cut = resume[3];
        EXPECT_NEAR(resume[4].latency, target, 0.002) << "the pile is gone at the fourth read";
        const auto [lo, hi] = range(sim.latencies(resume[4].time, 14.0));
        EXPECT_GT(lo, target - 0.002);
        EXPECT_LT(hi, target + 0.002);

        // No pitch: the source's own, half a second at a time, from the cut on.
        const std::vector<float>& tone = sim.channel(0);
        for (double from = resume[4].time; from < 12.0; from += 0.5) {
            const double hz =
                measureHz(tone, 48000, sim.outputIndexAt(from), sim.outputIndexAt(from + 0.5));
            EXPECT_NEAR(hz, kToneHz, kToneHz * 0.0002) << "from " << from << " s";
        }
        // Continuous but for the one step of the cut.
        EXPECT_EQ(countGlitches(tone, kToneHz, 48000, firstSound(tone) + kOnsetSamples, cut.start), 0);
        EXPECT_EQ(countGlitches(tone, kToneHz, 48000, cut.start + kOnsetSamples, tone.size()), 0);
    }
}

// The near-unity path at a steady ratio: each tone comes out at its level and shape, at every
// fraction the output point passes through; a phase of the table out of place shows as
// distortion that repeats as the fraction wraps.
TEST(NearUnityResampler, TonesKeepTheirLevelAndShapeAtAFewHundredPpm)
{
    constexpr int kRate = 48000;
    constexpr int kInput = kRate * 2;
    constexpr int kWindow = 2400;
    for (const double ppm : {-500.0, 500.0, 5000.0}) {
        for (const double hz : {997.0, 10007.0, 15013.0}) {
            SCOPED_TRACE(std::to_string(hz) + " Hz at " + std::to_string(ppm) + " ppm");
            ndirt::NearUnityResampler r;
            ASSERT_EQ(r.setup(2), 0);
            const double ratio = 1.0 / (1.0 + ppm * 1e-6);  // outputs per input
            r.set_rratio(ratio);
            std::vector<float> in(2 * size_t(kInput));
            for (int i = 0; i < kInput; ++i) {
                in[2 * size_t(i)] = float(kAmplitude * std::sin(2.0 * kPi * hz * i / kRate));
                in[2 * size_t(i) + 1] = -in[2 * size_t(i)];
            }
            std::vector<float> out(in.size());
            // In blocks, as the synchroniser hands them over.
            size_t made = 0;
            for (int from = 0; from < kInput; from += 512) {
                r.inp_count = unsigned(std::min(512, kInput - from));
                r.inp_data = in.data() + 2 * size_t(from);
                r.out_count = unsigned(out.size() / 2 - made);
                r.out_data = out.data() + 2 * made;
                const unsigned before = r.out_count;
                r.process();
                made += before - r.out_count;
            }
            ASSERT_GT(made, size_t(kInput) * 9 / 10);
            // Fit the expected tone over windows past the start; what is left is the error.
            const double w = 2.0 * kPi * hz / ratio / kRate;
            for (size_t start = 4800; start + kWindow < made; start += kWindow) {
                // Least squares over sine and cosine: the window holds no whole count of cycles.
                double ss = 0.0, sc = 0.0, cc = 0.0, xs = 0.0, xc = 0.0;
                for (size_t n = start; n < start + kWindow; ++n) {
                    const double sn = std::sin(w * double(n));
                    const double cn = std::cos(w * double(n));
                    ss += sn * sn;
                    sc += sn * cn;
                    cc += cn * cn;
                    xs += out[2 * n] * sn;
                    xc += out[2 * n] * cn;
                }
                const double det = ss * cc - sc * sc;
                const double s = (xs * cc - xc * sc) / det;
                const double c = (xc * ss - xs * sc) / det;
                double error = 0.0;
                for (size_t n = start; n < start + kWindow; ++n) {
                    const double e = out[2 * n] - (s * std::sin(w * double(n)) + c * std::cos(w * double(n)));
                    error += e * e;
                    ASSERT_FLOAT_EQ(out[2 * n + 1], -out[2 * n]) << "channels apart";
                }
                EXPECT_NEAR(20.0 * std::log10(std::hypot(s, c) / kAmplitude), 0.0, 0.05);
                EXPECT_LT(20.0 * std::log10(std::sqrt(error / kWindow) / kAmplitude), -60.0);
            }
        }
    }
}

// A reader held up for two blocks and then catching up has no pile to cut: what came meanwhile
// is what its late reads take. Cutting at the late read would starve the reads that follow.
TEST(AudioFrameSync, AReaderThatCatchesUpAfterAGapIsNotCut)
{
    AudioFrameSync sync;
    Simulation sim(sync, Source{}, Reader{});
    sim.delayReader({10.0, 10.025});
    sim.runUntil(14.0);

    const double target = sync.targetLatencySeconds();
    const std::vector<float>& tone = sim.channel(0);
    EXPECT_EQ(countGlitches(tone, kToneHz, 48000, firstSound(tone) + kOnsetSamples, tone.size()), 0);
    const auto [lo, hi] = range(sim.latencies(10.03, 14.0));
    EXPECT_GT(lo, target - 0.002);
    EXPECT_LT(hi, target + 0.002);
    EXPECT_NEAR(measureHz(tone, 48000, sim.outputIndexAt(10.03), sim.outputIndexAt(12.0)), kToneHz,
                kToneHz * 0.0002);
}

TEST(AudioFrameSync, ChannelCountChangeTakesEffectAtOnce)
{
    AudioFrameSync sync;
    std::vector<float> frame(4 * 512);
    std::vector<float> out(6 * 512);
    double t = 0.0;
    auto pushFrames = [&](int channels, int frames) {
        for (int f = 0; f < frames; ++f, t += 512 / 48000.0) {
            for (int c = 0; c < channels; ++c)
                std::fill(frame.begin() + c * 512, frame.begin() + (c + 1) * 512, 0.1f * (c + 1));
            sync.push(frame.data(), channels, 512, 512, 48000, at(t));
            sync.read(out.data(), 0, 512, 48000, at(t));
        }
    };
    pushFrames(2, 50);
    EXPECT_EQ(sync.sourceChannels(), 2);
    EXPECT_EQ(sync.read(out.data(), 0, 512, 48000, at(t)), 2);

    pushFrames(4, 1);
    EXPECT_EQ(sync.sourceChannels(), 4);
    EXPECT_EQ(sync.read(out.data(), 0, 512, 48000, at(t)), 4);
    pushFrames(4, 10);
    ASSERT_EQ(sync.read(out.data(), 0, 512, 48000, at(t)), 4);
    EXPECT_NEAR(out[3 * 512 + 100], 0.4f, 1e-3) << "the new fourth channel carries its audio";

    // Asked counts are honoured either way: fewer are cut, more are silent.
    ASSERT_EQ(sync.read(out.data(), 6, 512, 48000, at(t)), 6);
    EXPECT_NEAR(out[3 * 512 + 100], 0.4f, 1e-3);
    EXPECT_TRUE(std::all_of(out.begin() + 4 * 512, out.end(), [](float v) { return v == 0.0f; }));
    EXPECT_EQ(sync.read(out.data(), 2, 512, 48000, at(t)), 2);
}

TEST(AudioFrameSync, ResetStartsAgainAsNew)
{
    AudioFrameSync sync;
    std::vector<float> frame(2 * 512, 0.25f);
    std::vector<float> out(2 * 512);
    double t = 0.0;
    for (int f = 0; f < 20; ++f, t += 512 / 48000.0) {
        sync.push(frame.data(), 2, 512, 512, 48000, at(t));
        sync.read(out.data(), 2, 512, 48000, at(t));
    }
    EXPECT_NEAR(out[200], 0.25f, 1e-3);

    sync.reset();
    EXPECT_EQ(sync.sourceChannels(), 0);
    EXPECT_EQ(sync.read(out.data(), 0, 512, 48000, at(t)), 0);
    ASSERT_EQ(sync.read(out.data(), 2, 512, 48000, at(t)), 2);
    EXPECT_EQ(out[200], 0.0f) << "nothing of the old stream comes out";

    frame.assign(frame.size(), -0.5f);
    for (int f = 0; f < 20; ++f, t += 512 / 48000.0) {
        sync.push(frame.data(), 2, 512, 512, 48000, at(t));
        sync.read(out.data(), 2, 512, 48000, at(t));
    }
    EXPECT_EQ(sync.sourceChannels(), 2);
    EXPECT_NEAR(out[200], -0.5f, 1e-3);
}

TEST(AudioFrameSync, InvalidFramesAreIgnored)
{
    // Each bad frame claims more than the tiny buffer holds: taking it would read past the end.
    std::vector<float> tiny(16, 0.5f);
    struct Bad {
        const char* what;
        const float* data;
        int channels, samples, stride, rate;
    };
    const Bad cases[] = {
        {"null data", nullptr, 2, 8, 8, 48000},
        {"no channels", tiny.data(), 0, 8, 8, 48000},
        {"negative channels", tiny.data(), -2, 8, 8, 48000},
        {"absurd channels", tiny.data(), 1 << 20, 8, 8, 48000},
        {"no samples", tiny.data(), 2, 0, 8, 48000},
        {"negative samples", tiny.data(), 2, -8, 8, 48000},
        {"huge frame", tiny.data(), 2, 1 << 24, 1 << 24, 48000},
        {"longer than the buffer", tiny.data(), 1, 96001, 96001, 48000},
        {"stride below samples", tiny.data(), 2, 8, 4, 48000},
        {"zero rate", tiny.data(), 2, 8, 8, 0},
        {"negative rate", tiny.data(), 2, 8, 8, -48000},
        {"absurd rate", tiny.data(), 2, 8, 8, 1000000000},
    };
    for (const Bad& b : cases) {
        SCOPED_TRACE(b.what);
        AudioFrameSync sync;
        sync.push(b.data, b.channels, b.samples, b.stride, b.rate, at(0.0));
        EXPECT_EQ(sync.sourceChannels(), 0);
        std::vector<float> out(256, 7.0f);
        EXPECT_EQ(sync.read(out.data(), 0, 128, 48000, at(0.01)), 0);
    }
}

TEST(AudioFrameSync, InvalidReadsWriteNothing)
{
    AudioFrameSync sync;
    std::vector<float> frame(2 * 512, 0.25f);
    for (int f = 0; f < 10; ++f)
        sync.push(frame.data(), 2, 512, 512, 48000, at(f * 512 / 48000.0));
    std::vector<float> out(16, 7.0f);
    EXPECT_EQ(sync.read(nullptr, 2, 512, 48000, at(0.1)), 0);
    EXPECT_EQ(sync.read(out.data(), 2, 0, 48000, at(0.1)), 0);
    EXPECT_EQ(sync.read(out.data(), 2, -4, 48000, at(0.1)), 0);
    EXPECT_EQ(sync.read(out.data(), -1, 8, 48000, at(0.1)), 0);
    EXPECT_EQ(sync.read(out.data(), 1 << 20, 8, 48000, at(0.1)), 0);
    EXPECT_EQ(sync.read(out.data(), 2, 1 << 24, 48000, at(0.1)), 0);
    EXPECT_TRUE(std::all_of(out.begin(), out.end(), [](float v) { return v == 7.0f; }));

    // A well-formed request at a rate it cannot convert to gets silence.
    for (int rate : {0, -1, 999, 1000000000}) {
        SCOPED_TRACE(rate);
        EXPECT_EQ(sync.read(out.data(), 2, 8, rate, at(0.1)), 2);
        EXPECT_TRUE(std::all_of(out.begin(), out.end(), [](float v) { return v == 0.0f; }));
        out.assign(out.size(), 7.0f);
    }
}

TEST(AudioFrameSync, UnconvertibleRatioIsSilentAndRecovers)
{
    // 768 kHz down to 8 kHz is beyond the resampler; the pair stays silent, a sane one plays.
    AudioFrameSync sync;
    std::vector<float> frame(4096, 0.25f);
    std::vector<float> out(2 * 512, 7.0f);
    for (int f = 0; f < 20; ++f) {
        sync.push(frame.data(), 1, 4096, 4096, 768000, at(f * 4096 / 768000.0));
        ASSERT_EQ(sync.read(out.data(), 1, 64, 8000, at(f * 4096 / 768000.0)), 1);
        EXPECT_EQ(out[10], 0.0f);
    }
    double t = 1.0;
    for (int f = 0; f < 20; ++f, t += 512 / 48000.0) {
        sync.push(frame.data(), 1, 512, 512, 48000, at(t));
        sync.read(out.data(), 1, 512, 48000, at(t));
    }
    EXPECT_NEAR(out[200], 0.25f, 1e-3);
}

TEST(AudioFrameSync, NonFiniteSamplesBecomeSilence)
{
    AudioFrameSync sync;
    std::vector<float> frame(512, std::numeric_limits<float>::quiet_NaN());
    std::fill(frame.begin(), frame.begin() + 128, std::numeric_limits<float>::infinity());
    std::vector<float> out(512);
    bool allFinite = true;
    for (int f = 0; f < 20; ++f) {
        const double t = f * 512 / 48000.0;
        sync.push(frame.data(), 1, 512, 512, 48000, at(t));
        ASSERT_EQ(sync.read(out.data(), 1, 512, 48000, at(t)), 1);
        allFinite = allFinite && std::all_of(out.begin(), out.end(), [](float v) {
                        return std::isfinite(v);
                    });
    }
    EXPECT_TRUE(allFinite);
}

TEST(AudioFrameSync, ConcurrentPushAndRead)
{
    // Real threads, virtual clocks: the point is the locking (run under ThreadSanitizer), so the
    // two threads' times need not agree.
    AudioFrameSync sync;
    std::atomic<bool> done{false};
    std::thread producer([&] {
        std::vector<float> frame(8 * 512, 0.1f);
        for (int f = 0; f < 2000; ++f) {
            const int channels = f < 1000 ? 2 : 8;
            sync.push(frame.data(), channels, 512, 512, 48000, at(f * 512 / 48000.0));
            if (f == 1500)
                sync.reset();
        }
        done.store(true, std::memory_order_release);
    });
    std::vector<float> out(8 * 512);
    int reads = 0;
    for (double t = 0.0; !done.load(std::memory_order_acquire) || reads < 100; t += 512 / 48000.0) {
        const int got = sync.read(out.data(), 8, 512, 48000, at(t));
        ASSERT_EQ(got, 8);
        sync.targetLatencySeconds();
        ++reads;
    }
    producer.join();
    EXPECT_EQ(sync.sourceChannels(), 8);
}
