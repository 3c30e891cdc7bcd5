// The pending scheduled activations and their thread.
#include "ActivationScheduler.h"

#include "TaiTime.h"

#include <pthread.h>

#include <algorithm>

// Keeps the scheduled activations in a list that one thread watches, and hands each to the
// callback once its time, less the lead, has come. Callers change the list under the mutex and
// then wake the thread, which picks the earliest entry afresh. An entry leaves the list before its
// callback runs with the mutex free, so from then on cancel() and holds() no longer find it. The
// thread is the last member declared, so the others exist before run() touches them.
ActivationScheduler::ActivationScheduler(Fire fire, std::chrono::nanoseconds lead)
    : fire_(std::move(fire)), lead_(lead), thread_([this] { run(); })
{
}

// Entries still pending are dropped unfired. A callback already running is waited for, so the
// owner must keep alive what it uses until this returns.
ActivationScheduler::~ActivationScheduler()
{
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stop_ = true;
    }
    wake_.notify_all();
    thread_.join();
}

bool ActivationScheduler::add(Pending pending)
{
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (pending_.size() >= kMaxPending)
            return false;
        pending_.push_back(std::move(pending));
    }
    wake_.notify_all();
    return true;
}

bool ActivationScheduler::cancel(const QString& id)
{
    std::lock_guard<std::mutex> lock(mutex_);
    const auto it = std::find_if(pending_.begin(), pending_.end(), [&id](const Pending& p) { return p.id == id; });
    if (it == pending_.end())
        return false;
    pending_.erase(it);
    wake_.notify_all();
    return true;
}

std::vector<ActivationScheduler::Pending> ActivationScheduler::pending() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return pending_;
}

bool ActivationScheduler::holds(const QString& outputId) const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return std::any_of(pending_.begin(), pending_.end(),
                       [&outputId](const Pending& p) { return p.request.action.contains(outputId); });
}

void ActivationScheduler::run()
{
    pthread_setname_np(pthread_self(), "vltrn-is08");
    std::unique_lock<std::mutex> lock(mutex_);
    while (!stop_) {
        if (pending_.empty()) {
            wake_.wait(lock);
            continue;
        }
        // Of entries with equal times the one added first is taken.
        const auto next = std::min_element(pending_.begin(), pending_.end(),
                                           [](const Pending& a, const Pending& b) { return a.fireAtTai < b.fireAtTai; });
        // Asked again each time: the system clock may be stepped while an activation waits.
        const auto due = TaiTime::toSteady(next->fireAtTai) - lead_;
        if (std::chrono::steady_clock::now() < due) {
            // At most a second at a time, so a stepped clock is seen within one.
            wake_.wait_until(lock, std::min(due, std::chrono::steady_clock::now() + std::chrono::seconds(1)));
            // The wait gave up the lock, so the list may have changed and `next` may no longer be
            // valid; the loop has to choose again.
            continue;
        }
        Pending firing = std::move(*next);
        pending_.erase(next);
        lock.unlock();
        fire_(firing);
        lock.lock();
    }
}
