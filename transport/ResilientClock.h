// The engine's clock: the default output device when one opens, else the software clock; a
// device lost mid-run hands the blocks to the software clock, and takes them back once it opens
// again.
#pragma once

#include "transport/AudioClock.h"
#include "transport/DeviceClock.h"
#include "transport/SoftwareClock.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

// Threads: open, start, stop and describe on the owner's thread; the blocks on the device's thread
// or the software clock's, never both at once; the watchdog on a thread of its own.
//
// The watchdog sleeps until the blocks would have been silent too long, and looks then. A device
// counts as lost when JUCE says it stopped or failed, or when no block has begun or ended for
// kSilentPeriods block periods (at least kSilentAtLeast) with none in flight: the ALSA back end's
// thread just leaves its loop on a write error or a server that went away, and tells nobody.
// The relay stamps each block's start and end with the monotonic clock (no system call, no
// lock), so the watchdog wakes exactly when the silence would reach the limit: about once every
// kSilentPeriods periods while the blocks run, and a loss is seen the moment it counts. The move removes the device's
// callback first (the block in flight finishes), starts the software clock at the format the
// engine started with, then tells the owner (clockMoved) and only then closes the dead device,
// which can take a while. clockStarting is never called again.
//
// A lost device is tried again every kRetryEvery on the watchdog thread, at exactly the engine's
// format; once it opens, the software clock is stopped (its block in flight finishes) and the
// device takes the blocks. A device lost again within kShortLife of its return is tried half as
// often each time, down to once every kRetryAtMost. An engine that started without a device stays
// on the software clock: there is nothing to go back to.
class ResilientClock : public AudioClock {
public:
    static constexpr int kSilentPeriods = 3;
    static constexpr std::chrono::milliseconds kSilentAtLeast {30};
    // Past the limit the watchdog looks this much later still, so a block that is just due is
    // not taken for a silence.
    static constexpr std::chrono::milliseconds kLookMargin {1};
    static constexpr std::chrono::seconds kRetryEvery {2};
    static constexpr std::chrono::seconds kRetryAtMost {32};
    static constexpr std::chrono::seconds kShortLife {10};

    // Owner's thread. Opens the default output device (48 kHz, 512 where it allows). Without one
    // error says why and the clock runs on the software clock at 48000 / 512. Never null.
    static std::unique_ptr<ResilientClock> open(std::string& error);
    ~ResilientClock() override;

    // Owner's thread: ends the watchdog (a device being tried is waited for), then the blocks.
    void stop() override;
    // Any thread: where the blocks run now.
    bool playsOnDevice() const override { return onDevice_.load(std::memory_order_acquire); }
    // Owner's thread: the device's setup, or the software clock's format, for the log.
    std::string describe() const;
    // Tests: runs fn with the device manager of the device the blocks run on, where no move can
    // change it; false, fn not called, on the software clock.
    bool withDeviceManager(const std::function<void(juce::AudioDeviceManager&)>& fn);

private:
    // Between the clock in use and the owner: counts the blocks for the watchdog and lets the
    // first clockStarting through, no other.
    class Relay : public AudioClock::Callback {
    public:
        void clockStarting(int sampleRate, int blockSize) override;
        void clockBlock(float* const* outputs, int numOutputs, int numSamples) override;
        // Odd while a block runs.
        uint64_t edges() const { return edges_.load(std::memory_order_acquire); }
        // When the last block began or ended (steady clock, ns since its epoch); 0 before any.
        int64_t lastEdgeNs() const { return lastEdgeNs_.load(std::memory_order_acquire); }

        AudioClock::Callback* owner = nullptr;
        int sampleRate = 0;
        int blockSize = 0;

    private:
        // Clock thread: notes an edge and its time.
        void edge();

        bool started_ = false;
        std::atomic<uint64_t> edges_ {0};
        std::atomic<int64_t> lastEdgeNs_ {0};
    };

    ResilientClock() = default;
    void startDevice() override;
    // Watchdog thread.
    void watch();
    void moveToSoftware(const std::string& why);
    bool tryDevice();

    Relay relay_;
    // Changed by the watchdog alone once started; device_ also under deviceMutex_ for readers on
    // other threads.
    std::unique_ptr<DeviceClock> device_;
    std::unique_ptr<SoftwareClock> software_;
    mutable std::mutex deviceMutex_;
    std::atomic<bool> onDevice_ {false};
    bool hadDevice_ = false;

    std::thread watchdog_;
    std::mutex wakeMutex_;
    std::condition_variable wake_;
    bool quit_ = false;  // under wakeMutex_
};
