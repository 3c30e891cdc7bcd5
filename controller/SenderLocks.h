// The senders' locks, by sender name, and the file in the data folder that keeps them over a
// restart.
#pragma once

#include "controller/Caller.h"
#include "controller/RoutingResult.h"
#include "controller/SenderLock.h"

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>

// The locks: under the model lock (the routing service checks and changes them in the same hold
// as its other checks; the snapshot reads them there). The file: any thread but the clock, under
// the file's own mutex, taken before the model lock, never inside it.
class SenderLocks {
public:
    using Held = std::map<std::string, SenderLock>;

    // Reads the file at `path` (none: no locks); empty path: kept in memory only (tests). A file
    // that cannot be read is said and set aside, so that the next write does not lose it unseen.
    explicit SenderLocks(std::string path);

    // Under the model lock.
    const Held& heldLocked() const { return _held; }
    // Why this caller may not change the sender as things stand; none when it may.
    std::optional<RoutingResult> refusalLocked(const std::string& sender, const Caller& caller) const;
    // Whether this caller may set or take off the sender's lock; none when it may.
    std::optional<RoutingResult> lockRefusalLocked(const std::string& sender, const Caller& caller) const;
    void setLocked(const std::string& sender, std::optional<SenderLock> lock);
    uint64_t generationLocked() const { return _generation; }

    // Not under the model lock: writes `held`, taken at `generation`, unless a later one was
    // written already. False with *error when the file cannot be written.
    bool save(const Held& held, uint64_t generation, std::string* error);

    static std::string defaultPath();
    static constexpr const char* kFileName = "senderLocks.json";

private:
    const std::string _path;
    Held _held;
    uint64_t _generation = 0;
    std::mutex _fileMutex;
    uint64_t _written = 0;  // under _fileMutex
};
