// One receiver's queue of whole messages waiting for its socket, encoded straight into memory
// reserved when the receiver connects.
#pragma once

#include "runtime/WireFormat.h"

#include <cstddef>
#include <cstdint>

namespace ndirt {

// Threads: see THREADS.md (the runtime's sender I/O thread). Made on that thread, destroyed there
// or by the sender's destructor; every other operation with the sender's lock held. Nothing here
// allocates or waits: the region is mapped once, at construction, and its pages are touched only
// as messages fill them.
//
// Bounds: at most kMaxMessages messages; behind the first one at most the queue's byte bound, and
// of audio at most kMaxQueuedAudioBytes, while an empty queue takes one message of any size up to
// kMaxMessageBytes. The byte bound is kMaxQueuedBytes for a receiver that takes pictures and
// kMaxQueuedAudioBytes for an audio-only one, so a slow peer costs what its kind of stream needs:
// pages are touched only as messages fill them, and the lowest gap is always taken. A message that
// does not fit makes room: while the first message has not begun to be written the oldest go, one
// by one; once it has begun (it is always finished, so the stream stays whole) everything queued
// behind it goes, so a receiver that fell a whole queue behind skips to the newest frames. If
// there is still no room, the new message is the one dropped.
class SendQueue {
public:
    static constexpr size_t kMaxMessages = 64;
    static constexpr size_t kMaxQueuedBytes = 64u << 20;
    // About a third of a second of 16 channels at 48 kHz: more is late for any listener.
    static constexpr size_t kMaxQueuedAudioBytes = 1u << 20;
    static constexpr size_t kMaxMessageBytes = kHeaderSize + kMaxPayload;

    // What a message carries, for the counts of bytes written.
    enum class Kind : uint8_t { Audio, Video, Metadata };
    static constexpr size_t kKinds = 3;

    // boundBytes: what may wait behind the first message (kMaxQueuedBytes or
    // kMaxQueuedAudioBytes). The region holds the largest message and twice the bound, so that a
    // message finds a gap however the ones before it have left it; a guard page on each side keeps
    // it a mapping of its own.
    explicit SendQueue(size_t boundBytes = kMaxQueuedBytes);
    ~SendQueue();
    SendQueue(const SendQueue&) = delete;
    SendQueue& operator=(const SendQueue&) = delete;

    // false: the region could not be mapped; the queue takes nothing.
    bool valid() const { return base_ != nullptr; }

    // Room for a message of `bytes`, made as the bounds above say; null when it is dropped. The
    // message is not written to the socket before commit(slot); until then nothing drops it.
    uint8_t* reserve(size_t bytes, size_t& slot, Kind kind);
    void commit(size_t slot);
    // The socket took `bytes` of a message straight from the caller's frame while the queue was
    // empty (nothing reserved, nothing being written): counted as if they had gone from here.
    void sentDirect(size_t bytes, Kind kind) { sentBytes_[size_t(kind)] += bytes; }
    // The message of slot, the only one, was written `bytes` in already: it goes on from there.
    void commitSent(size_t slot, size_t bytes);
    // Nothing queued, reserved or being written: a message may go straight to the socket.
    bool idle() const { return count_ == 0; }
    size_t bound() const { return bound_; }
    // Bytes of the region resident in memory now: the pages messages have touched.
    size_t residentBytes() const;
    size_t capacity() const { return capacity_; }

    // Writes committed messages, in order, as far as the socket takes them without waiting and
    // at most `budget` bytes; nothing while the I/O thread writes (below). false: the socket
    // failed.
    bool writeTo(int fd, size_t budget);

    // The I/O thread writes without the lock, so that a send never waits for a socket copy of a
    // thread that the scheduler has put aside: take() gives the unwritten rest of the first
    // message (null if none is committed or another write is under way) and marks it as being
    // written, so that nothing drops or moves it; written() says how far the write went.
    const uint8_t* take(size_t& bytes);
    void written(size_t bytes);

    bool empty() const { return count_ == 0; }
    // A committed message waits for the socket.
    bool writable() const { return count_ > 0 && entries_[first_].ready && !writing_; }
    // A reservation is being written into: the queue must live on.
    bool reserved() const { return reservations_ > 0; }
    size_t messages() const { return count_; }
    // Messages dropped since construction, the refused new ones included.
    uint64_t dropped() const { return dropped_; }
    // Bytes of messages of that kind handed to the socket since construction, counted as they
    // go (a message cut short by a failed socket counts what went).
    uint64_t sentBytes(Kind kind) const { return sentBytes_[size_t(kind)]; }

private:
    struct Entry {
        size_t begin = 0;
        size_t length = 0;
        bool ready = false;
        Kind kind = Kind::Audio;
    };

    Entry& front() { return entries_[first_]; }
    Entry& back() { return entries_[(first_ + count_ - 1) % kMaxMessages]; }
    bool fits(size_t bytes, Kind kind) const;
    size_t place(size_t bytes) const;  // kNowhere when no gap is big enough
    void popFront();
    void popBack();

    static constexpr size_t kNowhere = ~size_t(0);

    const size_t bound_;
    const size_t capacity_;
    uint8_t* region_ = nullptr;  // the mapping, guard pages included
    uint8_t* base_ = nullptr;
    Entry entries_[kMaxMessages];
    size_t first_ = 0;
    size_t count_ = 0;
    size_t queued_ = 0;  // bytes of every entry
    size_t queuedAudio_ = 0;  // bytes of the audio entries
    size_t sent_ = 0;    // bytes of the first entry already written
    size_t reservations_ = 0;
    bool writing_ = false;  // the first message is being written without the lock
    uint64_t dropped_ = 0;
    uint64_t sentBytes_[kKinds] = {};
};

}  // namespace ndirt
