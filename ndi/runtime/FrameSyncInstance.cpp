// A frame synchroniser over one receiver: audio on the reader's clock, the latest picture.
#include "runtime/FrameSyncInstance.h"

#include "runtime/ReceiverInstance.h"
#include "runtime/SenderInstance.h"

#include <algorithm>

namespace ndirt {

// Sits between a receiver's thread, which delivers frames through the sink callbacks, and a reader
// that captures on its own clock. Audio goes through a synchroniser that resamples it to the
// reader's pace, while for video the newest picture replaces the one before. What a capture hands
// out stays on a lent list until the matching free call. Construction does not register with the
// receiver; attach() does.
FrameSyncInstance::FrameSyncInstance(ReceiverInstance* receiver) : receiver_(receiver) {}

FrameSyncInstance::~FrameSyncInstance() = default;

void FrameSyncInstance::attach()
{
    receiver_->attach(this);
}

void FrameSyncInstance::detach()
{
    receiver_->detach(this);
}

void FrameSyncInstance::onAudio(const AudioView& audio,
                                std::chrono::steady_clock::time_point arrival)
{
    // The planes lie back to back, so the stride equals the sample count: at 512 samples channel 1
    // starts 512 floats in.
    audio_.push(audio.data, audio.channels, audio.samples, audio.samples, audio.sampleRate,
                arrival);
}

void FrameSyncInstance::onVideo(const Message& message, const VideoView& video)
{
    // Message and view change under one lock, so a capture cannot pair one picture's view with
    // another's payload.
    std::lock_guard<PiMutex> lock(mutex_);
    latest_ = message;
    latestView_ = video;
}

void FrameSyncInstance::onConnection(bool connected)
{
    // A new connection starts a new stream: what was buffered belongs to the old one.
    if (connected)
        audio_.reset();
}

void FrameSyncInstance::captureAudio(NDIlib_audio_frame_v2_t& frame, int sampleRate, int channels,
                                     int samples)
{
    frame = NDIlib_audio_frame_v2_t();
    frame.no_channels = 0;
    if (sampleRate < kMinSampleRate || sampleRate > kMaxSampleRate || samples <= 0 ||
        samples > kMaxSamples || channels < 0 || channels > kMaxChannels)
        return;
    // Asking for 0 channels means the source's own count, which is 0 until audio has come.
    const int count = channels > 0 ? channels : audio_.sourceChannels();
    frame.sample_rate = sampleRate;
    frame.no_samples = samples;
    frame.channel_stride_in_bytes = int(samples * sizeof(float));
    frame.timecode = timecodeNow();
    if (count <= 0) {
        return;  // no audio yet: no channels to hold, nothing to release
    }
    // The lock covers only the buffer lists; resampling runs outside it, so onVideo() need not
    // wait for it.
    std::vector<float> buffer;
    {
        std::lock_guard<PiMutex> lock(mutex_);
        if (!freeAudio_.empty()) {
            buffer = std::move(freeAudio_.back());
            freeAudio_.pop_back();
        }
    }
    buffer.resize(size_t(count) * size_t(samples));
    frame.no_channels =
        audio_.read(buffer.data(), count, samples, sampleRate, std::chrono::steady_clock::now());
    frame.p_data = buffer.data();
    std::lock_guard<PiMutex> lock(mutex_);
    // Moving a vector keeps its storage, so the pointer in the frame stays valid and serves as the
    // key for freeAudio().
    lentAudio_.emplace_back(buffer.data(), std::move(buffer));
}

void FrameSyncInstance::freeAudio(NDIlib_audio_frame_v2_t& frame)
{
    if (!frame.p_data)
        return;
    std::lock_guard<PiMutex> lock(mutex_);
    auto it = std::find_if(lentAudio_.begin(), lentAudio_.end(),
                           [&](const auto& entry) { return entry.first == frame.p_data; });
    if (it == lentAudio_.end())
        return;
    // The buffer is kept for a later capture, which need not allocate if its capacity suffices.
    freeAudio_.push_back(std::move(it->second));
    lentAudio_.erase(it);
}

void FrameSyncInstance::captureVideo(NDIlib_video_frame_v2_t& frame)
{
    frame = NDIlib_video_frame_v2_t();
    std::lock_guard<PiMutex> lock(mutex_);
    if (!latest_.payload) {
        frame.timecode = 0;  // no picture yet
        return;
    }
    const VideoView& v = latestView_;
    frame.xres = v.xres;
    frame.yres = v.yres;
    frame.FourCC = NDIlib_FourCC_video_type_e(v.fourcc);
    frame.frame_rate_N = v.frameRateN;
    frame.frame_rate_D = v.frameRateD;
    frame.picture_aspect_ratio = v.aspect;
    frame.frame_format_type = NDIlib_frame_format_type_e(v.formatType);
    frame.timecode = v.timecode;
    frame.p_data = const_cast<uint8_t*>(v.data);
    frame.line_stride_in_bytes = v.lineStride;
    frame.timestamp = v.timestamp;
    // Holding the payload keeps the pixels alive after a newer picture arrives. Capturing one
    // picture twice adds two entries, and each free removes one.
    lentVideo_.emplace_back(v.data, latest_.payload);
}

void FrameSyncInstance::freeVideo(NDIlib_video_frame_v2_t& frame)
{
    if (!frame.p_data)
        return;
    std::lock_guard<PiMutex> lock(mutex_);
    auto it = std::find_if(lentVideo_.begin(), lentVideo_.end(),
                           [&](const auto& entry) { return entry.first == frame.p_data; });
    if (it != lentVideo_.end())
        lentVideo_.erase(it);
}

}  // namespace ndirt
