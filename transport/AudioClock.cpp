// What drives the blocks: a sound card's callback or the software clock, behind one interface.
#include "transport/AudioClock.h"

void AudioClock::start(Callback& callback)
{
    callback_ = &callback;
    startDevice();
}

void AudioClock::audioDeviceIOCallbackWithContext(const float* const*, int, float* const* outputs, int numOutputs,
                                                  int numSamples, const juce::AudioIODeviceCallbackContext&)
{
    callback_->clockBlock(outputs, numOutputs, numSamples);
}

void AudioClock::audioDeviceAboutToStart(juce::AudioIODevice* device)
{
    callback_->clockStarting(int(device->getCurrentSampleRate()), device->getCurrentBufferSizeSamples());
}
