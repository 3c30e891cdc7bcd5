// A source as it travels in a SourceAdded command.
#pragma once

#include "records/SourceSlot.h"
#include "records/SourceTable.h"
#include "records/TaskThread.h"

#include <memory>

struct SourceData {
    bool reuse = false;  // re-activate the source's existing slot
    // The slot of a new source with its container (an AVFramesContainer), swapped in by the
    // clock thread; a returning source keeps its own, and this one goes back with the command.
    SourceSlot slot;
    // The thread of a new receive-task slot, made by the producer when this source makes the
    // slots one more; the clock thread only moves it in.
    std::unique_ptr<TaskThread> receiveTask;
    // The index entry of a new source, made when it is queued (CommandQueue), linked in by the
    // clock thread without allocating.
    bool nodesMade = false;
    SourceTable::Index::node_type indexEntry;
};
