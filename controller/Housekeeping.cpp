// The housekeeping thread: builds and destroys, away from the clock thread, what the clock
// thread must never wait for.
#include "controller/Housekeeping.h"

#include "records/ThreadName.h"

#include <cerrno>
#include <ctime>
#include <utility>

Housekeeping::Housekeeping(Job onWake) : onWake_(std::move(onWake))
{
    sem_init(&changed_, 0, 0);
}

void Housekeeping::start()
{
    std::lock_guard<std::mutex> lock(mutex_);
    if (!thread_.joinable() && !stopping_)
        thread_ = std::thread(&Housekeeping::run, this);
}

Housekeeping::~Housekeeping()
{
    stop();
    sem_destroy(&changed_);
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
    sem_post(&changed_);
}

void Housekeeping::wake()
{
    // One post for any number of wakes before the thread looks: the clock thread wakes it at
    // most once a block, and a slow round is then followed by one more, not by a backlog.
    if (!woken_.exchange(true, std::memory_order_acq_rel))
        sem_post(&changed_);
}

void Housekeeping::stop()
{
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stopping_ = true;
    }
    sem_post(&changed_);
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
        waitForChange(timed, until);
        lock.lock();
    }
}

void Housekeeping::waitForChange(bool timed, TimePoint until)
{
    if (!timed) {
        while (sem_wait(&changed_) != 0 && errno == EINTR) {
        }
        return;
    }
    // steady_clock is CLOCK_MONOTONIC on Linux.
    const auto since = std::chrono::duration_cast<std::chrono::nanoseconds>(until.time_since_epoch()).count();
    const timespec due {time_t(since / 1000000000), long(since % 1000000000)};
    while (sem_clockwait(&changed_, CLOCK_MONOTONIC, &due) != 0 && errno == EINTR) {
    }
}
