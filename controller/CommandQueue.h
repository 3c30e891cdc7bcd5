// The commands other threads queue for the clock thread, in order, under the model lock.
#pragma once

#include "controller/QueuedCommand.h"

#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <vector>

// Threads: see THREADS.md (command queue, locks). The lock is the model lock: whoever queues holds
// it, and reads the tables under it; the clock thread only try-locks it. A command the clock thread
// has applied stays here, emptied of what went into the tables, until the next push or the
// housekeeping thread's trim frees what is left of it: the clock thread frees nothing.
class CommandQueue {
public:
    CommandQueue();

    std::mutex& mutex() { return mutex_; }

    // Each takes the lock. A new sender or source gets the table entries it will be put into
    // made here, so that the clock thread only links them in.
    void push(QueuedCommand message);
    void pushBatch(std::deque<QueuedCommand>& batch);
    // Frees the commands applied so far.
    void trim();
    // Caller holds the lock: the ticket of the last command queued (0 before the first).
    uint64_t lastTicketLocked() const { return lastTicket_; }

    // Caller holds the lock. The commands not yet applied, oldest first.
    void pushLocked(QueuedCommand message);
    bool empty() const { return applied_ == items_.size(); }
    size_t size() const { return items_.size() - applied_; }
    QueuedCommand& front() { return items_[applied_]; }
    // The front command is applied: it stays, emptied, until the next trim.
    void popFront() { ++applied_; }
    std::vector<QueuedCommand>::const_iterator begin() const { return items_.begin() + long(applied_); }
    std::vector<QueuedCommand>::const_iterator end() const { return items_.end(); }
    // Tests and the stop: the commands not yet applied, taken out.
    std::deque<QueuedCommand> takeLocked();

private:
    void trimLocked();
    static void prepare(QueuedCommand& message);

    std::mutex mutex_;
    std::vector<QueuedCommand> items_;
    size_t applied_ = 0;
    uint64_t lastTicket_ = 0;
};
