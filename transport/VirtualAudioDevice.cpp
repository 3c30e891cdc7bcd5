// The software block clock: 94 blocks a second at 48000 Hz when no output device opens.
#include "transport/VirtualAudioDevice.h"

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <ctime>

const std::array<int32_t, VirtualAudioDevice::kBlocksPerSecond> VirtualAudioDevice::numerators = {
    510, 511, 511, 510, 511, 511, 510, 511, 511, 510, 511, 510, 511, 511, 510, 511,
    511, 510, 511, 511, 510, 511, 510, 511, 511, 510, 511, 511, 510, 511, 511, 510,
    511, 511, 510, 511, 510, 511, 511, 510, 511, 511, 510, 511, 511, 510, 511, 511,
    510, 511, 510, 511, 511, 510, 511, 511, 510, 511, 511, 510, 511, 511, 510, 511,
    510, 511, 511, 510, 511, 511, 510, 511, 511, 510, 511, 511, 510, 511, 510, 511,
    511, 510, 511, 511, 510, 511, 511, 510, 511, 511, 510, 511, 510, 511,
};

namespace {

int64_t monotonicNs()
{
    timespec t {};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return int64_t(t.tv_sec) * 1000000000 + t.tv_nsec;
}

}  // namespace

VirtualAudioDevice::VirtualAudioDevice()
    : juce::Thread("Virtual Audio Device"),
      juce::AudioIODevice("Virtual Audio Device", "Virtual Audio Device")
{
}

VirtualAudioDevice::~VirtualAudioDevice()
{
    stop();
}

int32_t VirtualAudioDevice::blockDurationNs(int32_t samples)
{
    return int32_t(std::llround(double(samples) * 1e9 / 48000.0));
}

void VirtualAudioDevice::start(juce::AudioIODeviceCallback* newCallback)
{
    callback = newCallback;
    if (callback)
        callback->audioDeviceAboutToStart(this);
    startThread();
}

void VirtualAudioDevice::stop()
{
    signalThreadShouldExit();
    // -1: no time-out, so the thread is never cancelled by force.
    waitForThreadToExit(-1);
}

void VirtualAudioDevice::run()
{
    const juce::AudioIODeviceCallbackContext context {};
    while (!threadShouldExit()) {
        cadenceIndex = (cadenceIndex + 1) % kBlocksPerSecond;
        const int64_t a = monotonicNs();
        const int32_t duration = blockDurationNs(numerators[size_t(cadenceIndex)]);
        const int64_t deadline = monotonicNs() + duration;
        if (callback)
            callback->audioDeviceIOCallbackWithContext(nullptr, 0, nullptr, 0, 0, context);
        const int64_t e = monotonicNs();
        if (deadline < e) {
            std::fprintf(stderr, "callbacks taking too long!\n");
            std::fflush(stderr);
            std::fprintf(stderr, "%lld\n", static_cast<long long>(e - a));
            std::fflush(stderr);
            std::fprintf(stderr, "%lld\n", static_cast<long long>(e - deadline));
            std::fflush(stderr);
        }
        const int64_t f = monotonicNs();
        if (deadline > f) {
            timespec rest {time_t((deadline - f) / 1000000000), long((deadline - f) % 1000000000)};
            while (nanosleep(&rest, &rest) != 0 && errno == EINTR) {
            }
        }
    }
}
