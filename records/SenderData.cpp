// A complete sender as it travels in a SenderAdded command.
#include "records/SenderData.h"

#include "NdiNetwork.h"

#include <algorithm>
#include <cstddef>

SenderData::SenderData(std::string senderName)
    : name(std::move(senderName)), senderRecord(std::make_unique<NDISenderData>())
{
    senderRecord->monitor = isMonitorName(name);
}

void SenderData::setupNdiSenderData(int numChannels, int sampleRate, int samplesPerBlock, bool makeSender)
{
    NDISenderData& record = *senderRecord;
    const int channels = std::max(0, numChannels);
    const int samples = std::max(0, samplesPerBlock);

    // The engine's pictures go out as the source delivered them, on the video pass: a sender
    // that paced them would sleep to the frame rate inside every send.
    record.sendSettings.clock_video = false;
    record.sendSettings.clock_audio = false;
    record.nameCopy = name;
    record.sendSettings.p_ndi_name = record.nameCopy.c_str();
    record.sendSettings.p_groups = NdiNetwork::groupsOrNull();

    record.channels.resize(size_t(channels));

    NDIlib_audio_frame_v2_t& frame = record.audioFrame;
    delete[] frame.p_data;  // a record prepared again must not leak its first buffer
    frame.sample_rate = sampleRate;
    frame.no_channels = channels;
    frame.no_samples = samples;
    frame.channel_stride_in_bytes = 4 * samples;
    frame.timecode = NDIlib_send_timecode_synthesize;
    const size_t total = size_t(channels) * size_t(samples);
    frame.p_data = new float[total];

    // A delay given before the buffers existed gets its ring now; nobody else sees the record.
    DelayBuffer& delay = record.delayBuffer;
    delay.audioRing = AudioDelayRing(delay.delaySeconds.load(std::memory_order_acquire),
                                     frame.sample_rate, frame.no_samples, frame.no_channels);

    std::fill(frame.p_data, frame.p_data + total, 0.0f);
    record.mixer = ChannelMixer(size_t(channels));
    record.feeds.assign(size_t(channels), NDISenderData::ChannelFeeds());
    record.meters = std::make_unique<ChannelMeters>(size_t(channels));
    record.meters->setChannels(size_t(channels));

    if (!makeSender || record.monitor || record.sendInstance != nullptr)
        return;
    record.sendInstance = NDIlib_send_create_v2(&record.sendSettings);
    record.fullName.clear();
    record.failure.clear();
    if (record.sendInstance == nullptr) {
        record.failure = kSenderNotOnNetwork;
        return;
    }
    const NDIlib_source_t* source = NDIlib_send_get_source_name(record.sendInstance);
    if (source && source->p_ndi_name)
        record.fullName = source->p_ndi_name;
}
