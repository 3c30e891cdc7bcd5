// Audio frame synchroniser: frames arriving on the source's clock, read on the reader's clock.
#pragma once

#include "runtime/NearUnityResampler.h"
#include "runtime/PiMutex.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

class VResampler;

namespace ndirt {

// Sits between a source whose frames arrive on a receiver thread at the source's own rate and
// clock, and a reader that asks, on its own clock, for exactly N samples at rate R at once.
// The difference between the two paces is absorbed by adaptive resampling (VResampler), steered
// by a control loop on how much input is buffered.
//
// How it works:
// - push() interleaves each frame into one FIFO (compacted in place; it grows only when a frame
//   does not fit, and is allocated anew only when the format changes). Non-finite samples become
//   zero. Buffering is capped at 2 s of audio: past that the oldest samples go.
// - The fill the loop sees is smoothed for the chunkiness of arrivals: fill - last chunk +
//   rate * time since that chunk arrived (capped at the chunk), plus what the resampler holds.
//   At regular arrivals this is the fill just before the next frame lands, so it does not
//   sawtooth at the beat between frame and read periods.
// - Target: one reader block (in input samples) + a jitter margin + the resampler's half filter
//   length. At 512 samples per read at 48000 Hz and the 3 ms margin that is 13.8 ms
//   (targetLatencySeconds); it is also the average age of the audio handed out, counting each
//   sample from the moment the sample would play if its frame started playing on arrival. Every
//   read needs a whole block buffered, so the margin is all there is against a late frame or an
//   early read. It is 3 ms, or more where the link has shown more: 1.25 times the deepest recent
//   dip of the level below its smoothed value, plus 0.25 ms; a dip fades over about 30 s to half.
//   So a jittery link may break the tone at its first late frames, then keeps a margin that
//   covers them; a clean link keeps the low latency. In one-minute soaks of the whole
//   application (its page, sources coming and going) one block and 2 ms glitched in 1 of 4 and
//   one block and 3 ms in none (see bench/RESULTS.md). 3 ms also covers the loop's pull-in at
//   0.27 % off (a software sender at 93.75 blocks a second against 94), which 2 ms did not.
//   VELTRANE_FRAMESYNC_TARGET="BLOCKS,MARGIN_MS" sets another from the start (setTarget below).
// - A source at the reader's rate goes through NearUnityResampler (8 taps a side, flat to
//   15 kHz, summed across channels at once): at ratios within 1 % of one there are next to no
//   images to reject, and it costs about half of VResampler's 16 a side, which a converted rate
//   keeps.
// - A critically damped PI loop (0.4 rad/s, on the error smoothed over 0.2 s) sets the
//   resampling ratio within +-1 %. Its integral holds while the source is late (a late source is
//   not a slow one) and survives underruns, so a source that resumes starts at the right ratio.
// - Output starts once the fill reaches the target (any excess is dropped so it starts exactly
//   there). On underrun the missing part is silence and the fill is primed again. When the fill
//   is more than 0.3 s above the target, the excess is dropped at once. After a gap of over two
//   blocks in the reads (the clock moved to another device, or overran) the ratio is held for
//   four reads: a reader that was only held up catches up meanwhile, while one whose clock went
//   on without it still finds the pile, and what is then more than 5 ms above the target is
//   dropped at once, one band-limited step rather than seconds at up to 1 % of pitch.
// - A change of the source's channel count or rate starts over as new; so does a change of the
//   reader's rate. A change of the reader's block size only moves the target.
//
// Threads: push() from the receiver thread; read(), sourceChannels(), reset() and
// targetLatencySeconds() from any thread. One mutex guards the FIFO (held only to copy samples
// in or out); a second serialises readers, whose resampling runs outside the FIFO's lock so it
// does not hold up the producer. read() allocates only when the format or a larger block first
// appears.
class AudioFrameSync {
public:
    using Clock = std::chrono::steady_clock;

    AudioFrameSync();
    ~AudioFrameSync();
    AudioFrameSync(const AudioFrameSync&) = delete;
    AudioFrameSync& operator=(const AudioFrameSync&) = delete;

    // Receiver thread: one frame as received; planar float, channel c at planar + c * stride
    // floats. Invalid frames (sizes, rates, strides out of range) are ignored.
    void push(const float* planar, int channels, int samples, int strideFloats, int sampleRate,
              Clock::time_point arrival);

    // Any thread (the reader): fills out (planar, channel c at out + c * samples) with exactly
    // `samples` samples at `sampleRate`, never waits. channels 0 asks for the source's own count
    // (then out must hold sourceChannels() channels). Returns the channel count written: 0 and
    // nothing written before the first audio when 0 was asked, or for a request with a null
    // buffer or sizes out of range; zeros for a rate it cannot convert.
    int read(float* out, int channels, int samples, int sampleRate, Clock::time_point now);

    // Any thread: the channel count the source last delivered, 0 before the first audio.
    int sourceChannels() const;

    // Any thread: the connection was lost or re-established; drop what is buffered and start
    // again as new (sourceChannels() is 0 until audio comes again).
    void reset();

    // Any thread: the latency added at steady state, in seconds, for the last read's block size
    // and rates (512 samples at 48000 Hz before the first read).
    double targetLatencySeconds() const;

    // Any thread: the target of every synchroniser of the process from its next read, in reader
    // blocks and seconds of jitter margin (the resampler's half filter comes on top). For
    // benchmarks that weigh latency against glitches (the library exports it as
    // VLTRN_framesync_set_target); VELTRANE_FRAMESYNC_TARGET, else kTargetBlocks and
    // kTargetMarginSeconds, otherwise.
    static void setTarget(double blocks, double marginSeconds);
    static constexpr double kTargetBlocks = 1.0;
    static constexpr double kTargetMarginSeconds = 0.003;

    // Limits on what push and read accept.
    static constexpr int kMaxChannels = 1024;
    static constexpr int kMaxSamples = 1 << 20;
    static constexpr int kMinSampleRate = 1000;
    static constexpr int kMaxSampleRate = 768000;

private:
    // Reader-side helpers; readMutex_ is held, and mutex_ where the name says Locked.
    bool controlLocked(int samples, int sampleRate, Clock::time_point now);
    bool prepareResampler(int channels, int inRate, int outRate);
    void dropLocked(int64_t frames);
    double targetFill(int samples, int inRate, int outRate) const;
    template <typename F>
    decltype(auto) withResampler(F&& f);

    // ---- shared with the producer: guarded by mutex_, which readers on real-time threads take
    // from the receiver's thread ----
    mutable PiMutex mutex_;
    std::vector<float> fifo_;  // interleaved, frames [head_, tail_) are live
    int64_t head_ = 0;
    int64_t tail_ = 0;
    int64_t capacityFrames_ = 0;
    int64_t headSerial_ = 0;  // how many frames ever left the head, to match staged frames
    int channels_ = 0;        // 0 before the first audio
    int rate_ = 0;
    int64_t lastChunk_ = 0;
    Clock::time_point lastArrival_{};
    uint64_t generation_ = 0;  // bumped on reset and on a format change
    std::atomic<int> sourceChannels_{0};

    // ---- the reader's own: guarded by readMutex_ ----
    mutable std::mutex readMutex_;
    std::unique_ptr<VResampler> resampler_;  // a rate converted
    NearUnityResampler nearUnity_;           // a source at the reader's rate
    bool nearPath_ = false;
    bool resamplerOk_ = false;
    int rsChannels_ = 0;
    int rsInRate_ = 0;
    int rsOutRate_ = 0;
    uint64_t seenGeneration_ = 0;
    bool running_ = false;
    Clock::time_point lastRead_{};  // of the last read the loop ran for
    int gapReads_ = 0;              // reads left to settle after a gap in the reads
    bool lastGapRead_ = false;      // the last read was one of them
    double integral_ = 0.0;  // the loop's integral term, as a fraction of the nominal ratio
    double smoothedError_ = 0.0;
    double ratioCorrection_ = 1.0;
    // The jitter the margin covers: how far the level has lately dipped below its own smoothed
    // value at a read (late frames, early reads), in seconds; it fades over a minute or so.
    double smoothedLevel_ = 0.0;
    double dipPeakSeconds_ = 0.0;
    int lastBlock_ = 512;
    int lastReadRate_ = 48000;
    std::vector<float> staged_;       // input copied out of the FIFO for one sub-block
    std::vector<float> interleaved_;  // the resampler's output for one sub-block
};

}  // namespace ndirt
