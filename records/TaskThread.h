// A thread of its own that runs one job at a time, started and waited for like a future.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <thread>

// The block's receive tasks and the video pass run every block; a thread kept for each of them
// starts a job without creating a thread or allocating. A job that throws ends quietly: the error
// stays with the job, as it would in a future nobody asks for its value.
//
// Threads: see THREADS.md (receive tasks, video pass). start, wait and waitFor from one owner
// thread at a time (the clock thread, or the stopping thread once no clock runs); the job runs
// on the task's own thread.
class TaskThread {
public:
    using Job = void (*)(void* context, size_t first, size_t last);

    // realtime: the thread runs at a real-time priority just below the software clock's where
    // the system allows it (receive tasks, which the clock thread waits for), else as usual.
    // name: what the thread is called in top, perf and gdb (15 characters at most).
    explicit TaskThread(bool realtime = false, const char* name = "vltrn-task");
    ~TaskThread();  // waits for a running job, then ends the thread
    TaskThread(const TaskThread&) = delete;
    TaskThread& operator=(const TaskThread&) = delete;

    // Runs job(context, first, last) on the task's thread. The previous job must have been waited
    // for.
    void start(Job job, void* context, size_t first = 0, size_t last = 0);
    // A job was started and has not been waited for yet.
    bool launched() const { return launched_; }
    // Waits until the started job has finished; returns at once when none was started.
    void wait();
    // As wait, for at most the given time; true when no job is left running.
    bool waitFor(std::chrono::nanoseconds limit);

private:
    void run();

    std::mutex mutex_;
    std::condition_variable wake_;
    std::condition_variable done_;
    Job job_ = nullptr;
    void* context_ = nullptr;
    size_t first_ = 0;
    size_t last_ = 0;
    bool pending_ = false;  // a job is started and not finished (under mutex_)
    bool quit_ = false;
    bool launched_ = false;  // owner thread only
    const char* name_;
    std::thread thread_;
};
