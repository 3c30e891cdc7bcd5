// A source as it travels in a SOURCE_ADDED message.
#pragma once

#include "records/FramesContainer.h"
#include "records/NDIRecvData.h"
#include "records/TaskThread.h"

#include <memory>

struct SourceData {
    bool reuse = false;  // re-activate the source's existing slot
    NDIRecvData slotTemplate;
    std::unique_ptr<FramesContainer> framesContainer;  // an AVFramesContainer
    bool initialFrameReady = false;
    // The thread of a new receive-task slot, made by the producer when this source makes the
    // slots one more; the clock thread only moves it in.
    std::unique_ptr<TaskThread> receiveTask;
};
