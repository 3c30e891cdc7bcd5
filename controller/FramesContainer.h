// Holder of the last captured audio block of one source.
#pragma once

#include "NdiLib.h"

#include <atomic>

// Threads: audioFrame belongs to the source's receive task and, once the tasks have been waited
// for, to the clock thread; frameSync is read by the video pass while receive tasks set it.
class FramesContainer {
public:
    FramesContainer();
    virtual ~FramesContainer();  // releases a held audio frame to frameSync
    FramesContainer(const FramesContainer&) = delete;
    FramesContainer& operator=(const FramesContainer&) = delete;

    // Releases held frames to frameSync and empties them.
    virtual void freeBuffer();

    bool active = true;
    NDIlib_audio_frame_v2_t audioFrame;  // empty when p_data is null
    std::atomic<NDIlib_framesync_instance_t> frameSync {nullptr};  // not owned

protected:
    void freeAudio();
};

// The library's empty audio frame with 0 channels: what a container holds between captures.
NDIlib_audio_frame_v2_t emptyAudioFrame();
