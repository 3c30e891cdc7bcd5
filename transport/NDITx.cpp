// The transmit step: fills every sender's frame from the blocks received, delays and sends it.
#include "transport/NDITx.h"

#include "controller/FramesContainer.h"
#include "controller/NDISenderData.h"
#include "controller/SenderData.h"

#include <algorithm>
#include <cstring>
#include <utility>

namespace {

// The source block a mapping takes its samples from, or null when the channel is silent.
const float* sourceChannel(const ChannelMapping& mapping, const SourceFrames& sourceFrames,
                           const SourceFrameReady& frameReady, int& sourceSamples)
{
    if (mapping.sourceChannel < 0)
        return nullptr;
    const auto frames = sourceFrames.find(mapping.sourceName);
    if (frames == sourceFrames.end() || !frames->second)
        return nullptr;
    const FramesContainer& container = *frames->second;
    const NDIlib_audio_frame_v2_t& block = container.audioFrame;
    if (!container.active || block.no_samples <= 0 || block.p_data == nullptr ||
        mapping.sourceChannel >= block.no_channels)
        return nullptr;
    const auto ready = frameReady.find(mapping.sourceName);
    if (ready == frameReady.end() || !ready->second)
        return nullptr;
    sourceSamples = block.no_samples;
    return block.p_data + size_t(mapping.sourceChannel) * size_t(block.no_samples);
}

}  // namespace

NDITx::NDITx(SenderRecords& senders, SourceFrames& sourceFrames, SourceFrameReady& frameReady,
             SenderChannelMappings& channelMappings)
    : _ndiSendersData(senders), _sourceFrames(sourceFrames), _sourceFrameReady(frameReady),
      _sendersChannelMappings(channelMappings)
{
}

void NDITx::setFormat(int32_t rate, int32_t size)
{
    sampleRate = rate;
    blockSize = size;
}

void NDITx::run()
{
    // Pass 1: fill every sender, "Monitor" included.
    for (auto& [name, record] : _ndiSendersData) {
        NDIlib_audio_frame_v2_t& frame = record->audioFrame;
        if (frame.p_data == nullptr || frame.no_samples <= 0 || frame.no_channels <= 0)
            continue;
        const size_t samples = size_t(frame.no_samples);
        const auto mappings = _sendersChannelMappings.find(name);
        const size_t mapped = mappings == _sendersChannelMappings.end() ? 0 : mappings->second.size();
        const size_t channels = size_t(frame.no_channels);
        for (size_t i = 0; i < channels; ++i) {
            float* destination = frame.p_data + i * samples;
            int sourceSamples = 0;
            const float* source =
                i < mapped ? sourceChannel(mappings->second[i], _sourceFrames, _sourceFrameReady,
                                           sourceSamples)
                           : nullptr;
            // A frame that came out of the delay ring still holds old audio: every channel
            // not copied is cleared, mapped or not.
            size_t copied = 0;
            if (source) {
                copied = std::min(samples, size_t(sourceSamples));
                std::memcpy(destination, source, copied * sizeof(float));
            }
            std::fill(destination + copied, destination + samples, 0.0f);
        }
    }

    // Pass 2: delay and send every sender but "Monitor". A delay line's ring is this
    // thread's own (a change arrives through the command queue as a whole new ring), so
    // nothing here waits for a rebuild.
    for (auto& [name, record] : _ndiSendersData) {
        if (name == kMonitorSender)
            continue;
        NDISenderData& sender = *record;
        NDIlib_audio_frame_v2_t& frame = sender.audioFrame;
        AudioDelayRing& ring = sender.delayBuffer.audioRing;
        if (ring.fits(frame))
            ring.pass(frame);
        if (frame.p_data)
            NDIlib_send_send_audio_v2(sender.sendInstance, &frame);
    }
}
