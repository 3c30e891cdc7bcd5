// The engine's clock: the default output device when one opens, else the software clock; a
// device lost mid-run hands the blocks to the software clock, and takes them back once it opens
// again.
#include "transport/ResilientClock.h"

#include "records/ThreadName.h"

#include <pthread.h>

#include <algorithm>
#include <optional>

namespace {

using Steady = std::chrono::steady_clock;

double millisecondsBetween(Steady::time_point from, Steady::time_point to)
{
    return std::chrono::duration<double, std::milli>(to - from).count();
}

}  // namespace

// ---- the relay (starting thread, then clock thread) ------------------------------------------

void ResilientClock::Relay::clockStarting(int rate, int block)
{
    // A clock that takes over asks too; the engine has its format already, and the clock that
    // takes over was made with it.
    if (started_)
        return;
    started_ = true;
    sampleRate = rate;
    blockSize = block;
    owner->clockStarting(rate, block);
}

void ResilientClock::Relay::clockBlock(float* const* outputs, int numOutputs, int numSamples)
{
    edge();
    owner->clockBlock(outputs, numOutputs, numSamples);
    edge();
}

void ResilientClock::Relay::edge()
{
    // The time first: a watchdog that sees the count move reads a time at least this new.
    lastEdgeNs_.store(std::chrono::duration_cast<std::chrono::nanoseconds>(Steady::now().time_since_epoch()).count(),
                      std::memory_order_release);
    edges_.fetch_add(1, std::memory_order_acq_rel);
}

// ---- owner's thread ----------------------------------------------------------------------------

std::unique_ptr<ResilientClock> ResilientClock::open(std::string& error)
{
    std::unique_ptr<ResilientClock> clock(new ResilientClock());
    clock->device_ = DeviceClock::open(error);
    if (clock->device_) {
        clock->hadDevice_ = true;
        clock->onDevice_.store(true, std::memory_order_release);
    } else {
        clock->software_ = std::make_unique<SoftwareClock>();
    }
    return clock;
}

ResilientClock::~ResilientClock()
{
    stop();
}

void ResilientClock::startDevice()
{
    relay_.owner = &callback();
    if (device_)
        device_->start(relay_);
    else
        software_->start(relay_);
    // The software clock does not fail, and with no device to go back to there is nothing to watch.
    if (hadDevice_)
        watchdog_ = std::thread([this] { watch(); });
}

void ResilientClock::stop()
{
    {
        std::lock_guard<std::mutex> lock(wakeMutex_);
        quit_ = true;
    }
    wake_.notify_all();
    if (watchdog_.joinable())
        watchdog_.join();
    if (device_)
        device_->stop();
    if (software_)
        software_->stop();
}

std::string ResilientClock::describe() const
{
    std::lock_guard<std::mutex> lock(deviceMutex_);
    if (device_)
        return device_->describe();
    const int rate = relay_.sampleRate > 0 ? relay_.sampleRate : 48000;
    const int block = relay_.blockSize > 0 ? relay_.blockSize : 512;
    return "software clock, " + std::to_string(rate) + " Hz, " + std::to_string(block) + " samples";
}

bool ResilientClock::withDeviceManager(const std::function<void(juce::AudioDeviceManager&)>& fn)
{
    std::lock_guard<std::mutex> lock(deviceMutex_);
    if (!device_)
        return false;
    fn(device_->deviceManager());
    return true;
}

// ---- watchdog thread ---------------------------------------------------------------------------

void ResilientClock::watch()
{
    nameThisThread("vltrn-watchdog");
    const auto period = std::chrono::duration_cast<Steady::duration>(
        std::chrono::duration<double>(double(relay_.blockSize) / double(std::max(relay_.sampleRate, 1))));
    const Steady::duration silentLimit = std::max<Steady::duration>(period * kSilentPeriods, kSilentAtLeast);

    uint64_t seen = relay_.edges();
    // Silence is counted from the last edge, or from when the watchdog began or the blocks came
    // back to a device, whichever is later: a device just (re)started has time for its first block.
    Steady::time_point graceFrom = Steady::now();
    std::optional<Steady::time_point> returnedAt;  // the last return to a device
    Steady::duration retryEvery = kRetryEvery;
    Steady::time_point nextTry = Steady::time_point::max();
    Steady::time_point nextLook = graceFrom + silentLimit + kLookMargin;

    std::unique_lock<std::mutex> lock(wakeMutex_);
    while (!quit_) {
        wake_.wait_until(lock, nextLook, [this] { return quit_; });
        if (quit_)
            break;
        lock.unlock();
        const Steady::time_point now = Steady::now();
        if (onDevice_.load(std::memory_order_relaxed)) {
            const uint64_t edges = relay_.edges();
            const Steady::time_point lastEdge = std::max(
                graceFrom, Steady::time_point(std::chrono::duration_cast<Steady::duration>(
                               std::chrono::nanoseconds(relay_.lastEdgeNs()))));
            // A block in flight is the engine's, not a silent device. Judged also by what this
            // thread saw: a count that moved since its last look blames nobody, whatever the time
            // says (a watchdog that was itself held up).
            const bool moved = edges != seen || (edges & 1) != 0;
            seen = edges;
            std::string why;
            if (const char* lost = device_->lost())
                why = lost;
            else if (!moved && now - lastEdge > silentLimit)
                why = "the output device stopped calling back (no block for " +
                      std::to_string(int(millisecondsBetween(lastEdge, now))) + " ms)";
            if (!why.empty()) {
                // A device that keeps failing soon after it comes back is tried less often.
                retryEvery = returnedAt && now - *returnedAt < kShortLife
                                 ? std::min<Steady::duration>(retryEvery * 2, kRetryAtMost)
                                 : Steady::duration(kRetryEvery);
                moveToSoftware(why);
                nextTry = Steady::now() + retryEvery;
                nextLook = nextTry;
            } else {
                // Next when the silence since the last edge would pass the limit; a block in
                // flight is looked at again a period on.
                const bool inFlight = (edges & 1) != 0;
                nextLook = std::max(lastEdge + silentLimit, inFlight ? now + period : now) + kLookMargin;
            }
        } else if (now >= nextTry) {
            if (tryDevice()) {
                seen = relay_.edges();
                graceFrom = Steady::now();
                returnedAt = graceFrom;
                nextLook = graceFrom + silentLimit + kLookMargin;
            } else {
                nextTry = Steady::now() + retryEvery;
                nextLook = nextTry;
            }
        } else {
            nextLook = nextTry;
        }
        lock.lock();
    }
}

void ResilientClock::moveToSoftware(const std::string& why)
{
    std::unique_ptr<DeviceClock> dead;
    {
        std::lock_guard<std::mutex> lock(deviceMutex_);
        // No device block runs once this returns: the two clocks never overlap.
        device_->detach();
        dead = std::move(device_);
    }
    software_ = std::make_unique<SoftwareClock>(relay_.sampleRate, relay_.blockSize);
    software_->start(relay_);
    onDevice_.store(false, std::memory_order_release);
    callback().clockMoved(false, why);
    // Closing a device that died can wait on its thread for a while: the blocks run meanwhile.
    dead.reset();
}

bool ResilientClock::tryDevice()
{
    std::string error;
    std::unique_ptr<DeviceClock> device = DeviceClock::openAt(relay_.sampleRate, relay_.blockSize, error);
    if (!device)
        return false;
    // Returns once its block in flight has finished.
    software_->stop();
    const std::string summary = device->summary();
    {
        std::lock_guard<std::mutex> lock(deviceMutex_);
        device_ = std::move(device);
        device_->start(relay_);
    }
    onDevice_.store(true, std::memory_order_release);
    callback().clockMoved(true, "the output device opened again: " + summary);
    software_.reset();
    return true;
}
