// What drives the blocks: a sound card's callback or the software clock, behind one interface.
#pragma once

#include <juce_audio_devices/juce_audio_devices.h>

// Threads: see THREADS.md (clock). start and stop from the owner's thread; clockStarting runs on
// the starting thread before the first block, clockBlock on the clock's own thread.
class AudioClock : private juce::AudioIODeviceCallback {
public:
    class Callback {
    public:
        // The format every block will have, before the first one.
        virtual void clockStarting(int sampleRate, int blockSize) = 0;
        // One block; outputs are the sound card's (null for the software clock).
        virtual void clockBlock(float* const* outputs, int numOutputs, int numSamples) = 0;

    protected:
        ~Callback() = default;
    };

    ~AudioClock() override = default;
    AudioClock(const AudioClock&) = delete;
    AudioClock& operator=(const AudioClock&) = delete;

    // Calls clockStarting on this thread, then runs the blocks until stop.
    void start(Callback& callback);
    // Returns once no block runs and none will.
    virtual void stop() = 0;
    // Whether the blocks play on a sound card (the monitor mix is heard).
    virtual bool playsOnDevice() const = 0;

protected:
    AudioClock() = default;
    // The device's callback, for the implementation to hand to its device.
    juce::AudioIODeviceCallback& deviceCallback() { return *this; }
    virtual void startDevice() = 0;

private:
    void audioDeviceIOCallbackWithContext(const float* const* inputs, int numInputs, float* const* outputs,
                                          int numOutputs, int numSamples,
                                          const juce::AudioIODeviceCallbackContext& context) override;
    void audioDeviceAboutToStart(juce::AudioIODevice* device) override;
    void audioDeviceStopped() override {}

    Callback* callback_ = nullptr;
};
