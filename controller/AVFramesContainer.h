// A source's last captured audio block and the picture its video pass holds.
#pragma once

#include "controller/FramesContainer.h"

// Threads: videoFrame belongs to the video pass, and to the clock thread while no pass runs.
class AVFramesContainer : public FramesContainer {
public:
    AVFramesContainer() = default;
    ~AVFramesContainer() override;  // releases videoFrame, then the audio frame
    void freeBuffer() override;     // video first, then audio

    NDIlib_video_frame_v2_t videoFrame;
};
