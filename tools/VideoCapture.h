// The video side of a probe's capture: picture count, rate, size and missing frame numbers.
#pragma once

#include <NdiTypes.h>

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>

// Pictures come from a peer: the fields are checked before the picture is read.
//
// Threads: one thread at a time (the probe's capture thread, then its main thread reports).
class VideoCapture {
public:
    static constexpr int kMaxSide = 16384;

    // time: when the picture arrived (or was read), in seconds. distinctOnly: a frame
    // synchroniser hands the same picture out again until a new one comes, so count each once.
    // False when the picture was set aside as malformed.
    bool add(const NDIlib_video_frame_v2_t& frame, double time, bool distinctOnly);

    nlohmann::ordered_json report() const;

private:
    int64_t frames_ = 0;
    int64_t gaps_ = 0;
    int width_ = 0;
    int height_ = 0;
    double first_ = 0.0;
    double last_ = 0.0;
    std::optional<uint32_t> lastNumber_;
    int64_t lastTimecode_ = 0;
    const uint8_t* lastData_ = nullptr;
};
