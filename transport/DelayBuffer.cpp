// A sender's A/V delay line: audio held back by whole blocks, or video by whole frames.
#include "transport/DelayBuffer.h"

#include <algorithm>
#include <cmath>

DelayBuffer::~DelayBuffer()
{
    for (NDIlib_audio_frame_v2_t& slot : audioRing)
        delete[] slot.p_data;
    releaseVideo();
}

void DelayBuffer::resetBuffers()
{
    audioIndex = 0;
    videoIndex = 0;
    const double delay = delaySeconds.load(std::memory_order_acquire);
    // A record whose format is not known yet (no sample rate or block size) keeps its ring.
    if (delay > 0.0 && sampleRate != 0 && samplesPerBlock > 0) {
        const size_t length =
            size_t(std::floor(double(sampleRate) * delay / double(samplesPerBlock)));
        const size_t samples = size_t(std::max(0, numChannels)) * size_t(samplesPerBlock);
        audioRing.reserve(length);
        while (audioRing.size() < length) {
            NDIlib_audio_frame_v2_t slot;
            slot.sample_rate = sampleRate;
            slot.no_channels = numChannels;
            slot.no_samples = samplesPerBlock;
            slot.channel_stride_in_bytes = 4 * samplesPerBlock;
            slot.timecode = NDIlib_send_timecode_synthesize;
            slot.p_metadata = nullptr;
            slot.timestamp = 0;
            slot.p_data = new float[samples]();
            audioRing.push_back(slot);
        }
        // Set only once every slot exists: a failed allocation leaves the ring unused.
        ringLength = length;
    } else if (delay < 0.0 && frameRateN != 0 && frameRateD != 0) {
        const size_t length =
            size_t(std::floor(std::fabs(delay * double(frameRateN) / double(frameRateD))));
        if (videoRing.size() < length) {
            videoRing.resize(length, NDIlib_video_frame_v2_t());
            videoRingSync.resize(length, nullptr);
        }
        ringLength = length;
    } else {
        return;
    }
    if (ringLength != 0)
        ready.store(true, std::memory_order_release);
}

void DelayBuffer::releaseVideo()
{
    for (size_t i = 0; i < videoRing.size(); ++i) {
        NDIlib_video_frame_v2_t& picture = videoRing[i];
        NDIlib_framesync_instance_t& sync = videoRingSync[i];
        if (picture.p_data && sync)
            NDIlib_framesync_free_video(sync, &picture);
        picture = NDIlib_video_frame_v2_t();
        sync = nullptr;
    }
}
