// Counts the send calls that reach the NDI library with a null sender, which the built-in runtime
// forgives and the vendor's library need not; every call still goes on to the library.
#pragma once

#include "NdiLib.h"

#include <atomic>

// Swaps the library's send functions while it lives: make it before anything calls them (before
// the engine) and let it go after they stop.
class NullSendSpy {
public:
    NullSendSpy() : table_(const_cast<NdiFunctions&>(NdiLibrary::functions()))
    {
        real_ = table_;
        nullCalls = 0;
        audioSent = 0;
        videoSent = 0;
        table_.send_send_audio_v2 = [](NDIlib_send_instance_t sender, const NDIlib_audio_frame_v2_t* frame) {
            (sender ? audioSent : nullCalls)++;
            real_.send_send_audio_v2(sender, frame);
        };
        table_.send_send_video_v2 = [](NDIlib_send_instance_t sender, const NDIlib_video_frame_v2_t* frame) {
            (sender ? videoSent : nullCalls)++;
            real_.send_send_video_v2(sender, frame);
        };
        table_.send_get_no_connections = [](NDIlib_send_instance_t sender, uint32_t ms) {
            if (!sender)
                ++nullCalls;
            return real_.send_get_no_connections(sender, ms);
        };
        table_.send_get_source_name = [](NDIlib_send_instance_t sender) {
            if (!sender)
                ++nullCalls;
            return real_.send_get_source_name(sender);
        };
        table_.send_destroy = [](NDIlib_send_instance_t sender) {
            if (!sender)
                ++nullCalls;
            real_.send_destroy(sender);
        };
    }
    ~NullSendSpy() { table_ = real_; }
    NullSendSpy(const NullSendSpy&) = delete;
    NullSendSpy& operator=(const NullSendSpy&) = delete;

    static inline std::atomic<int> nullCalls {0};
    static inline std::atomic<int> audioSent {0};  // with a sender
    static inline std::atomic<int> videoSent {0};

private:
    NdiFunctions& table_;
    static inline NdiFunctions real_;
};
