// The transmit step: fills every sender's frame from the blocks received, delays and sends it.
#include "transport/TransmitStep.h"

#include "records/FramesContainer.h"
#include "records/NDISenderData.h"
#include "records/SenderData.h"

#include <algorithm>
#include <cstring>
#include <utility>

TransmitStep::TransmitStep(SenderRecords& senders, SourceFrames& sourceFrames)
    : _ndiSendersData(senders), _sourceFrames(sourceFrames)
{
    held_.reserve(256);
}

void TransmitStep::setFormat(int32_t rate, int32_t size)
{
    sampleRate = rate;
    blockSize = size;
}

void TransmitStep::resolveRoutes()
{
    for (auto& entry : _ndiSendersData) {
        NDISenderData& record = *entry.second;
        std::vector<NDISenderData::RoutedFeed>& feeds = record.feeds;
        std::fill(feeds.begin(), feeds.end(), NDISenderData::RoutedFeed());
        const size_t mapped = std::min(feeds.size(), record.channels.size());
        for (size_t i = 0; i < mapped; ++i) {
            const SenderChannel& channel = record.channels[i];
            if (channel.inputs.empty())
                continue;
            const Crosspoint& input = channel.inputs.front();
            const auto frames = _sourceFrames.find(input.sourceName);
            if (frames == _sourceFrames.end() || !frames->second)
                continue;
            NDISenderData::RoutedFeed& feed = feeds[i];
            feed.container = frames->second.get();
            feed.channel = input.sourceChannel;
            feed.ready = &frames->second->frameReady;
        }
    }
}

void TransmitStep::run()
{
    // Pass 1: fill every sender, "Monitor" included. Every channel is written, mapped or not: a
    // frame that came out of the delay ring still holds old audio.
    for (auto& entry : _ndiSendersData) {
        NDISenderData* record = entry.second.get();
        NDIlib_audio_frame_v2_t& frame = record->audioFrame;
        if (frame.p_data == nullptr || frame.no_samples <= 0 || frame.no_channels <= 0)
            continue;
        const size_t samples = size_t(frame.no_samples);
        const std::vector<NDISenderData::RoutedFeed>& feeds = record->feeds;
        const size_t channels = size_t(frame.no_channels);
        // The meters take each channel's peak on the way in: the level of what the sender
        // carries now (a delayed sender sends it later).
        ChannelMeters& meters = *record->meters;
        meters.beginBlock();
        for (size_t i = 0; i < channels; ++i) {
            // A source that did not deliver this block is still the wanted feed; the ramp finds
            // it has no samples.
            ChannelRamp::Feed wanted;
            if (i < feeds.size() && feeds[i].container) {
                wanted.container = feeds[i].container;
                wanted.channel = feeds[i].channel;
                wanted.ready = feeds[i].ready && *feeds[i].ready;
            }
            const float peak = record->ramp.fill(i, wanted, frame.p_data + i * samples, samples, metering);
            if (metering)
                meters.publish(i, peak);
        }
    }

    // Pass 2: delay and send every sender but "Monitor". A delay line's ring is this
    // thread's own (a change arrives through the command queue as a whole new ring), so
    // nothing here waits for a rebuild. A new ring waits one block: the audio before it fades
    // out, and the first block into it fades in.
    for (auto& entry : _ndiSendersData) {
        NDISenderData& sender = *entry.second;
        if (sender.monitor)
            continue;
        NDIlib_audio_frame_v2_t& frame = sender.audioFrame;
        AudioDelayRing& ring = sender.delayBuffer.audioRing;
        const size_t channels = size_t(std::max(0, frame.no_channels));
        const size_t samples = size_t(std::max(0, frame.no_samples));
        if (sender.fadeInNext && frame.p_data) {
            ChannelRamp::fadeInFrame(frame.p_data, channels, samples);
            sender.fadeInNext = false;
        }
        if (ring.fits(frame))
            ring.pass(frame);
        if (sender.ringPending) {
            if (frame.p_data)
                ChannelRamp::fadeOutFrame(frame.p_data, channels, samples);
            std::swap(ring, sender.pendingRing);
            sender.ringPending = false;
            sender.fadeInNext = true;
        }
        // A sender the library would not make is filled, metered and delayed like the others,
        // but never handed to the library.
        if (frame.p_data && sender.sendInstance)
            NDIlib_send_send_audio_v2(sender.sendInstance, &frame);
    }
}

void TransmitStep::markHeldSources()
{
    for (FramesContainer* container : held_)
        container->rampHold = false;
    held_.clear();
    for (auto& entry : _ndiSendersData)
        entry.second->ramp.forEachHeld([this](const FramesContainer* container) {
            auto* held = const_cast<FramesContainer*>(container);
            if (!held->rampHold)
                held_.push_back(held);
            held->rampHold = true;
        });
}

bool TransmitStep::feedsFrom(const FramesContainer* container) const
{
    for (const auto& entry : _ndiSendersData)
        if (entry.second && entry.second->ramp.plays(container))
            return true;
    return false;
}
