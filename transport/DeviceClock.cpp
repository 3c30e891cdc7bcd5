// The default output device as the clock: its callback runs the blocks and plays the monitor mix.
#include "transport/DeviceClock.h"

#include <sstream>

// Shared by open and openAt. Returns null with error set when no device opens, and leaves error
// alone on success.
std::unique_ptr<DeviceClock> DeviceClock::openWith(double sampleRate, int blockSize, std::string& error)
{
    std::unique_ptr<DeviceClock> clock(new DeviceClock());
    juce::AudioDeviceManager::AudioDeviceSetup setup;
    setup.sampleRate = sampleRate;
    setup.bufferSize = blockSize;
    setup.useDefaultInputChannels = true;
    setup.useDefaultOutputChannels = true;
    // Asks for no inputs, two outputs and no saved state, and lets JUCE fall back to a default
    // device. The rate and block size in setup are a request: the device may open at others, which
    // open accepts and openAt refuses.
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

std::unique_ptr<DeviceClock> DeviceClock::open(std::string& error)
{
    return openWith(48000, 512, error);
}

std::unique_ptr<DeviceClock> DeviceClock::openAt(int sampleRate, int blockSize, std::string& error)
{
    std::unique_ptr<DeviceClock> clock = openWith(sampleRate, blockSize, error);
    if (!clock)
        return nullptr;
    juce::AudioIODevice* device = clock->manager_.getCurrentAudioDevice();
    const int rate = int(device->getCurrentSampleRate());
    const int block = device->getCurrentBufferSizeSamples();
    // A device that opened at 44100 Hz when 48000 was asked for is closed again, and error names
    // both formats.
    if (rate != sampleRate || block != blockSize) {
        error = "the output device opened at " + std::to_string(rate) + " Hz, " + std::to_string(block) +
                " samples, not " + std::to_string(sampleRate) + " Hz, " + std::to_string(blockSize);
        clock->manager_.closeAudioDevice();
        return nullptr;
    }
    return clock;
}

DeviceClock::~DeviceClock()
{
    // Runs while manager_ still exists, so the callback is out of it before it is destroyed. After
    // an earlier stop this does nothing.
    stop();
}

void DeviceClock::startDevice()
{
    started_ = true;
    // Set before the callback is added: the device may report a failure as soon as it knows the
    // callback, and deviceLost drops reports while this is false.
    attached_.store(true, std::memory_order_release);
    manager_.addAudioCallback(&deviceCallback());
}

// Keeps the pointer, not a copy, so the text must outlive every later call of lost().
void DeviceClock::deviceLost(const char* why)
{
    if (attached_.load(std::memory_order_acquire))
        lost_.store(why, std::memory_order_release);
}

void DeviceClock::detach()
{
    // Cleared before the removal, because JUCE tells a callback being removed that its device
    // stopped, and deviceLost must not take that for a loss.
    attached_.store(false, std::memory_order_release);
    // Takes the lock the device holds through each callback: no block runs once it returns.
    manager_.removeAudioCallback(&deviceCallback());
}

void DeviceClock::stop()
{
    if (!started_)
        return;
    started_ = false;
    // Harmless after an earlier detach: JUCE ignores the removal of a callback it no longer holds.
    detach();
    manager_.closeAudioDevice();
}

std::string DeviceClock::describe() const
{
    const juce::AudioDeviceManager::AudioDeviceSetup current = manager_.getAudioDeviceSetup();
    std::ostringstream text;
    // The channel sets print as bit masks, so outputs 0 and 1 together show as 3.
    text << "out dev " << current.outputDeviceName.toStdString() << ",\n in dev "
         << current.inputDeviceName.toStdString() << ",\n sample rate " << current.sampleRate
         << ",\n buffer size " << current.bufferSize << ",\n in ch " << current.inputChannels.toInteger()
         << ",\n out ch " << current.outputChannels.toInteger() << "\n use default input "
         << (current.useDefaultInputChannels ? "true" : "false") << "\n use default output "
         << (current.useDefaultOutputChannels ? "true" : "false");
    return text.str();
}

std::string DeviceClock::summary() const
{
    const juce::AudioDeviceManager::AudioDeviceSetup current = manager_.getAudioDeviceSetup();
    // The cast to int keeps std::to_string from printing 48000.000000.
    return current.outputDeviceName.toStdString() + " at " + std::to_string(int(current.sampleRate)) + " Hz, " +
           std::to_string(current.bufferSize) + " samples";
}
