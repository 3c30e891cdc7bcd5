// A counting semaphore on the system's own.
#include "records/Semaphore.h"

#include <time.h>

#include <cerrno>

// Wraps a process-private semaphore that starts at zero, so a wait blocks until a post and each
// post lets one wait through.
Semaphore::Semaphore()
{
    sem_init(&sem_, 0, 0);
}

Semaphore::~Semaphore()
{
    sem_destroy(&sem_);
}

void Semaphore::post()
{
    sem_post(&sem_);
}

void Semaphore::wait()
{
    while (sem_wait(&sem_) != 0 && errno == EINTR) {
    }
}

bool Semaphore::waitUntil(std::chrono::steady_clock::time_point until)
{
    // steady_clock is CLOCK_MONOTONIC on Linux.
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(until.time_since_epoch()).count();
    // A negative time would make tv_nsec negative, which sem_clockwait rejects as invalid.
    if (ns <= 0)
        return tryWait();
    const timespec due {time_t(ns / 1000000000), long(ns % 1000000000)};
    for (;;) {
        if (sem_clockwait(&sem_, CLOCK_MONOTONIC, &due) == 0)
            return true;
        // The due time is absolute, so retrying after a signal does not lengthen the wait.
        if (errno != EINTR)
            return false;
    }
}

bool Semaphore::tryWait()
{
    return sem_trywait(&sem_) == 0;
}
