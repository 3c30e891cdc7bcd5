// Wakes a thread's event loop from any other thread, through an eventfd the loop watches.
#pragma once

#include <QObject>
#include <QSocketNotifier>

#include <functional>
#include <memory>

// Made and destroyed on the thread to wake (the GUI thread); wake() from any thread. Wakes that
// come before the thread looks make one call. A posted event would do the same, but its hand-over
// happens inside Qt's own locks; a write and a read on one descriptor are seen by the tools that
// check threads, as they are by the kernel.
class ThreadWake : public QObject {
    Q_OBJECT
public:
    explicit ThreadWake(std::function<void()> onWake, QObject* parent = nullptr);
    ~ThreadWake() override;

    // Any thread; never blocks, never allocates.
    void wake();

private:
    void woken();

    std::function<void()> onWake_;
    int fd_ = -1;
    std::unique_ptr<QSocketNotifier> notifier_;
};
