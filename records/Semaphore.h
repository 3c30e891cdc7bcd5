// A counting semaphore the clock thread may post: no lock, no allocation, a system call only
// when a thread waits on it.
#pragma once

#include <semaphore.h>

#include <chrono>

class Semaphore {
public:
    Semaphore();
    ~Semaphore();
    Semaphore(const Semaphore&) = delete;
    Semaphore& operator=(const Semaphore&) = delete;

    // Any thread, the clock thread included.
    void post();
    // Waits for a post, whatever signals come meanwhile.
    void wait();
    // Waits for a post until the steady clock reaches `until`; true when one was taken.
    bool waitUntil(std::chrono::steady_clock::time_point until);
    // Takes a post if one is there, without waiting.
    bool tryWait();

private:
    sem_t sem_;
};
