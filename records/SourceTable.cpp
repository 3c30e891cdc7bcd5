// The sources the engine knows: one slot each, found by name through one index.
#include "records/SourceTable.h"

#include "records/FramesContainer.h"

#include <utility>

SourceTable::SourceTable(size_t room)
{
    slots_.reserve(room);
    index_.reserve(room);
}

SourceSlot* SourceTable::find(const std::string& name)
{
    const auto entry = index_.find(name);
    return entry == index_.end() || entry->second >= slots_.size() ? nullptr : &slots_[entry->second];
}

const SourceSlot* SourceTable::find(const std::string& name) const
{
    const auto entry = index_.find(name);
    return entry == index_.end() || entry->second >= slots_.size() ? nullptr : &slots_[entry->second];
}

FramesContainer* SourceTable::container(const std::string& name) const
{
    const SourceSlot* slot = find(name);
    return slot ? slot->container.get() : nullptr;
}

SourceTable::Index::node_type SourceTable::makeEntry(const std::string& name)
{
    Index entries;
    entries.emplace(name, 0);
    return entries.extract(name);
}

SourceSlot& SourceTable::add(SourceSlot& slot, Index::node_type& entry)
{
    // A slot given back is taken before the list grows: it grows only past the most sources
    // held at once.
    size_t position = slots_.size();
    if (inUse_ < slots_.size()) {
        for (size_t i = 0; i < slots_.size(); ++i) {
            if (!slots_[i].inUse) {
                position = i;
                break;
            }
        }
    }
    // Swapped, not assigned: what the old slot still holds leaves with the caller's instead of
    // being freed here.
    if (position < slots_.size())
        std::swap(slots_[position], slot);
    else
        slots_.push_back(std::move(slot));
    ++inUse_;
    entry.mapped() = position;
    // A name in the index already (the caller looks first) keeps its entry, and this one goes
    // back to the caller rather than being freed here.
    auto linked = index_.insert(std::move(entry));
    if (!linked.inserted)
        entry = std::move(linked.node);
    return slots_[position];
}

SourceTable::Index::node_type SourceTable::giveBack(SourceSlot& slot, std::unique_ptr<FramesContainer>& container)
{
    Index::node_type entry = index_.extract(slot.name);
    container = std::move(slot.container);
    slot.name.clear();
    slot.inUse = false;
    slot.active = false;
    slot.numChannels = -1;
    slot.routes = 0;
    slot.routedSnapshot = false;
    slot.videoSourceSnapshot = false;
    slot.holdsFrame = false;
    slot.readyMarked = false;
    --inUse_;
    return entry;
}

bool SourceTable::dropLastFree(std::string& storage)
{
    if (slots_.empty() || slots_.back().inUse)
        return false;
    storage = std::move(slots_.back().name);
    slots_.pop_back();
    return true;
}

SourceSlot& SourceTable::addNow(const std::string& name, std::unique_ptr<FramesContainer> container)
{
    if (SourceSlot* known = find(name)) {
        known->container = std::move(container);
        return *known;
    }
    SourceSlot slot(name);
    slot.container = std::move(container);
    Index::node_type entry = makeEntry(name);
    return add(slot, entry);
}

void SourceTable::clear()
{
    slots_.clear();
    index_.clear();
    inUse_ = 0;
}
