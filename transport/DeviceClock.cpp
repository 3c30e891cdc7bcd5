// The default output device as the clock: its callback runs the blocks and plays the monitor mix.
#include "transport/DeviceClock.h"

#include <sstream>

std::unique_ptr<DeviceClock> DeviceClock::open(std::string& error)
{
    std::unique_ptr<DeviceClock> clock(new DeviceClock());
    juce::AudioDeviceManager::AudioDeviceSetup setup;
    setup.sampleRate = 48000;
    setup.bufferSize = 512;
    setup.useDefaultInputChannels = true;
    setup.useDefaultOutputChannels = true;
    juce::String failed = clock->manager_.initialise(0, 2, nullptr, true, "", &setup);
    // Without a sound card the audio library can report success and yet open nothing.
    if (failed.isEmpty() && clock->manager_.getCurrentAudioDevice() == nullptr)
        failed = "no output device opened";
    if (failed.isNotEmpty()) {
        error = failed.toStdString();
        clock->manager_.closeAudioDevice();
        return nullptr;
    }
    return clock;
}

DeviceClock::~DeviceClock()
{
    stop();
}

void DeviceClock::startDevice()
{
    started_ = true;
    manager_.addAudioCallback(&deviceCallback());
}

void DeviceClock::stop()
{
    if (!started_)
        return;
    started_ = false;
    manager_.removeAudioCallback(&deviceCallback());
    manager_.closeAudioDevice();
}

std::string DeviceClock::describe() const
{
    const juce::AudioDeviceManager::AudioDeviceSetup current = manager_.getAudioDeviceSetup();
    std::ostringstream text;
    text << "out dev " << current.outputDeviceName.toStdString() << ",\n in dev "
         << current.inputDeviceName.toStdString() << ",\n sample rate " << current.sampleRate
         << ",\n buffer size " << current.bufferSize << ",\n in ch " << current.inputChannels.toInteger()
         << ",\n out ch " << current.outputChannels.toInteger() << "\n use default input "
         << (current.useDefaultInputChannels ? "true" : "false") << "\n use default output "
         << (current.useDefaultOutputChannels ? "true" : "false");
    return text.str();
}
