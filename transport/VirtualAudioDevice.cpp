// The software block clock: one block of bufferSize samples every bufferSize / sampleRate s.
#include "transport/VirtualAudioDevice.h"

#include <cerrno>
#include <ctime>

namespace {

int64_t monotonicNs()
{
    timespec t {};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return int64_t(t.tv_sec) * 1000000000 + t.tv_nsec;
}

}  // namespace

VirtualAudioDevice::VirtualAudioDevice(uint32_t rate, int32_t blockSize)
    : juce::Thread("vltrn-clock"),
      juce::AudioIODevice("Virtual Audio Device", "Virtual Audio Device"),
      sampleRate(rate > 0 ? rate : 48000),
      bufferSize(blockSize > 0 ? blockSize : 512)
{
}

VirtualAudioDevice::~VirtualAudioDevice()
{
    stop();
}

int64_t VirtualAudioDevice::dueAfterAnchorNs(int64_t n) const
{
    // Whole seconds apart first, so the product stays far from overflow on long runs.
    const int64_t perSecond = int64_t(sampleRate);
    const int64_t samples = n * int64_t(bufferSize);
    return samples / perSecond * 1000000000 + samples % perSecond * 1000000000 / perSecond;
}

void VirtualAudioDevice::start(juce::AudioIODeviceCallback* newCallback)
{
    callback = newCallback;
    if (callback)
        callback->audioDeviceAboutToStart(this);
    overruns.start();
    // A real-time thread where the system allows it, as a sound card's own audio thread is: on a
    // busy machine the blocks then keep their schedule. Otherwise an ordinary thread.
    if (!startRealtimeThread(juce::Thread::RealtimeOptions {}))
        startThread();
}

void VirtualAudioDevice::stop()
{
    signalThreadShouldExit();
    // -1: no time-out, so the thread is never cancelled by force.
    waitForThreadToExit(-1);
    overruns.stop();
}

void VirtualAudioDevice::run()
{
    const juce::AudioIODeviceCallbackContext context {};
    int64_t anchor = monotonicNs();
    int64_t n = 0;  // blocks since the anchor
    while (!threadShouldExit()) {
        const int64_t a = monotonicNs();
        ++n;
        const int64_t deadline = anchor + dueAfterAnchorNs(n);
        if (callback)
            callback->audioDeviceIOCallbackWithContext(nullptr, 0, nullptr, 0, 0, context);
        const int64_t e = monotonicNs();
        if (deadline < e) {
            // Written by the reporter's thread: stderr's lock is not this thread's to wait on.
            overruns.note(e - a, e - deadline);
            // Not made up: the next block starts now and the schedule runs on from here.
            anchor = e;
            n = 0;
            continue;
        }
        const timespec due {time_t(deadline / 1000000000), long(deadline % 1000000000)};
        // An absolute deadline: a wake-up by a signal sleeps again to the same moment.
        while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &due, nullptr) == EINTR) {
        }
    }
}
