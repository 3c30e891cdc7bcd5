// Audio frame synchroniser: FIFO, control loop and adaptive resampling.
#include "runtime/AudioFrameSync.h"

#include "runtime/LatencyTrace.h"

#include <zita-resampler/vresampler.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <utility>

namespace ndirt {

namespace {

constexpr unsigned kHalfFilterLength = 16;   // VResampler's hlen: ~-100 dB images, cheap enough
constexpr double kBandwidth = 0.4;           // rad/s, slow enough to ignore arrival jitter
constexpr double kErrorSmoothingSeconds = 0.2;
constexpr double kMaxCorrection = 0.01;      // +-1 % covers any real clock and 94-vs-93.75 pacing
constexpr double kOverrunSeconds = 0.3;
// Reads that resume after a gap of more than this many of their own blocks (the clock moved to
// another device, or overran) may find what piled up meanwhile. A reader that was only held up
// catches up within a read or two and takes it back itself; one whose clock went on without it
// leaves it there for good. So the ratio is held for a few reads, and what is still above the
// target then is cut at once.
constexpr double kReadGapBlocks = 2.0;
constexpr int kGapSettleReads = 4;
constexpr double kGapExcessSeconds = 0.005;
constexpr double kLateSeconds = 0.010;       // past the frame's own duration: the source is late
// The margin is at least the set one, and more where the link has shown more jitter: the
// deepest recent dip of the level below its smoothed value, with a quarter on top. A dip fades
// with this time constant (about 30 s to half), so a jittery link keeps its margin while it
// stays jittery and a clean one soon gets its latency back. A source so late that the loop
// holds (a stall, not jitter) teaches nothing.
constexpr double kDipCover = 1.25;
constexpr double kDipSlackSeconds = 0.00025;
constexpr double kDipMemorySeconds = 45.0;
constexpr double kMaxDipSeconds = 0.020;
constexpr double kMaxBufferSeconds = 2.0;
constexpr int64_t kMaxBufferFloats = int64_t(1) << 25;
constexpr int kSubBlock = 512;               // bounds the scratch buffers whatever the block

double seconds(AudioFrameSync::Clock::duration d)
{
    return std::chrono::duration<double>(d).count();
}

bool rateValid(int rate)
{
    return rate >= AudioFrameSync::kMinSampleRate && rate <= AudioFrameSync::kMaxSampleRate;
}

// VELTRANE_FRAMESYNC_TARGET="BLOCKS,MARGIN_MS" sets the target of the process's synchronisers
// from the start (to weigh latency against glitches in the whole application); anything else
// leaves the default.
std::pair<double, double> targetFromEnvironment()
{
    std::pair<double, double> target {AudioFrameSync::kTargetBlocks,
                                      AudioFrameSync::kTargetMarginSeconds};
    const char* text = std::getenv("VELTRANE_FRAMESYNC_TARGET");
    if (!text)
        return target;
    char* end = nullptr;
    const double blocks = std::strtod(text, &end);
    if (end == text || *end != ',')
        return target;
    const char* marginText = end + 1;
    const double marginMs = std::strtod(marginText, &end);
    if (end == marginText || *end != '\0' || !(blocks >= 0.0 && blocks <= 16.0) ||
        !(marginMs >= 0.0 && marginMs <= 1000.0))
        return target;
    return {blocks, marginMs / 1000.0};
}

const std::pair<double, double> initialTarget = targetFromEnvironment();
// The target, in reader blocks and seconds of margin; setTarget may change them.
std::atomic<double> targetBlocks {initialTarget.first};
std::atomic<double> targetMarginSeconds {initialTarget.second};

}  // namespace

AudioFrameSync::AudioFrameSync() : resampler_(std::make_unique<VResampler>()) {}

// Runs f on the resampler in use: the near-unity one for a source at the reader's rate.
template <typename F>
decltype(auto) AudioFrameSync::withResampler(F&& f)
{
    if (nearPath_)
        return f(nearUnity_);
    return f(*resampler_);
}

AudioFrameSync::~AudioFrameSync() = default;

void AudioFrameSync::push(const float* planar, int channels, int samples, int strideFloats,
                          int sampleRate, Clock::time_point arrival)
{
    if (!planar || channels < 1 || channels > kMaxChannels || samples < 1 ||
        samples > kMaxSamples || strideFloats < samples || !rateValid(sampleRate))
        return;
    const int64_t maxFrames = std::min<int64_t>(int64_t(kMaxBufferSeconds * sampleRate),
                                                kMaxBufferFloats / channels);
    if (samples > maxFrames)
        return;  // longer than anything this buffer can hold while staying low-latency
    LatencyTrace::note(LatencyTrace::kArrival, this, planar, samples, sampleRate, arrival);

    std::lock_guard<PiMutex> lock(mutex_);
    if (channels != channels_ || sampleRate != rate_) {
        // A new format is a new stream: what is buffered cannot be continued.
        channels_ = channels;
        rate_ = sampleRate;
        head_ = tail_ = 0;
        capacityFrames_ = std::min<int64_t>(
            maxFrames, std::max<int64_t>(4 * int64_t(samples), sampleRate / 4));
        fifo_.assign(size_t(capacityFrames_) * size_t(channels), 0.0f);
        ++generation_;
        sourceChannels_.store(channels, std::memory_order_release);
    }
    const size_t ch = size_t(channels);
    if (head_ == tail_)
        head_ = tail_ = 0;
    if (tail_ + samples > capacityFrames_) {
        if (head_ > 0) {
            std::memmove(fifo_.data(), fifo_.data() + size_t(head_) * ch,
                         size_t(tail_ - head_) * ch * sizeof(float));
            tail_ -= head_;
            head_ = 0;
        }
        if (tail_ + samples > capacityFrames_ && capacityFrames_ < maxFrames) {
            capacityFrames_ =
                std::min(maxFrames, std::max(2 * capacityFrames_, tail_ + int64_t(samples)));
            fifo_.resize(size_t(capacityFrames_) * ch);
        }
        if (tail_ + samples > capacityFrames_) {
            // Nobody is reading: the oldest audio goes.
            const int64_t excess = tail_ + samples - capacityFrames_;
            std::memmove(fifo_.data(), fifo_.data() + size_t(excess) * ch,
                         size_t(tail_ - excess) * ch * sizeof(float));
            tail_ -= excess;
            headSerial_ += excess;
        }
    }
    float* dst = fifo_.data() + size_t(tail_) * ch;
    for (size_t c = 0; c < ch; ++c) {
        const float* src = planar + c * size_t(strideFloats);
        float* d = dst + c;
        for (int i = 0; i < samples; ++i) {
            const float v = src[i];
            d[size_t(i) * ch] = std::isfinite(v) ? v : 0.0f;
        }
    }
    tail_ += samples;
    lastChunk_ = samples;
    lastArrival_ = arrival;
}

int AudioFrameSync::read(float* out, int channels, int samples, int sampleRate,
                         Clock::time_point now)
{
    if (!out || samples < 1 || samples > kMaxSamples || channels < 0 || channels > kMaxChannels)
        return 0;
    std::lock_guard<std::mutex> readerLock(readMutex_);
    const bool rateOk = rateValid(sampleRate);
    if (rateOk) {
        lastBlock_ = samples;
        lastReadRate_ = sampleRate;
    }

    int sourceCh = 0;
    bool active = false;
    int64_t stagedFrom = 0;
    int64_t staged = 0;
    auto stageLocked = [&](int outputs) {
        // Copy out a little more than the sub-block can consume; what it does not use stays.
        const double perOutput = double(rsInRate_) / double(rsOutRate_) / ratioCorrection_;
        const int64_t want = int64_t(std::ceil(outputs * perOutput)) +
                             int64_t(withResampler([](auto& r) { return r.inpsize(); })) + 4;
        staged = std::min(want, tail_ - head_);
        stagedFrom = headSerial_;
        const size_t floats = size_t(staged) * size_t(sourceCh);
        if (staged_.size() < floats)
            staged_.resize(floats);
        std::memcpy(staged_.data(), fifo_.data() + size_t(head_) * size_t(sourceCh),
                    floats * sizeof(float));
    };
    {
        std::lock_guard<PiMutex> lock(mutex_);
        if (generation_ != seenGeneration_) {
            seenGeneration_ = generation_;
            running_ = false;
            integral_ = 0.0;
            smoothedError_ = 0.0;
            ratioCorrection_ = 1.0;
        }
        sourceCh = channels_;
        if (sourceCh > 0 && rateOk) {
            active = controlLocked(samples, sampleRate, now);
            if (active)
                stageLocked(std::min(kSubBlock, samples));
        }
    }
    const int outCh = channels > 0 ? channels : sourceCh;
    if (outCh == 0)
        return 0;

    const int copyCh = std::min(outCh, sourceCh);
    int done = 0;
    if (active) {
        const size_t needOut = size_t(kSubBlock) * size_t(sourceCh);
        if (interleaved_.size() < needOut)
            interleaved_.resize(needOut);
    }
    while (active && done < samples) {
        const int n = std::min(kSubBlock, samples - done);
        if (done > 0) {
            std::lock_guard<PiMutex> lock(mutex_);
            if (generation_ != seenGeneration_)
                break;  // reset or new format meanwhile: the rest is silence
            stageLocked(n);
        }
        unsigned inputLeft = 0;
        unsigned outputLeft = 0;
        withResampler([&](auto& r) {
            r.inp_count = unsigned(staged);
            r.inp_data = staged_.data();
            r.out_count = unsigned(n);
            r.out_data = interleaved_.data();
            r.process();
            inputLeft = r.inp_count;
            outputLeft = r.out_count;
        });
        const int64_t consumed = staged - int64_t(inputLeft);
        const int made = n - int(outputLeft);
        {
            std::lock_guard<PiMutex> lock(mutex_);
            const int64_t end = stagedFrom + consumed;
            if (generation_ == seenGeneration_ && end > headSerial_)
                dropLocked(end - headSerial_);
        }
        for (int c = 0; c < copyCh; ++c) {
            float* dst = out + size_t(c) * size_t(samples) + size_t(done);
            const float* src = interleaved_.data() + c;
            for (int i = 0; i < made; ++i)
                dst[i] = src[size_t(i) * size_t(sourceCh)];
        }
        done += made;
        if (made < n) {
            running_ = false;  // underrun: silence for the rest, then prime again
            break;
        }
    }
    for (int c = 0; c < outCh; ++c) {
        const int from = c < copyCh ? done : 0;
        std::fill(out + size_t(c) * size_t(samples) + size_t(from),
                  out + size_t(c + 1) * size_t(samples), 0.0f);
    }
    LatencyTrace::note(LatencyTrace::kRead, this, out, samples, sampleRate, now);
    return outCh;
}

bool AudioFrameSync::controlLocked(int samples, int sampleRate, Clock::time_point now)
{
    if (!prepareResampler(channels_, rate_, sampleRate))
        return false;
    const double fs = rate_;
    const double target = targetFill(samples, rate_, sampleRate);
    const double fill = double(tail_ - head_);
    const double chunk = double(lastChunk_);
    const double sinceArrival = std::max(0.0, seconds(now - lastArrival_));
    const bool late = sinceArrival > chunk / fs + kLateSeconds;
    // The fill just before the next frame lands, were frames on time.
    double level = fill - chunk + std::min(chunk, fs * sinceArrival);
    const double blockSeconds = double(samples) / double(sampleRate);
    dipPeakSeconds_ *= std::exp(-blockSeconds / kDipMemorySeconds);

    if (!running_) {
        if (level < target)
            return false;
        // Start exactly at the target so the loop begins without an error to work off.
        const int64_t excess = int64_t(level - target);
        dropLocked(excess);
        level -= double(excess);
        withResampler([](auto& r) {
            r.reset();
            // Half a filter of zeros ahead, so the first real sample is the first one out.
            r.inp_count = unsigned(r.inpsize() / 2 - 1);
            r.inp_data = nullptr;
            r.out_count = 1u << 30;
            r.out_data = nullptr;
            r.process();
        });
        smoothedError_ = 0.0;
        smoothedLevel_ = level;
        running_ = true;
        lastRead_ = now;
    }

    if (seconds(now - lastRead_) > kReadGapBlocks * blockSeconds)
        gapReads_ = kGapSettleReads;
    lastRead_ = now;
    double error = level + withResampler([](auto& r) { return r.inpdist(); }) - target;
    const bool settling = gapReads_ > 0 && --gapReads_ > 0;
    const bool settled = !settling && gapReads_ == 0 && lastGapRead_;
    lastGapRead_ = settling;
    if (!late && !settling && gapReads_ == 0)
        dipPeakSeconds_ = std::max(dipPeakSeconds_, std::min(kMaxDipSeconds, (smoothedLevel_ - level) / fs));
    smoothedLevel_ += (level - smoothedLevel_) * blockSeconds / (kErrorSmoothingSeconds + blockSeconds);
    if (settling && error <= kOverrunSeconds * fs)
        return true;  // settling after a gap: the ratio as it was
    if (error > kOverrunSeconds * fs || (settled && error > kGapExcessSeconds * fs)) {
        // The reader stalled: drop the backlog once rather than work it off at +1 % of pitch
        // for seconds. The resampler's window makes the cut a band-limited step.
        const int64_t excess = int64_t(error);
        dropLocked(excess);
        error -= double(excess);
        smoothedError_ = error;
        smoothedLevel_ = level - double(excess);
    }

    smoothedError_ +=
        (error - smoothedError_) * blockSeconds / (kErrorSmoothingSeconds + blockSeconds);
    // Critically damped: fill'' + 2w fill' + w^2 fill = 0 with fill' = -fs * correction.
    const double kp = 2.0 * kBandwidth / fs;
    const double ki = kBandwidth * kBandwidth / fs;
    if (!late)
        integral_ = std::clamp(integral_ + ki * smoothedError_ * blockSeconds, -kMaxCorrection,
                               kMaxCorrection);
    const double correction =
        std::clamp(kp * smoothedError_ + integral_, -kMaxCorrection, kMaxCorrection);
    // A positive correction consumes input faster: fewer outputs per input.
    ratioCorrection_ = 1.0 / (1.0 + correction);
    withResampler([this](auto& r) { r.set_rratio(ratioCorrection_); });
    return true;
}

bool AudioFrameSync::prepareResampler(int channels, int inRate, int outRate)
{
    if (channels == rsChannels_ && inRate == rsInRate_ && outRate == rsOutRate_)
        return resamplerOk_;
    rsChannels_ = channels;
    rsInRate_ = inRate;
    rsOutRate_ = outRate;
    running_ = false;
    // Fails for ratios beyond what VResampler supports (below 1/16): that pair stays silent.
    nearPath_ = inRate == outRate;
    resamplerOk_ = (nearPath_ ? nearUnity_.setup(unsigned(channels))
                              : resampler_->setup(double(outRate) / double(inRate),
                                                  unsigned(channels), kHalfFilterLength)) == 0;
    return resamplerOk_;
}

void AudioFrameSync::dropLocked(int64_t frames)
{
    const int64_t n = std::clamp<int64_t>(frames, 0, tail_ - head_);
    head_ += n;
    headSerial_ += n;
}

double AudioFrameSync::targetFill(int samples, int inRate, int outRate) const
{
    const double blockIn = double(samples) * double(inRate) / double(outRate);
    // What the resampler holds ahead of its output: half its input window.
    const bool ready = resamplerOk_ && inRate == rsInRate_ && outRate == rsOutRate_;
    const double held =
        ready ? (nearPath_ ? nearUnity_.inpsize() : resampler_->inpsize()) / 2.0
        : inRate == outRate ? NearUnityResampler::kHalfLength
                            : kHalfFilterLength * std::max(1.0, double(inRate) / outRate);
    const double margin = std::max(targetMarginSeconds.load(std::memory_order_relaxed),
                                   kDipCover * dipPeakSeconds_ + kDipSlackSeconds);
    return targetBlocks.load(std::memory_order_relaxed) * blockIn + margin * inRate + held;
}

void AudioFrameSync::setTarget(double blocks, double marginSeconds)
{
    targetBlocks.store(blocks, std::memory_order_relaxed);
    targetMarginSeconds.store(marginSeconds, std::memory_order_relaxed);
}

int AudioFrameSync::sourceChannels() const
{
    return sourceChannels_.load(std::memory_order_acquire);
}

void AudioFrameSync::reset()
{
    std::lock_guard<PiMutex> lock(mutex_);
    head_ = tail_ = 0;
    channels_ = 0;
    rate_ = 0;
    lastChunk_ = 0;
    ++generation_;
    sourceChannels_.store(0, std::memory_order_release);
}

double AudioFrameSync::targetLatencySeconds() const
{
    std::lock_guard<std::mutex> readerLock(readMutex_);
    const int inRate = rsInRate_ > 0 ? rsInRate_ : lastReadRate_;
    return targetFill(lastBlock_, inRate, lastReadRate_) / inRate;
}

}  // namespace ndirt
