/*
 * Carries overrun timings from a single producer to a thread that prints them to stderr. note
 * fills a ring slot and posts posted_; run wakes, and writeNoted prints up to written_, handing
 * slots back through read_. stop posts as well, so a sleeping thread wakes, drains the ring and
 * can be joined.
 */
#include "transport/OverrunReport.h"

#include "records/ThreadName.h"

#include <cstdio>

OverrunReport::OverrunReport() = default;

OverrunReport::~OverrunReport()
{
    stop();
}

void OverrunReport::start()
{
    if (thread_.joinable())
        return;
    stopping_.store(false, std::memory_order_relaxed);
    thread_ = std::thread([this] { run(); });
}

void OverrunReport::stop()
{
    if (!thread_.joinable())
        return;
    stopping_.store(true, std::memory_order_release);
    posted_.post();
    thread_.join();
}

void OverrunReport::note(int64_t elapsedNs, int64_t lateNs)
{
    const uint32_t w = written_.load(std::memory_order_relaxed);
    // The unsigned difference stays right when the counters wrap.
    if (w - read_.load(std::memory_order_acquire) >= kRoom) {
        lost_.fetch_add(1, std::memory_order_relaxed);
    } else {
        ring_[w % kRoom] = {elapsedNs, lateNs};
        written_.store(w + 1, std::memory_order_release);
    }
    posted_.post();
}

void OverrunReport::run()
{
    nameThisThread("vltrn-overrun");
    for (;;) {
        posted_.wait();
        writeNoted();
        if (stopping_.load(std::memory_order_acquire)) {
            // Catches overruns noted after the drain above but before stopping_ was seen.
            writeNoted();
            return;
        }
    }
}

void OverrunReport::writeNoted()
{
    uint32_t r = read_.load(std::memory_order_relaxed);
    const uint32_t w = written_.load(std::memory_order_acquire);
    for (; r != w; ++r) {
        const Overrun o = ring_[r % kRoom];
        // The slot is copied first, since the producer may refill it from here on; freeing it
        // before the slow print makes room sooner.
        read_.store(r + 1, std::memory_order_release);
        std::fprintf(stderr, "callbacks taking too long!\n%lld\n%lld\n", static_cast<long long>(o.elapsedNs),
                     static_cast<long long>(o.lateNs));
        std::fflush(stderr);
    }
    if (const uint32_t lost = lost_.exchange(0, std::memory_order_relaxed); lost > 0) {
        std::fprintf(stderr, "%u more overruns not written\n", lost);
        std::fflush(stderr);
    }
}
