// The audio slots of a sender's delay line: built whole off the clock thread, then swapped in.
#include "records/AudioDelayRing.h"

#include <algorithm>
#include <cmath>
#include <utility>

// Builds the slots that pass() later exchanges with a sender's frames, one per block, so the delay
// is a whole number of blocks. Half a second at 48000 Hz in blocks of 1024 samples is 24000 / 1024
// = 23.4, hence 23 slots.
AudioDelayRing::AudioDelayRing(double seconds, int sampleRate, int samplesPerBlock, int numChannels)
    : sampleRate_(sampleRate), samplesPerBlock_(samplesPerBlock), numChannels_(numChannels)
{
    // Negated so that a NaN delay also leaves the ring empty.
    if (!(seconds > 0.0) || sampleRate <= 0 || samplesPerBlock <= 0 || numChannels < 0)
        return;
    const size_t length = size_t(std::floor(double(sampleRate) * seconds / double(samplesPerBlock)));
    const size_t samples = size_t(numChannels) * size_t(samplesPerBlock);
    slots_.reserve(length);
    // A new ring is silence from end to end: the first blocks after a change are never audio
    // that some earlier ring held.
    while (slots_.size() < length) {
        NDIlib_audio_frame_v2_t slot;
        slot.sample_rate = sampleRate;
        slot.no_channels = numChannels;
        slot.no_samples = samplesPerBlock;
        // Bytes from one channel to the next, packed end to end: 1024 samples make 4096.
        slot.channel_stride_in_bytes = 4 * samplesPerBlock;
        slot.timecode = NDIlib_send_timecode_synthesize;
        slot.p_metadata = nullptr;
        slot.timestamp = 0;
        slot.p_data = new float[samples]();
        slots_.push_back(slot);
    }
}

AudioDelayRing::~AudioDelayRing()
{
    release();
}

AudioDelayRing::AudioDelayRing(AudioDelayRing&& other) noexcept
{
    *this = std::move(other);
}

AudioDelayRing& AudioDelayRing::operator=(AudioDelayRing&& other) noexcept
{
    if (this == &other)
        return *this;
    // The slots are plain structs, so moving the vector over them would leak their arrays.
    release();
    slots_ = std::move(other.slots_);
    // Left empty, the other ring cannot free the arrays that moved here.
    other.slots_.clear();
    index_ = std::exchange(other.index_, 0);
    sampleRate_ = other.sampleRate_;
    samplesPerBlock_ = other.samplesPerBlock_;
    numChannels_ = other.numChannels_;
    return *this;
}

void AudioDelayRing::release()
{
    for (NDIlib_audio_frame_v2_t& slot : slots_)
        delete[] slot.p_data;
    slots_.clear();
    index_ = 0;
}

bool AudioDelayRing::fits(const NDIlib_audio_frame_v2_t& frame) const
{
    return !slots_.empty() && frame.p_data != nullptr && frame.sample_rate == sampleRate_ &&
           frame.no_samples == samplesPerBlock_ && frame.no_channels == numChannels_;
}

void AudioDelayRing::pass(NDIlib_audio_frame_v2_t& frame)
{
    // Ownership of the arrays changes hands too: release() will delete[] the one that came in, so
    // it must come from new float[].
    std::swap(frame, slots_[index_]);
    // An empty ring would divide by zero here, so fits() must have accepted the frame. With 3
    // slots, a block put in comes out on the third pass after it.
    index_ = (index_ + 1) % slots_.size();
}
