// Where a pulse is seen on its way through the runtime.
#include "runtime/LatencyTrace.h"

#include <algorithm>
#include <array>

namespace ndirt {

namespace {

// Records test pulses in a fixed array shared by the whole process. note() looks for the first
// sample over the threshold, then claims a slot by bumping an atomic counter, so concurrent
// callers get different slots without a lock. start() resets the counter, and take() copies the
// filled front part out.
std::array<LatencyTrace::Event, LatencyTrace::kCapacity> events;
std::atomic<int> used {0};

}  // namespace

std::atomic<bool> LatencyTrace::on_ {false};

void LatencyTrace::note(Stage stage, const void* who, const float* channel0, int samples, int rate,
                        std::chrono::steady_clock::time_point when)
{
    if (!enabled() || !channel0)
        return;
    const float* hit = std::find_if(channel0, channel0 + std::max(samples, 0),
                                    [](float v) { return v > kThreshold; });
    if (hit == channel0 + std::max(samples, 0))
        return;
    const int index = used.fetch_add(1, std::memory_order_relaxed);
    // The counter goes on rising past the end, which is why take() clamps it to kCapacity.
    if (index >= kCapacity)
        return;
    Event& e = events[size_t(index)];
    e.timeNs = std::chrono::duration_cast<std::chrono::nanoseconds>(when.time_since_epoch()).count();
    e.stage = stage;
    e.offset = int32_t(hit - channel0);
    e.rate = rate;
    // Addresses fold to an id: enough to tell a run's few synchronisers and senders apart.
    e.id = int32_t((reinterpret_cast<uintptr_t>(who) >> 4) & 0x7fffffff);
}

void LatencyTrace::start(bool on)
{
    on_.store(false, std::memory_order_relaxed);
    used.store(0, std::memory_order_relaxed);
    on_.store(on, std::memory_order_relaxed);
}

int LatencyTrace::take(Event* out, int capacity)
{
    // With 9000 claims and a capacity of 100, n is 100.
    const int n = std::min({used.load(std::memory_order_relaxed), kCapacity, std::max(capacity, 0)});
    std::copy(events.begin(), events.begin() + n, out);
    return n;
}

}  // namespace ndirt
