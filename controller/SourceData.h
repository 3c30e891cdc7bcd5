// A source as it travels in a SOURCE_ADDED message.
#pragma once

#include "records/FramesContainer.h"
#include "records/NDIRecvData.h"
#include "records/RoutingTables.h"
#include "records/TaskThread.h"
#include "controller/SourceTrackingInfo.h"

#include <memory>

struct SourceData {
    bool reuse = false;  // re-activate the source's existing slot
    NDIRecvData slotTemplate;
    std::unique_ptr<FramesContainer> framesContainer;  // an AVFramesContainer
    // The thread of a new receive-task slot, made by the producer when this source makes the
    // slots one more; the clock thread only moves it in.
    std::unique_ptr<TaskThread> receiveTask;
    // The table entries of a new source, made when it is queued (CommandQueue), linked in by the
    // clock thread without allocating.
    bool nodesMade = false;
    SourceFrames::node_type framesNode;
    SourceTracking::node_type trackingNode;
};
