// The NDI sender, audio frame and delay line of one sender.
#pragma once

#include "NdiLib.h"
#include "transport/DelayBuffer.h"

#include <future>
#include <string>

// Owns its audio buffer; never destroys its send instance (the controller does, alone).
// Threads: filled and sent by the clock thread; setThreadSafeDelay from the GUI thread.
struct NDISenderData {
    NDISenderData();
    ~NDISenderData();  // after a running delay change has finished, frees the audio buffer
    NDISenderData(const NDISenderData&) = delete;
    NDISenderData& operator=(const NDISenderData&) = delete;

    // Applies a delay on a task of its own; waits for the previous change of this sender first.
    void setThreadSafeDelay(int delayMs);

    NDIlib_send_instance_t sendInstance = nullptr;
    NDIlib_send_create_t sendSettings;
    NDIlib_audio_frame_v2_t audioFrame;  // its data: channels x samples floats, planar, owned
    NDIlib_video_frame_v2_t videoFrame;  // only its time code is read, by the video pass
    DelayBuffer delayBuffer;
    NDIlib_framesync_instance_t delayedVideoFrameSync = nullptr;
    std::future<void> delayTask;
    std::string nameCopy;
};

// The delay change itself: clear `ready`, set the delay, rebuild, under the ring's lock.
void applyDelay(DelayBuffer& delayBuffer, int delayMs);
