// The clock thread's hand-over to the housekeeping thread: what it retired, the receivers it
// asks for and the channel counts it saw change.
#pragma once

#include "controller/CommandQueue.h"
#include "controller/RetiredObjects.h"
#include "records/SourceSlot.h"

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <vector>

// Threads: see THREADS.md (hand-over). give() on the clock thread (try-lock, never waits, moves
// into room kept for it); collect() on the housekeeping thread (or the stop).
class Handover {
public:
    // A slot, by its index: the name is read at collect time, under the model lock (a slot
    // keeps its source while a receiver is on its way, and far longer than a hand-over takes).
    struct ReceiverRequest {
        size_t slot = 0;
        int32_t bandwidth = 0;
    };
    struct CountReport {
        size_t slot = 0;
        int32_t channels = 0;
    };
    // Room kept for one block's lot, so that handing over seldom allocates.
    static constexpr size_t kRoom = 256;

    Handover(CommandQueue& queue, const std::vector<SourceSlot>& records);

    // Clock thread: moves the lists across unless the housekeeping thread holds the lock; true
    // when something was moved (the caller then wakes the housekeeping thread).
    bool give(RetiredObjects& retiring, std::vector<ReceiverRequest>& requests, std::vector<CountReport>& counts);
    // Housekeeping thread: destroys what was retired, makes each receiver asked for and queues
    // it, and queues each count as a SourceChannelsChanged.
    void collect();

private:
    CommandQueue& queue_;
    const std::vector<SourceSlot>& records_;
    std::mutex mutex_;
    RetiredObjects retired_;                  // under mutex_
    std::vector<ReceiverRequest> requests_;   // under mutex_
    std::vector<CountReport> counts_;         // under mutex_
};
