// The housekeeping thread: builds and destroys, away from the clock thread, what the clock
// thread must never wait for.
#pragma once

#include "records/Semaphore.h"

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <thread>

// Receivers with their frame synchronisers, delay rings and a loaded file's senders are made
// here and handed to the clock thread through the command queue; what the clock thread retires,
// task threads included, comes back here to be destroyed. Jobs run one at a time in the order
// they are due.
//
// Threads: see THREADS.md (housekeeping, hand-over). post, postAfter and stop from any thread
// but the clock thread (they allocate and take a lock held while jobs are queued); wake from any
// thread, the clock thread included (it only sets a flag and posts a semaphore: no lock, no
// allocation, never a wait).
class Housekeeping {
public:
    using Job = std::function<void()>;

    // onWake runs on the housekeeping thread after every wake() (several wakes before it runs
    // make one run), from start() on; jobs posted before start() wait for it. Nothing else wakes
    // the thread: idle, it sleeps until the next job is due.
    explicit Housekeeping(Job onWake);
    // Starts the thread, once whatever onWake and the jobs touch is ready.
    void start();
    ~Housekeeping();  // stop()
    Housekeeping(const Housekeeping&) = delete;
    Housekeeping& operator=(const Housekeeping&) = delete;

    void post(Job job);
    void postAfter(std::chrono::milliseconds delay, Job job);
    // Never waits: the thread runs its wake handler soon.
    void wake();
    // Runs the jobs already due and a last wake handler, drops the later ones and ends the
    // thread. Nothing runs afterwards.
    void stop();
    // Whether the calling thread is the housekeeping thread.
    bool onThisThread() const { return std::this_thread::get_id() == thread_.get_id(); }

private:
    using TimePoint = std::chrono::steady_clock::time_point;
    void run();

    Job onWake_;
    std::mutex mutex_;
    // Posted at every change the thread must look at: a wake, a job, the stop. A post between
    // the thread's last look and its wait is kept, so no wake is lost without a lock.
    Semaphore changed_;
    std::multimap<TimePoint, Job> jobs_;  // by due time; equal times keep their order
    bool stopping_ = false;
    std::atomic<bool> woken_ {false};
    std::thread thread_;
};
