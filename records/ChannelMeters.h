// Per-channel peak levels of one sender or source, written block by block and read on a timer.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

// Threads: see THREADS.md (sender records, containers): one writer at a time (successive
// receive tasks are ordered by the clock thread's wait) and one reader. The writer allocates
// nothing, takes no lock and never waits: each channel's peak since the reader last looked is a
// plain running value of the writer's, published through an atomic per block. The reader starts
// a new period by bumping a generation that the writer sees at its next block; bumping before
// reading loses no block (one may count in two periods, which a meter cannot show).
class ChannelMeters {
public:
    // Allocates room for `capacity` channels (off the clock thread).
    explicit ChannelMeters(size_t capacity = 0);

    size_t capacity() const { return capacity_; }

    // Writer, once per block before publish: starts a new period if the reader asked for one.
    void beginBlock();
    // Writer: this block's peak (linear, >= 0) of channel `channel`; beyond capacity it is ignored.
    void publish(size_t channel, float blockPeak);
    // Writer: the number of channels the block had (a source's count can change).
    void setChannels(size_t channels) { channels_.store(uint32_t(channels), std::memory_order_relaxed); }

    // Reader: the highest peak of each channel since the last read, and starts a new period.
    // `out` gets min(channels, capacity) values.
    void read(std::vector<float>& out);

    // The largest magnitude of n samples: what one block of a channel peaks at.
    static float peakOf(const float* samples, size_t n);
    // Copies n samples and returns their peak, in one pass over them.
    static float copyWithPeak(float* out, const float* in, size_t n);
    // A linear peak in dBFS, with digital silence (and anything below it) at kFloorDb.
    static double toDbfs(float peak);
    static constexpr double kFloorDb = -120.0;

private:
    size_t capacity_ = 0;
    std::unique_ptr<std::atomic<float>[]> published_;
    std::unique_ptr<float[]> running_;  // writer's own
    std::atomic<uint32_t> channels_ {0};
    std::atomic<uint32_t> generation_ {0};  // bumped by the reader
    uint32_t seen_ = 0;                     // writer's own
    bool fresh_ = true;                     // writer's own: the period has no block yet
};
