// The one model of the routing on the application side.
#include "controller/RoutingState.h"

#include <utility>
#include <vector>

// Holds the latest snapshot and passes each new one on to readers, waiters and listeners. publish
// swaps the pointer under mutex_, wakes waitFor, then calls the listeners under listenersMutex_
// alone: a listener may read the state, but would deadlock if it subscribed or unsubscribed. It
// starts from an empty snapshot, so readers have one before the first report.
RoutingState::RoutingState() : snapshot_(std::make_shared<const RoutingSnapshot>()) {}

std::shared_ptr<const RoutingSnapshot> RoutingState::snapshot() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return snapshot_;
}

uint64_t RoutingState::revision() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return snapshot_->revision;
}

int RoutingState::subscribe(Listener listener)
{
    std::lock_guard<std::mutex> lock(listenersMutex_);
    const int id = nextId_++;
    listeners_.emplace(id, std::move(listener));
    return id;
}

void RoutingState::unsubscribe(int id)
{
    // Taken while publish calls the listeners: once it is ours, none of them is running.
    std::lock_guard<std::mutex> lock(listenersMutex_);
    listeners_.erase(id);
}

bool RoutingState::waitFor(uint64_t revision, std::chrono::milliseconds limit) const
{
    std::unique_lock<std::mutex> lock(mutex_);
    moved_.wait_for(lock, limit, [&] { return closed_ || snapshot_->revision >= revision; });
    // Tested again because close and the time limit end the wait too.
    return snapshot_->revision >= revision;
}

std::string RoutingState::refusalOf(uint64_t revision) const
{
    std::lock_guard<std::mutex> lock(mutex_);
    // Unused slots hold ticket 0, so 0 never matches.
    for (const auto& [ticket, reason] : refusals_)
        if (ticket == revision && revision != 0)
            return reason;
    return {};
}

void RoutingState::publish(std::shared_ptr<const RoutingSnapshot> snapshot)
{
    // Read first: the move below empties the parameter.
    const uint64_t revision = snapshot->revision;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        snapshot_ = std::move(snapshot);
    }
    moved_.notify_all();
    std::lock_guard<std::mutex> lock(listenersMutex_);
    for (const auto& [id, listener] : listeners_)
        listener(revision);
}

void RoutingState::noteRefusal(uint64_t revision, std::string reason)
{
    std::lock_guard<std::mutex> lock(mutex_);
    // A ring: after slot 63 comes slot 0, overwriting the oldest refusal.
    refusals_[nextRefusal_] = {revision, std::move(reason)};
    nextRefusal_ = (nextRefusal_ + 1) % kRefusalRoom;
}

void RoutingState::close()
{
    {
        std::lock_guard<std::mutex> lock(mutex_);
        closed_ = true;
    }
    moved_.notify_all();
}
