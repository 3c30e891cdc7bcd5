// A source's last captured audio block and the picture its video pass holds.
#include "records/AVFramesContainer.h"

namespace {

void releaseVideo(NDIlib_framesync_instance_t sync, NDIlib_video_frame_v2_t& frame)
{
    if (!sync || !frame.p_data)
        return;
    NDIlib_framesync_free_video(sync, &frame);
    frame = NDIlib_video_frame_v2_t();
}

}  // namespace

// The base destructor releases the audio frame after this one, so video goes first.
AVFramesContainer::~AVFramesContainer()
{
    releaseVideo(frameSync.load(std::memory_order_acquire), videoFrame);
}

void AVFramesContainer::freeBuffer()
{
    releaseVideo(frameSync.load(std::memory_order_acquire), videoFrame);
    freeAudio();
}
