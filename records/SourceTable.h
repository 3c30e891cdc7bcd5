// The sources the engine knows: one slot each, found by name through one index.
#pragma once

#include "records/SourceSlot.h"

#include <cstddef>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

class FramesContainer;

// Threads: see THREADS.md (source slots). The clock thread changes it in the queue step, without
// allocating or freeing within the room it was made with; other threads read it under the model
// lock, the video pass looks names up under videoMutex.
class SourceTable {
public:
    // Each source's position among the slots. An entry is made off the clock thread (makeEntry)
    // and travels in the command that brings the source, so that linking it in allocates nothing.
    using Index = std::unordered_map<std::string, size_t>;

    // Room for `room` sources: within it the index never rehashes and the slots never move.
    explicit SourceTable(size_t room);

    // The source's slot, or null: a slot given back carries no name.
    SourceSlot* find(const std::string& name);
    const SourceSlot* find(const std::string& name) const;
    // Its frames container, or null.
    FramesContainer* container(const std::string& name) const;
    size_t positionOf(const SourceSlot& slot) const { return size_t(&slot - slots_.data()); }

    // Every slot, in use or given back, in the order the receive tasks share them out.
    std::vector<SourceSlot>& list() { return slots_; }
    const std::vector<SourceSlot>& list() const { return slots_; }
    const Index& index() const { return index_; }
    // Slots that carry a source.
    size_t inUse() const { return inUse_; }

    // Any thread: the index entry of a source to come, for add().
    static Index::node_type makeEntry(const std::string& name);
    // Clock thread, the name not in the index: a new source into the first slot given back, else
    // into one more at the end. `slot` (with its container) and `entry` were made off the clock
    // thread; `slot` is swapped in and leaves holding what the free slot held (its name's
    // storage), `entry` is linked in.
    SourceSlot& add(SourceSlot& slot, Index::node_type& entry);
    // Clock thread: the slot carries its source no more. Its index entry and its container come
    // out, to be destroyed elsewhere; the name's storage stays for the next source.
    Index::node_type giveBack(SourceSlot& slot, std::unique_ptr<FramesContainer>& container);
    // Clock thread: drops the last slot if it was given back, its name's storage moved out into
    // `storage`; false when it carries a source (or there is none).
    bool dropLastFree(std::string& storage);

    // No clock running (tests, benchmarks), allocating: a source and its container, which
    // replaces the one it had.
    SourceSlot& addNow(const std::string& name, std::unique_ptr<FramesContainer> container);
    // No clock running: every slot, entry and container gone.
    void clear();

private:
    std::vector<SourceSlot> slots_;
    Index index_;
    size_t inUse_ = 0;
};
