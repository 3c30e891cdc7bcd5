// Wakes a thread's event loop from any other thread, through an eventfd the loop watches.
#include "ThreadWake.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <cstdint>

ThreadWake::ThreadWake(std::function<void()> onWake, QObject* parent)
    : QObject(parent), onWake_(std::move(onWake)), fd_(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC))
{
    if (fd_ < 0)
        qFatal("Cannot make an eventfd for the GUI thread's wake-ups");
    notifier_ = std::make_unique<QSocketNotifier>(fd_, QSocketNotifier::Read);
    connect(notifier_.get(), &QSocketNotifier::activated, this, &ThreadWake::woken);
}

ThreadWake::~ThreadWake()
{
    notifier_.reset();
    ::close(fd_);
}

void ThreadWake::wake()
{
    const uint64_t one = 1;
    // The counter only adds up: a full counter (after 2^64 - 2 wakes unread) would block a write,
    // which EFD_NONBLOCK turns into a failed one, and the thread is awake then anyway.
    [[maybe_unused]] const ssize_t written = ::write(fd_, &one, sizeof one);
}

void ThreadWake::woken()
{
    uint64_t count = 0;
    [[maybe_unused]] const ssize_t read = ::read(fd_, &count, sizeof count);
    onWake_();
}
