// The software block clock: one block of bufferSize samples every bufferSize / sampleRate s, when
// no output device opens or the one in use is lost (48000 / 512 unless told otherwise).
#pragma once

#include "transport/OverrunReport.h"

#include <juce_audio_devices/juce_audio_devices.h>

#include <cstdint>

// Threads: start and stop from the owner's thread (the GUI thread); the callback runs on this
// device's own thread. It owns no audio buffers: each block calls the callback with none.
//
// Blocks start on a fixed schedule: block n of a run is due at anchor + n x period, slept to as
// an absolute time, so the time a wake-up overshoots never adds to the next period and the
// clock keeps exactly bufferSize x blocks = sampleRate samples a second. A block that ends after
// the next one was due is not made up: its overrun lines are handed to OverrunReport, which
// writes them off this thread, and the schedule starts again from that moment.
class VirtualAudioDevice : public juce::Thread, public juce::AudioIODevice {
public:
    // Blocks a second at the default format: 48000 / 512 = 93.75.
    static constexpr double kBlocksPerSecond = 48000.0 / 512.0;

    // The format it reports and keeps, fixed for its life: a clock that takes over from a lost
    // device keeps the blocks the engine was started with.
    explicit VirtualAudioDevice(uint32_t rate = 48000, int32_t blockSize = 512);
    ~VirtualAudioDevice() override;  // stops the thread

    juce::StringArray getOutputChannelNames() override { return {}; }
    juce::StringArray getInputChannelNames() override { return {}; }
    juce::Array<double> getAvailableSampleRates() override { return {double(sampleRate)}; }
    juce::Array<int> getAvailableBufferSizes() override { return {bufferSize}; }
    int getDefaultBufferSize() override { return bufferSize; }
    juce::String open(const juce::BigInteger&, const juce::BigInteger&, double, int) override { return {}; }
    void close() override {}
    bool isOpen() override { return true; }
    // Calls the callback's audioDeviceAboutToStart on this thread, then starts the clock, on a
    // real-time thread when the system permits one.
    void start(juce::AudioIODeviceCallback* newCallback) override;
    // Asks the clock to stop and waits until its thread has ended: never kills it, since it may
    // be inside the callback holding the engine's locks.
    void stop() override;
    bool isPlaying() override { return isThreadRunning(); }
    juce::String getLastError() override { return {}; }
    int getCurrentBufferSizeSamples() override { return bufferSize; }
    double getCurrentSampleRate() override { return double(sampleRate); }
    int getCurrentBitDepth() override { return 16; }
    juce::BigInteger getActiveOutputChannels() const override { return juce::BigInteger(2); }
    juce::BigInteger getActiveInputChannels() const override { return juce::BigInteger(2); }
    int getOutputLatencyInSamples() override { return 0; }
    int getInputLatencyInSamples() override { return 0; }

    // When block n of a schedule is due, in nanoseconds after its anchor: n x bufferSize /
    // sampleRate seconds, exact to the nanosecond however long the clock runs.
    int64_t dueAfterAnchorNs(int64_t n) const;

private:
    void run() override;

    const uint32_t sampleRate;
    const int32_t bufferSize;
    juce::AudioIODeviceCallback* callback = nullptr;
    OverrunReport overruns;
};
