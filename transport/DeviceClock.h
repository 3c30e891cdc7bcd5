// The default output device as the clock: its callback runs the blocks and plays the monitor mix.
#pragma once

#include "transport/AudioClock.h"

#include <atomic>
#include <memory>
#include <string>

class DeviceClock : public AudioClock {
public:
    // Opens the default output device at 48 kHz, 512-sample blocks where it allows; null with
    // the reason when none opens.
    static std::unique_ptr<DeviceClock> open(std::string& error);
    // Opens the default output device at exactly this format, or not at all (null with the
    // reason): blocks that come back to a device keep the format the engine started with.
    static std::unique_ptr<DeviceClock> openAt(int sampleRate, int blockSize, std::string& error);
    ~DeviceClock() override;

    // Owner's thread. Removes the blocks' callback and returns once the block in flight has
    // finished; the device stays open until stop or the destructor, since closing one that died
    // can take a while.
    void detach();
    void stop() override;
    bool playsOnDevice() const override { return true; }
    // Any thread: null while the device runs, else what JUCE said of it (it stopped or failed).
    const char* lost() const { return lost_.load(std::memory_order_acquire); }
    // The device and its format, for the log.
    std::string describe() const;
    // The device's name and format on one line.
    std::string summary() const;
    // Tests: the device manager, to add a callback of their own beside the engine's.
    juce::AudioDeviceManager& deviceManager() { return manager_; }

private:
    DeviceClock() = default;
    static std::unique_ptr<DeviceClock> openWith(double sampleRate, int blockSize, std::string& error);
    void startDevice() override;
    void deviceLost(const char* why) override;

    juce::AudioDeviceManager manager_;
    bool started_ = false;
    // Set while the blocks' callback is in the device manager: a stop that comes after our own
    // removal is not a loss.
    std::atomic<bool> attached_ {false};
    std::atomic<const char*> lost_ {nullptr};
};
