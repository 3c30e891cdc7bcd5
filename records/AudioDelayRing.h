// The audio slots of a sender's delay line: built whole off the clock thread, then swapped in.
#pragma once

#include "NdiLib.h"

#include <cstddef>
#include <vector>

// Threads: see THREADS.md (DelayChanged). Its slots are made and freed off the clock thread;
// in a sender's record the clock thread only moves it. Owns every slot's float array.
class AudioDelayRing {
public:
    AudioDelayRing() = default;
    // floor(sampleRate x seconds / samplesPerBlock) slots of silence in the given format; none
    // for a delay of 0 or less, or while the format is unknown. Allocates.
    AudioDelayRing(double seconds, int sampleRate, int samplesPerBlock, int numChannels);
    ~AudioDelayRing();
    AudioDelayRing(AudioDelayRing&& other) noexcept;
    AudioDelayRing& operator=(AudioDelayRing&& other) noexcept;
    AudioDelayRing(const AudioDelayRing&) = delete;
    AudioDelayRing& operator=(const AudioDelayRing&) = delete;

    size_t size() const { return slots_.size(); }
    size_t index() const { return index_; }
    // Whether a frame of this format can go through the ring (an empty ring takes none).
    bool fits(const NDIlib_audio_frame_v2_t& frame) const;
    // Clock thread. Exchanges the frame with the next slot: the frame just filled goes in and the
    // one filled size() blocks earlier comes out. No sample is copied, nothing is allocated.
    void pass(NDIlib_audio_frame_v2_t& frame);

private:
    void release();

    std::vector<NDIlib_audio_frame_v2_t> slots_;
    size_t index_ = 0;
    int sampleRate_ = 0;
    int samplesPerBlock_ = 0;
    int numChannels_ = 0;
};
