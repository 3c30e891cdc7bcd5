// The software clock's overrun lines, written off the clock thread.
#pragma once

#include "records/Semaphore.h"

#include <array>
#include <atomic>
#include <cstdint>
#include <thread>

// Threads: note() from the clock thread only (one producer); start and stop from the clock's
// owner. note() takes no lock, allocates nothing and writes nothing: it fills a slot of a fixed
// ring and posts a semaphore, and the reporter's own thread writes the lines to stderr, where
// a lock held by any other thread's logging may keep it waiting. A burst past the ring's room is
// counted and said in one line.
class OverrunReport {
public:
    OverrunReport();
    ~OverrunReport();  // stops
    OverrunReport(const OverrunReport&) = delete;
    OverrunReport& operator=(const OverrunReport&) = delete;

    void start();
    // Writes what was noted, then ends the reporter's thread.
    void stop();

    // Clock thread: a block took elapsedNs and ended lateNs after the next one was due.
    void note(int64_t elapsedNs, int64_t lateNs);

    static constexpr uint32_t kRoom = 64;

private:
    struct Overrun {
        int64_t elapsedNs = 0;
        int64_t lateNs = 0;
    };

    void run();
    void writeNoted();

    std::array<Overrun, kRoom> ring_ {};
    std::atomic<uint32_t> written_ {0};  // slots the clock thread filled, ever
    std::atomic<uint32_t> read_ {0};     // slots the reporter wrote out, ever
    std::atomic<uint32_t> lost_ {0};
    std::atomic<bool> stopping_ {false};
    Semaphore posted_;
    std::thread thread_;
};
