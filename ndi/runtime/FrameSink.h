// Where a receiver delivers its frames while a frame synchroniser has taken it over.
#pragma once

#include "runtime/MessageReader.h"
#include "runtime/WireFormat.h"

#include <chrono>

namespace ndirt {

// Called on the receiver's thread, one call at a time.
class FrameSink {
public:
    virtual ~FrameSink() = default;
    virtual void onAudio(const AudioView& audio, std::chrono::steady_clock::time_point arrival) = 0;
    // The view points into message's payload, which the sink may keep.
    virtual void onVideo(const Message& message, const VideoView& video) = 0;
    virtual void onConnection(bool connected) = 0;
};

}  // namespace ndirt
