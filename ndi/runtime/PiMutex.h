// A mutex whose holder, while a thread of higher priority waits for it, runs at that priority.
#pragma once

#include <pthread.h>

namespace ndirt {

// For locks that a real-time thread (the engine's clock, its receive tasks) shares with the
// runtime's own threads, which run at normal priority: without inheritance, a holder put aside
// by the scheduler for other normal threads keeps the real-time thread waiting for milliseconds,
// for a hold of microseconds. Any thread; a lock that fails raises the system error, as
// std::mutex does. Meets the Lockable requirements (std::lock_guard, std::unique_lock).
class PiMutex {
public:
    PiMutex();
    ~PiMutex();
    PiMutex(const PiMutex&) = delete;
    PiMutex& operator=(const PiMutex&) = delete;

    void lock();
    bool try_lock();
    void unlock();

private:
    pthread_mutex_t mutex_;
};

}  // namespace ndirt
