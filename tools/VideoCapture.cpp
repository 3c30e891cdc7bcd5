// The video side of a probe's capture: picture count, rate, size and missing frame numbers.
#include "VideoCapture.h"

#include "TestPicture.h"

#include <cmath>

// Refuses a picture whose pointer, size, stride or time is unusable, then folds the rest into
// running totals that report() turns into JSON. A repeat skipped under distinctOnly returns true
// before any total changes, so the caller does not count it as malformed. The size reported is
// that of the last picture counted.
bool VideoCapture::add(const NDIlib_video_frame_v2_t& frame, double time, bool distinctOnly)
{
    if (frame.p_data == nullptr || frame.xres < 1 || frame.yres < 1 || frame.xres > kMaxSide ||
        frame.yres > kMaxSide || !std::isfinite(time))
        return false;
    const bool uyvy = frame.FourCC == NDIlib_FourCC_video_type_UYVY;
    // Compared in 64 bits. A negative stride fails too, so the rows run forward from p_data.
    if (int64_t(frame.line_stride_in_bytes) < int64_t(frame.xres) * (uyvy ? 2 : 4))
        return false;
    const std::optional<uint32_t> number =
        uyvy ? TestPicture::read(frame.p_data, frame.xres, frame.yres, frame.line_stride_in_bytes)
             : std::nullopt;
    if (distinctOnly && frames_ > 0) {
        const bool same = number ? lastNumber_ && *number == *lastNumber_
                                 : frame.timecode == lastTimecode_ && frame.p_data == lastData_;
        if (same)
            return true;
    }
    // A number lower than the last (the sender restarted) is no gap.
    if (number && lastNumber_ && *number > *lastNumber_)
        gaps_ += int64_t(*number - *lastNumber_ - 1);
    if (number)
        lastNumber_ = number;
    lastTimecode_ = frame.timecode;
    lastData_ = frame.p_data;
    if (frames_ == 0)
        first_ = time;
    last_ = time;
    ++frames_;
    width_ = frame.xres;
    height_ = frame.yres;
    return true;
}

nlohmann::ordered_json VideoCapture::report() const
{
    nlohmann::ordered_json video;
    video["frames"] = frames_;
    // The first picture opens the span and completes no interval: 61 pictures over 2 s give 60 / 2
    // = 30 fps.
    const double fps = frames_ > 1 && last_ > first_ ? double(frames_ - 1) / (last_ - first_) : 0.0;
    video["fps"] = std::round(fps * 1000.0) / 1000.0;
    video["width"] = width_;
    video["height"] = height_;
    video["gaps"] = gaps_;
    return video;
}
