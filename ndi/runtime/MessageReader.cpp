// Reassembles whole messages from the byte stream of one connection.
#include "runtime/MessageReader.h"

#include <algorithm>
#include <cstring>

namespace ndirt {

size_t MessageReader::consume(const uint8_t* data, size_t size, Status& status)
{
    status = Status::Incomplete;
    if (broken_) {
        status = Status::Malformed;
        return 0;
    }
    size_t used = 0;
    if (headerFill_ < kHeaderSize) {
        const size_t n = std::min(size, kHeaderSize - headerFill_);
        std::memcpy(header_ + headerFill_, data, n);
        headerFill_ += n;
        used += n;
        if (headerFill_ < kHeaderSize)
            return used;
        if (!parseHeader(header_, current_)) {
            broken_ = true;
            status = Status::Malformed;
            return used;
        }
        payload_ = std::make_shared<std::vector<uint8_t>>();
        payload_->reserve(std::min<size_t>(current_.length, 1u << 20));
        payloadFill_ = 0;
    }
    const size_t n = std::min(size - used, size_t(current_.length) - payloadFill_);
    // Once the first megabyte has come, the rest is taken as announced: one move, instead of a
    // doubling that holds a large picture twice over.
    if (payloadFill_ + n > payload_->capacity())
        payload_->reserve(current_.length);
    payload_->insert(payload_->end(), data + used, data + used + n);
    payloadFill_ += n;
    used += n;
    if (payloadFill_ == current_.length) {
        haveMessage_ = true;
        headerFill_ = 0;
        status = Status::Ready;
    }
    return used;
}

Message MessageReader::take()
{
    Message message;
    if (haveMessage_) {
        message.type = current_.type;
        message.payload = std::move(payload_);
        haveMessage_ = false;
    }
    return message;
}

}  // namespace ndirt
