// Resampling at ratios within a few percent of one: a source at the reader's rate, steered.
#pragma once

#include <vector>

namespace ndirt {

// A short windowed-sinc interpolator (kHalfLength taps a side, its coefficients interpolated
// between kPhases phases of one shared table) for a ratio near one, computed across the channels
// of a frame at once, four at a time: about half of the general resampler's cost at two to eight
// channels. It has the interface of zita's VResampler as AudioFrameSync uses it (the counts and
// pointers it advances, null input for zeros, inpsize and inpdist), so the one steering loop
// drives either.
// Threads: one user at a time (the synchroniser's reader).
class NearUnityResampler {
public:
    static constexpr int kHalfLength = 8;
    static constexpr int kPhases = 256;
    static constexpr double kMaxDeviation = 0.05;  // ratios outside 1 +- this are refused

    // Channels from 1; any earlier state goes. 0 when ready.
    int setup(unsigned channels);
    // Back to empty, as after setup.
    void reset();
    // Output samples per input sample, near one.
    void set_rratio(double ratio);
    // The input window: the samples an output is made from.
    int inpsize() const { return 2 * kHalfLength; }
    // How far, in input samples, the end of what it holds lies beyond the next output's point.
    double inpdist() const;
    // Takes input while it needs some for the next output and makes outputs while it can,
    // counting both down; null input reads as zeros, null output is counted but not written.
    void process();

    unsigned inp_count = 0;
    const float* inp_data = nullptr;
    unsigned out_count = 0;
    float* out_data = nullptr;

private:
    static constexpr int kRoom = 1024;  // input frames kept before the window is moved back

    unsigned channels_ = 0;
    std::vector<float> buffer_;  // interleaved, frames [start_, end_) held
    int start_ = 0;              // the window's first frame
    int end_ = 0;
    double fraction_ = 0.0;      // the next output's point: start_ + kHalfLength - 1 + fraction_
    double step_ = 1.0;          // input frames per output
    std::vector<float> sums_;    // one output frame being summed
};

}  // namespace ndirt
