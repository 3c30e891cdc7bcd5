// A sender's A/V delay line: audio held back by whole blocks, or video by whole frames.
#include "records/DelayBuffer.h"

#include <cmath>

DelayBuffer::~DelayBuffer()
{
    releaseVideo();
}

void DelayBuffer::resetVideoRing(double seconds)
{
    videoReady.store(false, std::memory_order_release);
    // Pictures of an earlier delay or rate are not shown out of turn after the change.
    releaseVideo();
    videoRingSeconds = seconds;
    videoIndex = 0;
    videoRingLength = 0;
    if (seconds < 0.0 && frameRateN != 0 && frameRateD != 0)
        videoRingLength =
            size_t(std::floor(std::fabs(seconds * double(frameRateN) / double(frameRateD))));
    if (videoRing.size() < videoRingLength) {
        videoRing.resize(videoRingLength, NDIlib_video_frame_v2_t());
        videoRingSync.resize(videoRingLength, nullptr);
    }
    if (videoRingLength != 0)
        videoReady.store(true, std::memory_order_release);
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
