// The NDI sender, audio frame and delay line of one sender.
#include "controller/NDISenderData.h"

#include <functional>
#include <mutex>

NDISenderData::NDISenderData() = default;

NDISenderData::~NDISenderData()
{
    if (delayTask.valid())
        delayTask.wait();
    delete[] audioFrame.p_data;
}

void NDISenderData::setThreadSafeDelay(int delayMs)
{
    // The previous change must finish first: started side by side, the two tasks could take the
    // ring in either order and leave the older delay in force.
    if (delayTask.valid())
        delayTask.wait();
    delayTask = std::async(std::launch::async, applyDelay, std::ref(delayBuffer), delayMs);
}

void applyDelay(DelayBuffer& delayBuffer, int delayMs)
{
    std::lock_guard<std::mutex> lock(delayBuffer.ringMutex);
    delayBuffer.ready.store(false, std::memory_order_release);
    delayBuffer.delaySeconds.store(double(delayMs) / 1000.0, std::memory_order_release);
    delayBuffer.resetBuffers();
}
