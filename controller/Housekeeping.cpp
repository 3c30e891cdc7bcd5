// The housekeeping thread: builds and destroys, away from the clock thread, what the clock
// thread must never wait for.
#include "controller/Housekeeping.h"

#include "records/ThreadName.h"

#include <utility>

Housekeeping::Housekeeping(Job onWake) : onWake_(std::move(onWake)) {}

void Housekeeping::start()
{
    std::lock_guard<std::mutex> lock(mutex_);
    if (!thread_.joinable() && !stopping_)
        thread_ = std::thread(&Housekeeping::run, this);
}

Housekeeping::~Housekeeping()
{
    stop();
}

void Housekeeping::post(Job job)
{
    postAfter(std::chrono::milliseconds(0), std::move(job));
}

void Housekeeping::postAfter(std::chrono::milliseconds delay, Job job)
{
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (stopping_)
            return;
        jobs_.emplace(std::chrono::steady_clock::now() + delay, std::move(job));
    }
    changed_.post();
}

void Housekeeping::wake()
{
    // One post for any number of wakes before the thread looks: the clock thread wakes it at
    // most once a block, and a slow round is then followed by one more, not by a backlog.
    if (!woken_.exchange(true, std::memory_order_acq_rel))
        changed_.post();
}

void Housekeeping::stop()
{
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stopping_ = true;
    }
    changed_.post();
    if (thread_.joinable())
        thread_.join();
}

void Housekeeping::run()
{
    nameThisThread("vltrn-housekeep");
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
        const TimePoint now = std::chrono::steady_clock::now();
        if (!jobs_.empty() && jobs_.begin()->first <= now) {
            Job job = std::move(jobs_.begin()->second);
            jobs_.erase(jobs_.begin());
            lock.unlock();
            job();
            lock.lock();
            continue;
        }
        if (stopping_) {
            jobs_.clear();  // later jobs are dropped: the engine is going
            lock.unlock();
            onWake_();
            return;
        }
        if (woken_.exchange(false, std::memory_order_acq_rel)) {
            lock.unlock();
            onWake_();
            lock.lock();
            continue;
        }
        const bool timed = !jobs_.empty();
        const TimePoint until = timed ? jobs_.begin()->first : TimePoint {};
        lock.unlock();
        if (timed)
            changed_.waitUntil(until);
        else
            changed_.wait();
        lock.lock();
    }
}
