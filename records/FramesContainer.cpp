// Holder of the last captured audio block of one source.
#include "records/FramesContainer.h"

NDIlib_audio_frame_v2_t emptyAudioFrame()
{
    NDIlib_audio_frame_v2_t frame;
    frame.no_channels = 0;
    return frame;
}

FramesContainer::FramesContainer() : audioFrame(emptyAudioFrame()) {}

FramesContainer::~FramesContainer()
{
    freeAudio();
}

void FramesContainer::freeBuffer()
{
    freeAudio();
}

void FramesContainer::freeAudio()
{
    NDIlib_framesync_instance_t sync = frameSync.load(std::memory_order_acquire);
    if (!sync || !audioFrame.p_data)
        return;
    NDIlib_framesync_free_audio(sync, &audioFrame);
    // Reset at once: the synchroniser hands the same buffer to a later capture, which a second
    // release would take from its new holder.
    audioFrame = emptyAudioFrame();
}
