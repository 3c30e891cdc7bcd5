// The housekeeping thread: builds and destroys, away from the clock thread, what the clock
// thread must never wait for.
#include "controller/Housekeeping.h"

#include "records/ThreadName.h"

#include <utility>

namespace {

// How often the wake handler runs without being asked: retired objects left by a block whose
// hand-over lock was busy are collected within this time.
constexpr auto kIdleWake = std::chrono::milliseconds(50);

}  // namespace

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
    changed_.notify_one();
}

void Housekeeping::wake()
{
    woken_.store(true, std::memory_order_release);
    // Signalled without the lock: the clock thread never waits for the mutex. A signal that
    // comes between the thread's check and its wait is caught by the idle wake-up.
    changed_.notify_one();
}

void Housekeeping::stop()
{
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stopping_ = true;
    }
    changed_.notify_one();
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
        TimePoint until = now + kIdleWake;
        if (!jobs_.empty() && jobs_.begin()->first < until)
            until = jobs_.begin()->first;
        if (changed_.wait_until(lock, until) == std::cv_status::timeout)
            woken_.store(true, std::memory_order_release);
    }
}
