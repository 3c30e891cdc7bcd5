// The single-instance guard: an 8-byte shared-memory segment whose existence means "running".
#include "RunGuard.h"

#include <QByteArray>
#include <QCryptographicHash>
#include <QFile>

#include <sys/ipc.h>
#include <sys/shm.h>
#include <csignal>
#include <cerrno>

namespace {

constexpr const char* kSemaphoreSalt = "_semaphore_lock_key";
constexpr const char* kSegmentSalt = "_shared_memory_key";
constexpr qsizetype kSegmentSize = 8;

QString generateKeyHash(const QString& key, const QString& salt)
{
    const QByteArray data = key.toUtf8() + salt.toUtf8();
    return QString::fromLatin1(QCryptographicHash::hash(data, QCryptographicHash::Sha1).toHex());
}

// Holds the system semaphore for one scope, so every early return gives it back.
class SemaphoreHold {
public:
    explicit SemaphoreHold(QSystemSemaphore& semaphore) : semaphore_(semaphore) { semaphore_.acquire(); }
    ~SemaphoreHold() { semaphore_.release(); }
    SemaphoreHold(const SemaphoreHold&) = delete;
    SemaphoreHold& operator=(const SemaphoreHold&) = delete;

private:
    QSystemSemaphore& semaphore_;
};

}  // namespace

RunGuard::RunGuard(const QString& key)
    : key_(key),
      memLockKey_(generateKeyHash(key, QString::fromLatin1(kSemaphoreSalt))),
      sharedmemKey_(generateKeyHash(key, QString::fromLatin1(kSegmentSalt))),
      sharedMem_(sharedmemKey_),
      memLock_(memLockKey_, 1, QSystemSemaphore::Open)
{
    // A holder killed with SIGKILL leaves its segment with no attachment: attaching a temporary
    // handle and letting it go removes the segment when it was the last one attached, and leaves
    // a live holder's segment alone.
    SemaphoreHold hold(memLock_);
    QSharedMemory fix(sharedmemKey_);
    fix.attach();
}

RunGuard::~RunGuard()
{
    release();
}

bool RunGuard::detectRunningInstance()
{
    if (sharedMem_.isAttached())
        return false;
    bool isRunning = false;
    {
        SemaphoreHold hold(memLock_);
        isRunning = sharedMem_.attach();
        if (isRunning) {
            // The instance that made the segment may be gone while a child it forked, killed or
            // orphaned before it ran its own program, still holds it: that is no instance.
            const key_t key = ::ftok(QFile::encodeName(sharedMem_.nativeKey()).constData(), 'Q');
            const int id = key == -1 ? -1 : ::shmget(key, 0, 0);
            shmid_ds info {};
            const bool known = id != -1 && ::shmctl(id, IPC_STAT, &info) == 0;
            sharedMem_.detach();
            if (known && info.shm_cpid > 0 && ::kill(info.shm_cpid, 0) != 0 && errno == ESRCH) {
                ::shmctl(id, IPC_RMID, nullptr);
                isRunning = false;
            }
        }
    }
    return isRunning;
}

bool RunGuard::claimInstance()
{
    if (detectRunningInstance())
        return false;
    bool created = false;
    {
        SemaphoreHold hold(memLock_);
        created = sharedMem_.create(kSegmentSize);
    }
    if (!created) {
        release();
        return false;
    }
    return true;
}

void RunGuard::release()
{
    SemaphoreHold hold(memLock_);
    if (sharedMem_.isAttached())
        sharedMem_.detach();
}
