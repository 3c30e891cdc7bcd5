// One receiver's queue of whole messages waiting for its socket, encoded straight into memory
// reserved when the receiver connects.
#include "runtime/SendQueue.h"

#include <sys/mman.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>

namespace ndirt {

SendQueue::SendQueue()
{
    // Address space only: a page costs memory once a message is written into it, and the queue
    // keeps to the start of the region while it holds little.
    void* p = mmap(nullptr, kCapacity, PROT_READ | PROT_WRITE,
                   MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    base_ = p == MAP_FAILED ? nullptr : static_cast<uint8_t*>(p);
}

SendQueue::~SendQueue()
{
    if (base_)
        munmap(base_, kCapacity);
}

size_t SendQueue::place(size_t bytes) const
{
    // The lowest gap that holds the message: the order of the messages is the table's, not the
    // region's, so any gap will do, and the lowest keeps the pages in use to about what the
    // queue holds at its fullest.
    struct Span {
        size_t begin, end;
    };
    Span spans[kMaxMessages];
    for (size_t k = 0; k < count_; ++k) {
        const Entry& e = entries_[(first_ + k) % kMaxMessages];
        spans[k] = {e.begin, e.begin + e.length};
    }
    std::sort(spans, spans + count_, [](const Span& a, const Span& b) { return a.begin < b.begin; });
    size_t at = 0;
    for (size_t k = 0; k < count_; ++k) {
        if (spans[k].begin - at >= bytes)
            return at;
        at = spans[k].end;
    }
    return kCapacity - at >= bytes ? at : kNowhere;
}

bool SendQueue::fits(size_t bytes) const
{
    if (count_ == 0)
        return bytes <= kMaxMessageBytes;
    const size_t behind = queued_ - entries_[first_].length;
    return count_ < kMaxMessages && bytes <= kMaxQueuedBytes - std::min(behind, kMaxQueuedBytes) &&
           place(bytes) != kNowhere;
}

void SendQueue::popFront()
{
    queued_ -= front().length;
    first_ = (first_ + 1) % kMaxMessages;
    --count_;
    sent_ = 0;
}

void SendQueue::popBack()
{
    queued_ -= back().length;
    --count_;
}

uint8_t* SendQueue::reserve(size_t bytes, size_t& slot, Kind kind)
{
    if (!base_ || bytes == 0 || bytes > kMaxMessageBytes) {
        ++dropped_;
        return nullptr;
    }
    // The oldest go while none of them has begun to be written; a message being written or
    // filled stays.
    while (count_ > 0 && !fits(bytes) && sent_ == 0 && !writing_ && front().ready) {
        popFront();
        ++dropped_;
    }
    // Behind one that has begun: the whole backlog goes, the newest frame is next.
    if (!fits(bytes))
        while (count_ > 1 && back().ready) {
            popBack();
            ++dropped_;
        }
    if (!fits(bytes)) {
        ++dropped_;
        return nullptr;
    }
    const size_t at = place(bytes);
    slot = (first_ + count_) % kMaxMessages;
    entries_[slot] = Entry {at, bytes, false, kind};
    ++count_;
    queued_ += bytes;
    ++reservations_;
    return base_ + at;
}

void SendQueue::commit(size_t slot)
{
    entries_[slot].ready = true;
    --reservations_;
}

const uint8_t* SendQueue::take(size_t& bytes)
{
    if (!writable())
        return nullptr;
    writing_ = true;
    bytes = front().length - sent_;
    return base_ + front().begin + sent_;
}

void SendQueue::written(size_t bytes)
{
    writing_ = false;
    sent_ += bytes;
    sentBytes_[size_t(front().kind)] += bytes;
    if (sent_ == front().length)
        popFront();
}

bool SendQueue::writeTo(int fd, size_t budget)
{
    while (budget > 0 && writable()) {
        const Entry& e = front();
        const size_t chunk = std::min(budget, e.length - sent_);
        const ssize_t n = ::send(fd, base_ + e.begin + sent_, chunk, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n < 0)
            return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR;
        sent_ += size_t(n);
        sentBytes_[size_t(e.kind)] += size_t(n);
        budget -= size_t(n);
        if (sent_ == e.length)
            popFront();
    }
    return true;
}

}  // namespace ndirt
