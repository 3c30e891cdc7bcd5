// What drives the blocks: a sound card's callback or the software clock, behind one interface.
#pragma once

#include <juce_audio_devices/juce_audio_devices.h>

#include <string>

// Threads: see THREADS.md (clock). start and stop from the owner's thread; clockStarting runs on
// the starting thread before the first block, clockBlock on the clock's own thread.
class AudioClock : private juce::AudioIODeviceCallback {
public:
    class Callback {
    public:
        // The format every block will have, before the first one. Called once per start, even
        // when the blocks later move to another device.
        virtual void clockStarting(int sampleRate, int blockSize) = 0;
        // One block; outputs are the sound card's (null for the software clock).
        virtual void clockBlock(float* const* outputs, int numOutputs, int numSamples) = 0;
        // The blocks have moved: onto the software clock when the output device was lost
        // (onDevice false), or back onto a device. Watchdog thread, never the clock thread, once
        // the new clock runs; a clock that cannot move never calls it. Keep it short and never
        // wait here on the thread that calls stop: stop waits for this call to return.
        virtual void clockMoved(bool /*onDevice*/, const std::string& /*why*/) {}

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
    // Whether the blocks play on a sound card (the monitor mix is heard). Any thread.
    virtual bool playsOnDevice() const = 0;

protected:
    AudioClock() = default;
    // The device's callback, for the implementation to hand to its device.
    juce::AudioIODeviceCallback& deviceCallback() { return *this; }
    // The owner's callback, once start has been called.
    Callback& callback() const { return *callback_; }
    virtual void startDevice() = 0;
    // The device said it stopped or failed (JUCE's audioDeviceStopped, audioDeviceError), on
    // whichever thread the audio library calls from, the device's own included: note it, no more.
    // Also called when the implementation removes its own callback.
    virtual void deviceLost(const char* /*why*/) {}

private:
    void audioDeviceIOCallbackWithContext(const float* const* inputs, int numInputs, float* const* outputs,
                                          int numOutputs, int numSamples,
                                          const juce::AudioIODeviceCallbackContext& context) override;
    void audioDeviceAboutToStart(juce::AudioIODevice* device) override;
    void audioDeviceStopped() override { deviceLost("the output device stopped"); }
    void audioDeviceError(const juce::String&) override { deviceLost("the output device reported an error"); }

    Callback* callback_ = nullptr;
};
