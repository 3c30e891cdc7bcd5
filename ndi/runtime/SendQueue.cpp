// One receiver's queue of whole messages waiting for its socket, encoded straight into memory
// reserved when the receiver connects.
#include "runtime/SendQueue.h"

#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace ndirt {

namespace {

size_t pageBytes()
{
    static const size_t page = size_t(sysconf(_SC_PAGESIZE));
    return page;
}

}  // namespace

SendQueue::SendQueue(size_t boundBytes)
    : bound_(std::min(boundBytes, kMaxQueuedBytes)), capacity_(kMaxMessageBytes + 2 * bound_)
{
    // Address space only: a page costs memory once a message is written into it, and the queue
    // keeps to the start of the region while it holds little.
    const size_t page = pageBytes();
    const size_t mapped = (capacity_ + page - 1) / page * page + 2 * page;
    void* p = mmap(nullptr, mapped, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (p == MAP_FAILED)
        return;
    region_ = static_cast<uint8_t*>(p);
    if (mprotect(region_ + page, mapped - 2 * page, PROT_READ | PROT_WRITE) != 0) {
        munmap(region_, mapped);
        region_ = nullptr;
        return;
    }
    base_ = region_ + page;
}

SendQueue::~SendQueue()
{
    if (region_) {
        const size_t page = pageBytes();
        munmap(region_, (capacity_ + page - 1) / page * page + 2 * page);
    }
}

size_t SendQueue::residentBytes() const
{
    if (!base_)
        return 0;
    // A vector a page of the region is the byte per page that mincore asks for: read in pieces
    // so that a large region needs no large table.
    const size_t page = pageBytes();
    unsigned char pages[4096];
    size_t resident = 0;
    for (size_t at = 0; at < capacity_; at += sizeof pages * page) {
        const size_t length = std::min(capacity_ - at, sizeof pages * page);
        if (mincore(base_ + at, length, pages) != 0)
            return 0;
        for (size_t i = 0; i < (length + page - 1) / page; ++i)
            resident += pages[i] & 1;
    }
    return resident * page;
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
    return capacity_ - at >= bytes ? at : kNowhere;
}

bool SendQueue::fits(size_t bytes, Kind kind) const
{
    if (count_ == 0)
        return bytes <= kMaxMessageBytes;
    const Entry& first = entries_[first_];
    const size_t behind = queued_ - first.length;
    const size_t audioBehind = queuedAudio_ - (first.kind == Kind::Audio ? first.length : 0);
    if (kind == Kind::Audio &&
        bytes > kMaxQueuedAudioBytes - std::min(audioBehind, kMaxQueuedAudioBytes))
        return false;
    return count_ < kMaxMessages && bytes <= bound_ - std::min(behind, bound_) &&
           place(bytes) != kNowhere;
}

void SendQueue::popFront()
{
    queued_ -= front().length;
    if (front().kind == Kind::Audio)
        queuedAudio_ -= front().length;
    first_ = (first_ + 1) % kMaxMessages;
    --count_;
    sent_ = 0;
}

void SendQueue::popBack()
{
    queued_ -= back().length;
    if (back().kind == Kind::Audio)
        queuedAudio_ -= back().length;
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
    while (count_ > 0 && !fits(bytes, kind) && sent_ == 0 && !writing_ && front().ready) {
        popFront();
        ++dropped_;
    }
    // Behind one that has begun: the whole backlog goes, the newest frame is next.
    if (!fits(bytes, kind))
        while (count_ > 1 && back().ready) {
            popBack();
            ++dropped_;
        }
    if (!fits(bytes, kind)) {
        ++dropped_;
        return nullptr;
    }
    const size_t at = place(bytes);
    slot = (first_ + count_) % kMaxMessages;
    entries_[slot] = Entry {at, bytes, false, kind};
    ++count_;
    queued_ += bytes;
    if (kind == Kind::Audio)
        queuedAudio_ += bytes;
    ++reservations_;
    return base_ + at;
}

void SendQueue::commit(size_t slot)
{
    entries_[slot].ready = true;
    --reservations_;
}

void SendQueue::commitSent(size_t slot, size_t bytes)
{
    commit(slot);
    sent_ = std::min(bytes, entries_[slot].length);
    sentBytes_[size_t(entries_[slot].kind)] += sent_;
    if (sent_ == entries_[slot].length)
        popFront();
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
