// The single-instance guard: an 8-byte shared-memory segment whose existence means "running".
#pragma once

#include <QSharedMemory>
#include <QString>
#include <QSystemSemaphore>

// Lives on the entry function's stack for the whole run. GUI thread only. The system semaphore
// serialises the segment operations of processes started at the same moment.
class RunGuard {
public:
    // Every instance passes the same fixed key. Clears a segment left behind by a holder that was
    // killed without running its destructor.
    explicit RunGuard(const QString& key);
    ~RunGuard();
    RunGuard(const RunGuard&) = delete;
    RunGuard& operator=(const RunGuard&) = delete;

    // True when another process holds the segment.
    bool detectRunningInstance();
    // True when this process now holds the segment.
    bool claimInstance();
    // Gives the segment up (nothing happens when this guard does not hold it).
    void release();

    // The derived keys: 40 lowercase hexadecimal characters each.
    const QString& memLockKey() const { return memLockKey_; }
    const QString& sharedmemKey() const { return sharedmemKey_; }

private:
    const QString key_;
    const QString memLockKey_;
    const QString sharedmemKey_;
    QSharedMemory sharedMem_;
    QSystemSemaphore memLock_;
};
