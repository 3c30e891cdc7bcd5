// Names that protocols give to the routing's senders and sources, kept with the mapping file.
#include "controller/StableIds.h"

#include <algorithm>

// Gives each name in a section a lasting id, made on first request and returned unchanged while
// the entry is kept. One mutex guards the tables, and a use counter orders entries by their last
// idFor call so that a full section can drop the oldest. sections and restore carry the plain
// name-to-id pairs out and in, without the use order.
std::string StableIds::idFor(const std::string& section, const std::string& name,
                             const std::function<std::string()>& make)
{
    std::function<void()> listener;
    std::string id;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        auto& entries = sections_[section];
        const auto found = entries.find(name);
        if (found != entries.end()) {
            found->second.lastUse = ++uses_;
            return found->second.id;
        }
        const auto taken = [&entries](const std::string& candidate) {
            return candidate.empty() || std::any_of(entries.begin(), entries.end(),
                                                    [&candidate](const auto& e) { return e.second.id == candidate; });
        };
        // Runs with the mutex held, so make must not call back into this object. It repeats until
        // the id is neither empty nor taken, so a make that keeps returning the same taken id
        // never ends.
        do
            id = make();
        while (taken(id));
        if (entries.size() >= kMaxPerSection) {
            // Restored entries start at use 0 and so go before any used since; among equals the
            // first by name goes.
            const auto oldest = std::min_element(entries.begin(), entries.end(), [](const auto& a, const auto& b) {
                return a.second.lastUse < b.second.lastUse;
            });
            entries.erase(oldest);
        }
        entries[name] = {id, ++uses_};
        ++generation_;
        // Copied under the lock and called after it is released, so the listener may call
        // sections() without deadlock.
        listener = listener_;
    }
    if (listener)
        listener();
    return id;
}

std::string StableIds::nameOf(const std::string& section, const std::string& id) const
{
    std::lock_guard<std::mutex> lock(mutex_);
    const auto it = sections_.find(section);
    if (it == sections_.end())
        return {};
    // A linear search that does not count as a use, so looking up an id does not protect its name
    // from being dropped.
    for (const auto& [name, entry] : it->second)
        if (entry.id == id)
            return name;
    return {};
}

StableIds::Sections StableIds::sections() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    Sections out;
    for (const auto& [section, entries] : sections_)
        for (const auto& [name, entry] : entries)
            out[section][name] = entry.id;
    return out;
}

// Replaces everything held, but neither moves the generation nor calls the listener, so loading
// does not look like a new id.
void StableIds::restore(const Sections& sections)
{
    std::lock_guard<std::mutex> lock(mutex_);
    sections_.clear();
    for (const auto& [section, entries] : sections) {
        auto& kept = sections_[section];
        for (const auto& [name, id] : entries) {
            if (name.empty() || id.empty() || kept.size() >= kMaxPerSection)
                continue;
            // A structured binding is captured by a reference of its own (C++17, as clang reads it).
            const std::string& wanted = id;
            // Entries come in name order: if "a" and "b" both hold "7", "a" keeps it and "b" is
            // skipped.
            if (std::any_of(kept.begin(), kept.end(), [&wanted](const auto& e) { return e.second.id == wanted; }))
                continue;  // one id, one name: a hand-edited file keeps the first
            kept[name] = {id, 0};
        }
    }
}

uint64_t StableIds::generation() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return generation_;
}

void StableIds::onChange(std::function<void()> listener)
{
    std::lock_guard<std::mutex> lock(mutex_);
    listener_ = std::move(listener);
}
