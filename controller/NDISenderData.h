// The NDI sender, audio frame and delay line of one sender.
#pragma once

#include "NdiLib.h"
#include "transport/DelayBuffer.h"

#include <string>

// Owns its audio buffer; never destroys its send instance (the controller does, alone, on its
// housekeeping thread). Threads: filled and sent by the clock thread; its delay line as
// DelayBuffer says; destroyed off the clock thread.
struct NDISenderData {
    NDISenderData();
    ~NDISenderData();  // frees the audio buffer
    NDISenderData(const NDISenderData&) = delete;
    NDISenderData& operator=(const NDISenderData&) = delete;

    NDIlib_send_instance_t sendInstance = nullptr;
    NDIlib_send_create_t sendSettings;
    NDIlib_audio_frame_v2_t audioFrame;  // its data: channels x samples floats, planar, owned
    NDIlib_video_frame_v2_t videoFrame;  // only its time code: the last picture sent
    DelayBuffer delayBuffer;
    NDIlib_framesync_instance_t delayedVideoFrameSync = nullptr;
    std::string nameCopy;
};
