// What the clock thread tells the user interface, without a lock or an allocation.
#include "controller/ReportQueue.h"

void ReportQueue::push(const EngineReport& report)
{
    const size_t head = head_.load(std::memory_order_relaxed);
    if (head - tail_.load(std::memory_order_acquire) >= kCapacity) {
        overflowed_.store(true, std::memory_order_release);
        return;
    }
    ring_[head % kCapacity] = report;
    head_.store(head + 1, std::memory_order_release);
}

bool ReportQueue::pop(EngineReport& report)
{
    const size_t tail = tail_.load(std::memory_order_relaxed);
    if (tail == head_.load(std::memory_order_acquire))
        return false;
    report = ring_[tail % kCapacity];
    tail_.store(tail + 1, std::memory_order_release);
    return true;
}
