// The one model of the routing on the application side: what the engine reports in force, at a
// revision. Fed only by the engine's reports; every front end reads it and none keeps a copy.
#pragma once

#include "controller/RoutingSnapshot.h"

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

// Threads: read from any thread but the clock thread (a snapshot is immutable; taking one holds
// the lock for a pointer copy). Published by the thread that delivers the engine's reports (the
// housekeeping thread, or processQueue's caller). Listeners are called on that thread, outside
// the lock: they may only post to their own thread, and must not call into the engine.
class RoutingState {
public:
    RoutingState();

    std::shared_ptr<const RoutingSnapshot> snapshot() const;
    uint64_t revision() const;

    // Called with the revision of every new snapshot, in order. Returns an id for unsubscribe.
    using Listener = std::function<void(uint64_t revision)>;
    int subscribe(Listener listener);
    // Once this returns the listener is not running and is not called again.
    void unsubscribe(int id);

    // Waits until the revision in force has reached `revision`; false when `limit` passed first
    // or the state was closed. Never on the clock thread, and never on a thread that delivers
    // the reports (it would wait for itself).
    bool waitFor(uint64_t revision, std::chrono::milliseconds limit) const;

    // A command the engine refused after the service had accepted it (a mapping whose sender
    // lost the channel meanwhile): why, or empty. Kept for the last kRefusalRoom refusals.
    std::string refusalOf(uint64_t revision) const;
    static constexpr size_t kRefusalRoom = 64;

    // The reporting thread.
    void publish(std::shared_ptr<const RoutingSnapshot> snapshot);
    void noteRefusal(uint64_t revision, std::string reason);
    // The stop: every wait returns.
    void close();

private:
    mutable std::mutex mutex_;
    mutable std::condition_variable moved_;
    std::shared_ptr<const RoutingSnapshot> snapshot_;
    bool closed_ = false;
    std::array<std::pair<uint64_t, std::string>, kRefusalRoom> refusals_ {};
    size_t nextRefusal_ = 0;

    // Listeners are called under their own lock, never under mutex_: unsubscribe waits for a
    // call in progress.
    std::mutex listenersMutex_;
    std::map<int, Listener> listeners_;
    int nextId_ = 1;
};
