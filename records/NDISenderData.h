// One sender: its channels' routes, its video source, its NDI sender, audio frame and delay line.
#pragma once

#include "NdiLib.h"
#include "records/ChannelMeters.h"
#include "records/ChannelMixer.h"
#include "records/DelayBuffer.h"
#include "records/SenderChannel.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

class FramesContainer;

// Owns its audio buffer; never destroys its send instance (the controller does, on its
// housekeeping thread or at the stop). Threads: see THREADS.md (sender records): the audio side
// is the clock thread's, videoFrame, delayedVideoFrameSync and the delay line's video half the
// video pass's; both send through sendInstance.
struct NDISenderData {
    NDISenderData();
    ~NDISenderData();  // frees the audio buffer
    NDISenderData(const NDISenderData&) = delete;
    NDISenderData& operator=(const NDISenderData&) = delete;

    // Null for "Monitor", and for a sender the library would not make: no NDI call ever gets
    // a null one, since the vendor's library need not forgive it.
    NDIlib_send_instance_t sendInstance = nullptr;
    // The name the library announces it under (its machine name may not be the host's); empty
    // for "Monitor" and for a sender that was not made.
    std::string fullName;
    // Why the sender is not on the network, for the page; empty when it is (or is "Monitor").
    std::string failure;
    // The monitor mix: played on the sound card, never sent, delayed or given pictures. Set
    // once, when the record is made for the reserved name.
    bool monitor = false;

    // Each sender channel's inputs, level and label (no inputs: silent), and the source whose
    // pictures it carries (empty: none; always empty for "Monitor"). The clock thread changes
    // both in the queue step (a channel swapped whole with the one its command brings), the video
    // source under videoMutex; others read them under the model lock, the video pass the video
    // source under videoMutex.
    std::vector<SenderChannel> channels;
    std::string videoSource;
    NDIlib_send_create_t sendSettings;
    NDIlib_audio_frame_v2_t audioFrame;  // its data: channels x samples floats, planar, owned
    NDIlib_video_frame_v2_t videoFrame;  // only its time code: the last picture sent
    DelayBuffer delayBuffer;
    NDIlib_framesync_instance_t delayedVideoFrameSync = nullptr;
    std::string nameCopy;

    // The clock thread's mix of every channel with its ramps, and its channels' levels (read by
    // the GUI thread under the model lock); both sized when the record is prepared.
    ChannelMixer mixer;
    std::unique_ptr<ChannelMeters> meters = std::make_unique<ChannelMeters>();
    // Each channel's inputs as its crosspoints name them, resolved to the sources' containers and
    // frame-ready flags, with their gains and the channel's own (fader, mute) as linear factors,
    // whenever the routing or the sources change (clock thread, queue step), so that the transmit
    // step hashes no name and takes no logarithm; sized when the record is prepared. An input
    // whose source is not there yet is left out (silent).
    struct RoutedFeed {
        const FramesContainer* container = nullptr;
        int32_t channel = -1;
        const bool* ready = nullptr;
        float gain = 1.0f;
    };
    struct ChannelFeeds {
        RoutedFeed inputs[ChannelMixer::kMaxInputs];
        uint32_t count = 0;
        float gain = 1.0f;
        // How long the channel's last change glides (a recall's crossfade); 0: the mixer's 20 ms.
        int32_t rampSamples = 0;
    };
    std::vector<ChannelFeeds> feeds;
    // A delay change waits here for one block, so the audio before it can fade out; the next
    // frame into the new ring fades in. Clock thread only; the slot keeps the ring it replaced
    // until the next change hands it back to be freed.
    AudioDelayRing pendingRing;
    bool ringPending = false;
    bool fadeInNext = false;
};
