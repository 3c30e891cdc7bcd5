// The transmit step: fills every sender's frame from the blocks received, delays and sends it.
#include "transport/TransmitStep.h"

#include "records/ChannelRamp.h"
#include "records/FramesContainer.h"
#include "records/NDISenderData.h"
#include "records/SenderData.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <utility>

namespace {

// A gain in dB as a factor; "off" (minus infinity) is 0. The engine's rules keep the value in
// range before it gets here.
double gainFactor(double gainDb)
{
    return std::isinf(gainDb) && gainDb < 0 ? 0.0 : std::pow(10.0, gainDb / 20.0);
}

}  // namespace

TransmitStep::TransmitStep(SenderRecords& senders, const SourceTable& sources)
    : _ndiSendersData(senders), _sources(sources)
{
    // Each source at most once, and the engine keeps room for 1024 of them: marking never grows
    // the list on the clock thread.
    held_.reserve(1024);
}

void TransmitStep::setFormat(int32_t rate, int32_t size)
{
    sampleRate = rate;
    blockSize = size;
}

void TransmitStep::resolveRoutes()
{
    for (auto& entry : _ndiSendersData)
        for (size_t i = 0; i < entry.second->feeds.size(); ++i)
            resolveChannel(*entry.second, i);
}

void TransmitStep::resolveChannel(NDISenderData& record, size_t index)
{
    if (index >= record.feeds.size())
        return;
    NDISenderData::ChannelFeeds& feed = record.feeds[index];
    feed.count = 0;
    feed.gain = 1.0f;
    if (index >= record.channels.size())
        return;
    const SenderChannel& channel = record.channels[index];
    feed.gain = channel.muted ? 0.0f : float(gainFactor(channel.faderDb));
    for (const Crosspoint& input : channel.inputs) {
        if (feed.count >= ChannelMixer::kMaxInputs)
            break;
        FramesContainer* container = _sources.container(input.sourceName);
        if (!container || input.sourceChannel < 0)
            continue;
        NDISenderData::RoutedFeed& routed = feed.inputs[feed.count++];
        routed.container = container;
        routed.channel = input.sourceChannel;
        routed.ready = &container->frameReady;
        routed.gain = float(gainFactor(input.gainDb)) * (input.inverted ? -1.0f : 1.0f);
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
        const std::vector<NDISenderData::ChannelFeeds>& feeds = record->feeds;
        const size_t channels = size_t(frame.no_channels);
        // The meters take each channel's peak on the way in: the level of what the sender
        // carries now (a delayed sender sends it later).
        ChannelMeters& meters = *record->meters;
        meters.beginBlock();
        for (size_t i = 0; i < channels; ++i) {
            // A source that did not deliver this block is still a wanted input; the mixer finds
            // it has no samples.
            ChannelMixer::Input wanted[ChannelMixer::kMaxInputs];
            size_t count = 0;
            float gain = 1.0f;
            int32_t ramp = 0;
            if (i < feeds.size()) {
                const NDISenderData::ChannelFeeds& feed = feeds[i];
                gain = feed.gain;
                ramp = feed.rampSamples;
                for (; count < feed.count; ++count) {
                    const NDISenderData::RoutedFeed& routed = feed.inputs[count];
                    wanted[count] = {routed.container, routed.channel, routed.gain, routed.ready && *routed.ready};
                }
            }
            const float peak =
                record->mixer.fill(i, wanted, count, gain, frame.p_data + i * samples, samples, metering, ramp);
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
        entry.second->mixer.forEachHeld([this](const FramesContainer* container) {
            auto* held = const_cast<FramesContainer*>(container);
            if (!held->rampHold)
                held_.push_back(held);
            held->rampHold = true;
        });
}

bool TransmitStep::feedsFrom(const FramesContainer* container) const
{
    for (const auto& entry : _ndiSendersData)
        if (entry.second && entry.second->mixer.plays(container))
            return true;
    return false;
}
