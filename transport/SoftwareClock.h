// The clock when no output device opens: the software block clock, nothing played locally.
#pragma once

#include "transport/AudioClock.h"
#include "transport/VirtualAudioDevice.h"

class SoftwareClock : public AudioClock {
public:
    SoftwareClock() = default;
    ~SoftwareClock() override;

    void stop() override;
    bool playsOnDevice() const override { return false; }

private:
    void startDevice() override;

    VirtualAudioDevice device_;
};
