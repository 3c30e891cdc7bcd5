// Reassembles whole messages from the byte stream of one connection.
#pragma once

#include "runtime/WireFormat.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

namespace ndirt {

using Payload = std::shared_ptr<std::vector<uint8_t>>;

struct Message {
    MessageType type = MessageType::Hello;
    Payload payload;  // its own allocation, so the data is aligned for floats
};

// One per connection, used by the thread that reads it. The payload grows as bytes arrive, so a
// peer that announces a large message and sends nothing makes it allocate nothing.
class MessageReader {
public:
    enum class Status { Incomplete, Ready, Malformed };

    // Consumes bytes up to the end of the current message at most; returns how many it took.
    // Ready: take() gives the message. Malformed: the stream cannot be trusted any further.
    size_t consume(const uint8_t* data, size_t size, Status& status);
    Message take();
    // A message has begun and is not complete yet.
    bool midMessage() const { return headerFill_ > 0 && !broken_; }

private:
    uint8_t header_[kHeaderSize] = {};
    size_t headerFill_ = 0;
    MessageHeader current_;
    Payload payload_;
    size_t payloadFill_ = 0;
    bool haveMessage_ = false;
    bool broken_ = false;
};

}  // namespace ndirt
