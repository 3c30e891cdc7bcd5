// Where each channel of a captured audio frame begins.
#pragma once

#include "NdiLib.h"

#include <cstddef>

// The floats from one channel's start to the next. The library may pad its channels, so the
// frame's stride is what counts; a stride of 0, or one shorter than a channel, is malformed and
// read as channels packed end to end.
inline size_t channelStrideOf(const NDIlib_audio_frame_v2_t& frame)
{
    const size_t samples = frame.no_samples > 0 ? size_t(frame.no_samples) : 0;
    if (frame.channel_stride_in_bytes <= 0)
        return samples;
    const size_t stride = size_t(frame.channel_stride_in_bytes) / sizeof(float);
    return stride < samples ? samples : stride;
}
