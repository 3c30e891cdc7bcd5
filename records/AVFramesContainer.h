// A source's last captured audio block and the picture its video pass holds.
#pragma once

#include "records/FramesContainer.h"

// Threads: see THREADS.md (containers). videoFrame is the video pass's; the clock thread frees
// it while no pass runs, or in the receive step once no sender takes the source's pictures.
class AVFramesContainer : public FramesContainer {
public:
    AVFramesContainer() = default;
    ~AVFramesContainer() override;  // releases videoFrame, then the audio frame
    void freeBuffer() override;     // video first, then audio

    NDIlib_video_frame_v2_t videoFrame;
};
