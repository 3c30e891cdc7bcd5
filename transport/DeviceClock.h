// The default output device as the clock: its callback runs the blocks and plays the monitor mix.
#pragma once

#include "transport/AudioClock.h"

#include <memory>
#include <string>

class DeviceClock : public AudioClock {
public:
    // Opens the default output device at 48 kHz, 512-sample blocks where it allows; null with
    // the reason when none opens.
    static std::unique_ptr<DeviceClock> open(std::string& error);
    ~DeviceClock() override;

    void stop() override;
    bool playsOnDevice() const override { return true; }
    // The device and its format, for the log.
    std::string describe() const;
    // Tests: the device manager, to add a callback of their own beside the engine's.
    juce::AudioDeviceManager& deviceManager() { return manager_; }

private:
    DeviceClock() = default;
    void startDevice() override;

    juce::AudioDeviceManager manager_;
    bool started_ = false;
};
