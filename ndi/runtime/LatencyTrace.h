// Where a pulse is seen on its way through the runtime, for a benchmark's latency budget.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>

namespace ndirt {

// Off, it costs a relaxed load per call. On (a benchmark turns it on through the library's
// VLTRN_latency_trace), each call finds the first sample above kThreshold in channel 0 of what
// passes (a test pulse: tones stay at or below -6 dBFS) and notes when it passed and where in its
// frame; frames without one note nothing. Room for kCapacity events a run, then nothing more.
// Threads: note() from any thread, lock-free; start() and take() while nothing notes (the
// benchmark stops the engine first).
class LatencyTrace {
public:
    enum Stage : int32_t {
        kArrival = 1,  // a synchroniser was handed the frame (receiver thread)
        kRead = 2,     // a synchroniser's read put it out (the engine's capture)
        kSend = 3,     // a sender was given it
    };
    struct Event {
        int64_t timeNs;  // steady clock
        int32_t stage;
        int32_t offset;  // the pulse's sample within its frame
        int32_t rate;
        int32_t id;      // which object saw it: the same id for the same synchroniser or sender
    };
    static constexpr float kThreshold = 0.5f;
    static constexpr int kCapacity = 8192;

    static bool enabled() { return on_.load(std::memory_order_relaxed); }
    static void note(Stage stage, const void* who, const float* channel0, int samples, int rate,
                     std::chrono::steady_clock::time_point when);
    // Empties the trace and turns it on or off.
    static void start(bool on);
    // Copies up to `capacity` events noted since start; returns how many.
    static int take(Event* out, int capacity);

private:
    static std::atomic<bool> on_;
};

}  // namespace ndirt
