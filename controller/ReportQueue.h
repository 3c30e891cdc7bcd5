// What the clock thread tells the user interface, without a lock or an allocation.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>

// One producer (the thread that applies commands: the clock thread, or the caller while no clock
// runs) and one consumer at a time (consumers hold the drain lock). Reports are small and fixed;
// the consumer reads the names they point at from the tables under the model lock. When the ring
// is full the producer drops the report and marks the ring overflowed: the consumer then takes
// the whole state afresh.
struct EngineReport {
    enum class Kind : uint8_t {
        SendersInForce,      // a sender set is applied; `value` the load (0 at start-up)
        SourceChannels,      // the slot's source has a new channel count
        SourceRemoved,       // the slot's source left the network
        MappingRefused,      // a channel mapping named no channel of its sender; `value` the channel
    };
    Kind kind = Kind::SendersInForce;
    uint32_t slot = 0;
    int64_t value = 0;
    // The command it is about (MappingRefused), so that the request's result can say so.
    uint64_t ticket = 0;
    // A name for the log (a removed source, the sender of a refused mapping), cut to fit.
    char text[112] = {};
};

class ReportQueue {
public:
    static constexpr size_t kCapacity = 512;

    // Producer. Never waits, never allocates.
    void push(const EngineReport& report);
    // Consumer, holding drainLock(): the next report, false when none. `overflowed` is set (and
    // the mark cleared) when reports were dropped since the last drain.
    bool pop(EngineReport& report);
    bool takeOverflow() { return overflowed_.exchange(false, std::memory_order_acq_rel); }
    std::mutex& drainLock() { return drainMutex_; }

private:
    std::array<EngineReport, kCapacity> ring_ {};
    std::atomic<size_t> head_ {0};  // next to write (producer)
    std::atomic<size_t> tail_ {0};  // next to read (consumer)
    std::atomic<bool> overflowed_ {false};
    std::mutex drainMutex_;
};
