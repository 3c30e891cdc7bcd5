// A source as it travels in a SOURCE_ADDED message.
#pragma once

#include "controller/FramesContainer.h"
#include "controller/NDIRecvData.h"

#include <memory>

struct SourceData {
    bool reuse = false;  // re-activate the source's existing slot
    NDIRecvData slotTemplate;
    std::unique_ptr<FramesContainer> framesContainer;  // an AVFramesContainer
    bool initialFrameReady = false;
};
