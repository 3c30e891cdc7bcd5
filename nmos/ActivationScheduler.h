// The pending scheduled activations of the channel map, and the thread that fires each at its
// time.
#pragma once

#include "ActivationRequest.h"

#include <QString>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

// Its own thread ("vltrn-is08"), started with it and joined by its destructor. add, cancel and
// the reads come from the GUI thread; `fire` runs on the scheduler's thread, one at a time,
// outside its lock. The lock is a leaf.
class ActivationScheduler {
public:
    struct Pending {
        QString id;
        ActivationRequest request;
        int64_t fireAtTai = 0;  // nanoseconds
    };
    using Fire = std::function<void(const Pending&)>;

    // `lead`: how long before its time an activation is handed to the routing service. The
    // engine applies a change at the start of the next block, so half a block's lead lands it
    // on the block nearest its time.
    ActivationScheduler(Fire fire, std::chrono::nanoseconds lead);
    ~ActivationScheduler();

    // Pending activations beyond this are refused: one with an empty action locks no output,
    // and a client must not pile them up without end.
    static constexpr size_t kMaxPending = 256;
    // False, and nothing kept, when kMaxPending are pending.
    bool add(Pending pending);
    // False when there is no such pending activation (it fired, or never was).
    bool cancel(const QString& id);
    std::vector<Pending> pending() const;
    // Whether a pending activation changes this output: a new one for it is refused (423).
    bool holds(const QString& outputId) const;

private:
    void run();

    const Fire fire_;
    const std::chrono::nanoseconds lead_;
    mutable std::mutex mutex_;
    std::condition_variable wake_;
    std::vector<Pending> pending_;
    bool stop_ = false;
    std::thread thread_;
};
