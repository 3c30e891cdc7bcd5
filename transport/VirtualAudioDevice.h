// The software block clock: 94 blocks a second at 48000 Hz when no output device opens.
#pragma once

#include <juce_audio_devices/juce_audio_devices.h>

#include <array>
#include <cstdint>

// Threads: start and stop from the owner's thread (the GUI thread); the callback runs on this
// device's own thread. It owns no audio buffers: each block calls the callback with none.
class VirtualAudioDevice : public juce::Thread, public juce::AudioIODevice {
public:
    static constexpr int kBlocksPerSecond = 94;
    // Samples' worth of time of each block: 34 of 510 and 60 of 511, 48000 in all; each half
    // sums to 24000.
    static const std::array<int32_t, kBlocksPerSecond> numerators;

    VirtualAudioDevice();
    ~VirtualAudioDevice() override;  // stops the thread

    juce::StringArray getOutputChannelNames() override { return {}; }
    juce::StringArray getInputChannelNames() override { return {}; }
    juce::Array<double> getAvailableSampleRates() override { return {48000.0}; }
    juce::Array<int> getAvailableBufferSizes() override { return {bufferSize}; }
    int getDefaultBufferSize() override { return bufferSize; }
    juce::String open(const juce::BigInteger&, const juce::BigInteger&, double, int) override { return {}; }
    void close() override {}
    bool isOpen() override { return true; }
    // Calls the callback's audioDeviceAboutToStart on this thread, then starts the clock.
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

    // The duration of one block of `samples` samples' worth at 48000 Hz, in whole nanoseconds.
    static int32_t blockDurationNs(int32_t samples);

private:
    void run() override;

    uint32_t sampleRate = 48000;
    int32_t bufferSize = 512;
    int32_t cadenceIndex = 0;
    juce::AudioIODeviceCallback* callback = nullptr;
};
