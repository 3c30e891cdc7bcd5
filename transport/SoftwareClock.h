// The software block clock as the clock: nothing is played locally.
#pragma once

#include "transport/AudioClock.h"
#include "transport/VirtualAudioDevice.h"

class SoftwareClock : public AudioClock {
public:
    // The format its blocks have: 48000 / 512 when no device ever opened, the lost device's own
    // when it takes over from one.
    explicit SoftwareClock(int sampleRate = 48000, int blockSize = 512);
    ~SoftwareClock() override;

    void stop() override;
    bool playsOnDevice() const override { return false; }

private:
    void startDevice() override;

    VirtualAudioDevice device_;
};
