// What the clock thread no longer uses, on its way to the housekeeping thread to be destroyed.
#pragma once

#include "NdiLib.h"
#include "records/FramesContainer.h"
#include "records/NDISenderData.h"
#include "records/RoutingTables.h"
#include "records/SourceTable.h"
#include "records/TaskThread.h"
#include "records/AudioDelayRing.h"

#include <cstddef>
#include <memory>
#include <string>
#include <utility>
#include <vector>

// Destroying any of these can wait (an NDI sender's thread, a task's thread) or free megabytes,
// so the clock thread only moves them in here. Threads: see THREADS.md (hand-over).
class RetiredObjects {
public:
    // Room for a few rebuilds' worth, so that handing objects over seldom allocates.
    void reserve(size_t count);
    bool empty() const;
    // Whether every list can take `count` more without growing (the clock thread applies a
    // command only then).
    bool roomFor(size_t count) const;
    // Whether takeFrom(other) would move everything without growing a list.
    bool canTake(const RetiredObjects& other) const;
    // Off the clock thread: room for `count` more in every list.
    void makeRoom(size_t count);
    // Moves everything of `other` in, leaving it empty with its room kept.
    void takeFrom(RetiredObjects& other);
    // Housekeeping thread (or the stop): every sender's NDI sender, then the records; the frames
    // containers and index entries of sources given back; every synchroniser, then its receiver; the rings and the
    // task threads.
    void destroyAll();

    std::vector<std::unique_ptr<NDISenderData>> senders;  // their send instances are destroyed too
    // Taken out of the tables whole, so that the clock thread frees nothing.
    std::vector<SenderRecords::node_type> senderNodes;  // as senders
    // A slot given back: its container and its index entry.
    std::vector<std::unique_ptr<FramesContainer>> frames;
    std::vector<SourceTable::Index::node_type> indexEntries;
    std::vector<std::pair<NDIlib_recv_instance_t, NDIlib_framesync_instance_t>> receivers;
    std::vector<AudioDelayRing> rings;
    std::vector<std::unique_ptr<TaskThread>> tasks;
    // The storage of names of slots dropped from the end of the list.
    std::vector<std::string> names;
};
