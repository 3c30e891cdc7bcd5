// Names that protocols give to the routing's senders and sources, kept with the mapping file so
// that a controller finds the same ones after a restart.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>

// Any thread but the clock thread; its lock is a leaf. The engine knows nothing of what the ids
// mean: each section ("inputs", "outputs", ...) maps a name to an id made by the caller.
class StableIds {
public:
    // section -> (name -> id), as the mapping file keeps them.
    using Sections = std::map<std::string, std::map<std::string, std::string>>;

    // Past this many names in one section the one unused longest is forgotten: sources that come
    // and go under ever new names do not grow the file without end.
    static constexpr size_t kMaxPerSection = 4096;

    // The id of `name` in `section`; a name seen for the first time is given `make()`, which
    // must not return an id the section already holds for another name (it is asked again).
    std::string idFor(const std::string& section, const std::string& name, const std::function<std::string()>& make);
    // The name holding `id` in `section`, or empty.
    std::string nameOf(const std::string& section, const std::string& id) const;

    Sections sections() const;
    // The start: what the default file kept. Entries with an empty name or id are skipped.
    void restore(const Sections& sections);
    // Moves each time an id is made: the autosave writes the file again.
    uint64_t generation() const;
    // Called, outside the lock, after a new id is made (the session nudges its autosave).
    void onChange(std::function<void()> listener);

private:
    struct Entry {
        std::string id;
        uint64_t lastUse = 0;
    };
    mutable std::mutex mutex_;
    std::map<std::string, std::map<std::string, Entry>> sections_;
    uint64_t uses_ = 0;
    uint64_t generation_ = 0;
    std::function<void()> listener_;
};
