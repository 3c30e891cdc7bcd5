// Waiting in the tests of Qt's side: the event loop pumped, and an engine's blocks run meanwhile
// when a test says how.
#pragma once

#include <QCoreApplication>
#include <QElapsedTimer>

#include <functional>

// What runs the engine's blocks while a test waits (an engine without a clock), when set.
inline std::function<void()> gBlock;

// Pumps the event loop, and the engine's blocks, until the condition holds or the limit has passed.
inline bool waitFor(const std::function<bool()>& condition, int limitMs = 10000)
{
    QElapsedTimer timer;
    timer.start();
    while (!condition()) {
        if (timer.elapsed() > limitMs)
            return false;
        if (gBlock)
            gBlock();
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    }
    return true;
}
