// A frame synchroniser over one receiver: audio on the reader's clock, the latest picture.
#pragma once

#include "NdiTypes.h"
#include "runtime/AudioFrameSync.h"
#include "runtime/FrameSink.h"
#include "runtime/PiMutex.h"

#include <mutex>
#include <utility>
#include <vector>

namespace ndirt {

class ReceiverInstance;

// Thread rule: the receiver's thread delivers (FrameSink); capture and free from any thread.
// Captures never wait for the network. Buffers handed out are pooled: a freed one is reused by a
// later capture, so steady capturing allocates nothing.
class FrameSyncInstance : public FrameSink {
public:
    explicit FrameSyncInstance(ReceiverInstance* receiver);
    ~FrameSyncInstance() override;
    // Takes the receiver's frames over, and gives them back. The receiver calls into this object
    // from its own thread in between, so attach only once it is fully built and detach before
    // it is destroyed.
    void attach();
    void detach();
    FrameSyncInstance(const FrameSyncInstance&) = delete;
    FrameSyncInstance& operator=(const FrameSyncInstance&) = delete;

    void captureAudio(NDIlib_audio_frame_v2_t& frame, int sampleRate, int channels, int samples);
    void freeAudio(NDIlib_audio_frame_v2_t& frame);
    void captureVideo(NDIlib_video_frame_v2_t& frame);
    void freeVideo(NDIlib_video_frame_v2_t& frame);

    void onAudio(const AudioView& audio, std::chrono::steady_clock::time_point arrival) override;
    void onVideo(const Message& message, const VideoView& video) override;
    void onConnection(bool connected) override;

private:
    ReceiverInstance* receiver_;
    AudioFrameSync audio_;

    PiMutex mutex_;  // guards the pools and the latest picture; real-time readers take it
    std::vector<std::vector<float>> freeAudio_;
    std::vector<std::pair<float*, std::vector<float>>> lentAudio_;
    Message latest_;
    VideoView latestView_;
    std::vector<std::pair<const uint8_t*, Payload>> lentVideo_;
};

}  // namespace ndirt
