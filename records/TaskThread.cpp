// A thread of its own that runs one job at a time, started and waited for like a future.
#include "records/TaskThread.h"

#include "records/ThreadName.h"

#include <pthread.h>
#include <sched.h>

namespace {

// Below the software clock's thread (the audio library's real-time default, 50 of 1 to 99), so
// the clock is never held up by the tasks it hands work to, while ordinary threads are.
constexpr int kRealtimePriority = 40;

}  // namespace

TaskThread::TaskThread(bool realtime, const char* name) : name_(name), thread_(&TaskThread::run, this)
{
    if (realtime) {
        sched_param param {};
        param.sched_priority = kRealtimePriority;
        // Refused without the right to it: the task then runs as an ordinary thread.
        pthread_setschedparam(thread_.native_handle(), SCHED_RR, &param);
    }
}

TaskThread::~TaskThread()
{
    wait();
    {
        std::lock_guard<std::mutex> lock(mutex_);
        quit_ = true;
    }
    wake_.notify_one();
    thread_.join();
}

void TaskThread::start(Job job, void* context, size_t first, size_t last)
{
    {
        std::lock_guard<std::mutex> lock(mutex_);
        job_ = job;
        context_ = context;
        first_ = first;
        last_ = last;
        pending_ = true;
    }
    launched_ = true;
    wake_.notify_one();
}

void TaskThread::wait()
{
    std::unique_lock<std::mutex> lock(mutex_);
    done_.wait(lock, [this] { return !pending_; });
    launched_ = false;
}

bool TaskThread::waitFor(std::chrono::nanoseconds limit)
{
    std::unique_lock<std::mutex> lock(mutex_);
    if (!done_.wait_for(lock, limit, [this] { return !pending_; }))
        return false;
    launched_ = false;
    return true;
}

void TaskThread::run()
{
    nameThisThread(name_);
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
        wake_.wait(lock, [this] { return pending_ || quit_; });
        if (!pending_)
            return;
        const Job job = job_;
        void* context = context_;
        const size_t first = first_;
        const size_t last = last_;
        lock.unlock();
        try {
            job(context, first, last);
        } catch (...) {
        }
        lock.lock();
        pending_ = false;
        done_.notify_all();
    }
}
