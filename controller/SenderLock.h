// A lock on a sender: locked, it keeps as it is for everyone until unlocked; protected, only the
// user who protected it may change it (an administrator may release it).
#pragma once

#include <cstdint>
#include <string>

// Any thread: a value.
struct SenderLock {
    enum class Kind : uint8_t { Locked, Protected };
    Kind kind = Kind::Locked;
    std::string holder;  // the user who set it

    bool operator==(const SenderLock& other) const { return kind == other.kind && holder == other.holder; }
    bool operator!=(const SenderLock& other) const { return !(*this == other); }
    static const char* kindName(Kind kind) { return kind == Kind::Locked ? "locked" : "protected"; }
};
