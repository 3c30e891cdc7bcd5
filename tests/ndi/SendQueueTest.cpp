// A receiver's send queue: what it keeps and drops, and that whatever it writes is whole.
#include "runtime/SendQueue.h"

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <random>
#include <vector>

namespace {

using ndirt::SendQueue;

// A socket pair whose reading end the test drains by hand.
struct Pipe {
    int fds[2] = {-1, -1};
    Pipe()
    {
        socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds);
        const int small = 64 << 10;
        setsockopt(fds[0], SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
    }
    ~Pipe()
    {
        close(fds[0]);
        close(fds[1]);
    }
    std::vector<uint8_t> drain()
    {
        std::vector<uint8_t> out;
        uint8_t buffer[1 << 16];
        ssize_t n;
        while ((n = recv(fds[1], buffer, sizeof buffer, MSG_DONTWAIT)) > 0)
            out.insert(out.end(), buffer, buffer + n);
        return out;
    }
};

// A message of `bytes` that says its number in every byte run: [number (4 bytes), length (4)],
// then the number's low byte over and over.
void fill(uint8_t* at, uint32_t number, uint32_t bytes)
{
    std::memcpy(at, &number, 4);
    std::memcpy(at + 4, &bytes, 4);
    std::memset(at + 8, int(number & 0xFF), bytes - 8);
}

bool push(SendQueue& queue, uint32_t number, uint32_t bytes,
          SendQueue::Kind kind = SendQueue::Kind::Audio)
{
    size_t slot = 0;
    uint8_t* at = queue.reserve(bytes, slot, kind);
    if (!at)
        return false;
    fill(at, number, bytes);
    queue.commit(slot);
    return true;
}

// Writes exactly `bytes` of the queue out, onto stream.
void writeSome(SendQueue& queue, Pipe& pipe, std::vector<uint8_t>& stream, size_t bytes)
{
    const size_t end = stream.size() + bytes;
    while (stream.size() < end) {
        ASSERT_TRUE(queue.writeTo(pipe.fds[0], end - stream.size()));
        const auto more = pipe.drain();
        stream.insert(stream.end(), more.begin(), more.end());
    }
}

// Writes the queue out to its end, onto stream.
void writeAll(SendQueue& queue, Pipe& pipe, std::vector<uint8_t>& stream)
{
    while (!queue.empty()) {
        ASSERT_TRUE(queue.writeTo(pipe.fds[0], 1 << 20));
        const auto more = pipe.drain();
        stream.insert(stream.end(), more.begin(), more.end());
    }
}

// Splits a written stream back into its messages' numbers; false if any message is not whole.
bool numbers(const std::vector<uint8_t>& stream, std::vector<uint32_t>& out)
{
    for (size_t at = 0; at < stream.size();) {
        if (stream.size() - at < 8)
            return false;
        uint32_t number, bytes;
        std::memcpy(&number, &stream[at], 4);
        std::memcpy(&bytes, &stream[at + 4], 4);
        if (bytes < 8 || stream.size() - at < bytes)
            return false;
        for (size_t i = 8; i < bytes; ++i)
            if (stream[at + i] != uint8_t(number & 0xFF))
                return false;
        out.push_back(number);
        at += bytes;
    }
    return true;
}

}  // namespace

TEST(SendQueue, KeepsTheBoundsAndDropsTheOldestOrTheBacklogBehindAMessageBegun)
{
    struct Case {
        const char* what;
        std::vector<uint32_t> sizes;  // pushed in order, numbered from 1
        size_t writeAfter;            // a write after this many pushes (0: none)
        size_t writeBytes;            // of this many bytes
        std::vector<uint32_t> kept;   // the numbers written in the end
    };
    constexpr uint32_t kBound = uint32_t(SendQueue::kMaxQueuedBytes);
    const std::vector<uint32_t> many(SendQueue::kMaxMessages + 3, 1000);
    std::vector<uint32_t> newest;
    for (uint32_t n = 4; n <= many.size(); ++n)
        newest.push_back(n);
    constexpr uint32_t kPicture = 4 << 20;
    constexpr uint32_t kBlock = 32 << 10;
    const Case cases[] = {
        {"a full count loses the oldest", many, 0, 0, newest},
        {"over the bytes the oldest go", {kBound / 2, kBound / 2, kBound / 2, 100}, 0, 0, {2, 3, 4}},
        {"an empty queue takes the largest message", {uint32_t(SendQueue::kMaxMessageBytes), 100}, 0, 0, {1, 2}},
        {"behind a message begun the backlog goes", {kBound / 2, 1000, kBound / 2, kBound / 2}, 1, 100, {1, 4}},
        {"a message bigger than the bound empties a queue not begun", {100, kBound + 1, 200}, 0, 0, {2, 3}},
        // A picture written out while a block waits behind it: the next block goes before the
        // waiting one in the region, and the next picture still finds room. Nothing is lost.
        {"pictures and blocks within the bounds all pass", {kPicture, kBlock, kBlock, kPicture}, 2, kPicture,
         {1, 2, 3, 4}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        SendQueue queue(SendQueue::kMaxQueuedBytes);
        ASSERT_TRUE(queue.valid());
        Pipe pipe;
        std::vector<uint8_t> stream;
        uint32_t number = 0;
        for (uint32_t bytes : c.sizes) {
            // Blocks are audio, the rest pictures, which only the queue's byte bound limits.
            push(queue, ++number, bytes, bytes == kBlock ? SendQueue::Kind::Audio : SendQueue::Kind::Video);
            if (number == c.writeAfter)
                writeSome(queue, pipe, stream, c.writeBytes);
        }
        writeAll(queue, pipe, stream);
        std::vector<uint32_t> written;
        ASSERT_TRUE(numbers(stream, written));
        EXPECT_EQ(written, c.kept);
        EXPECT_EQ(queue.dropped(), c.sizes.size() - c.kept.size());
    }
}

TEST(SendQueue, MessagesOfEverySizeWrittenPieceByPieceComeOutWholeAndInOrder)
{
    // Sizes from a header's to a few megabytes, written in uneven pieces while more come: the
    // messages fill the gaps that those written leave, and some are dropped, but none is ever
    // cut or mixed with another. The bytes counted by kind are those of the messages written,
    // the dropped ones left out.
    std::mt19937 random(7);
    std::uniform_int_distribution<uint32_t> small(16, 40000);
    std::uniform_int_distribution<uint32_t> large(1 << 20, 6 << 20);
    std::uniform_int_distribution<size_t> piece(1, 3 << 20);
    SendQueue queue(SendQueue::kMaxQueuedBytes);
    ASSERT_TRUE(queue.valid());
    Pipe pipe;
    std::vector<uint8_t> stream;
    uint32_t pushed = 0;
    std::vector<uint32_t> sizes(1);  // by number
    for (int round = 0; round < 4000; ++round) {
        const bool picture = round % 7 == 0;
        const uint32_t bytes = picture ? large(random) : small(random);
        sizes.push_back(bytes);
        push(queue, ++pushed, bytes, picture ? SendQueue::Kind::Video : SendQueue::Kind::Audio);
        if (round % 3 == 0) {
            ASSERT_TRUE(queue.writeTo(pipe.fds[0], piece(random)));
            const auto more = pipe.drain();
            stream.insert(stream.end(), more.begin(), more.end());
        }
    }
    writeAll(queue, pipe, stream);
    std::vector<uint32_t> written;
    ASSERT_TRUE(numbers(stream, written));
    ASSERT_FALSE(written.empty());
    EXPECT_TRUE(std::is_sorted(written.begin(), written.end()));
    EXPECT_EQ(std::adjacent_find(written.begin(), written.end()), written.end());
    EXPECT_EQ(written.back(), pushed);
    EXPECT_EQ(written.size() + queue.dropped(), pushed);
    EXPECT_GT(queue.dropped(), 0u);

    uint64_t video = 0;
    for (uint32_t number : written)
        video += (number - 1) % 7 == 0 ? sizes[number] : 0;
    EXPECT_GT(video, 0u);
    EXPECT_EQ(queue.sentBytes(SendQueue::Kind::Video), video);
    EXPECT_EQ(queue.sentBytes(SendQueue::Kind::Audio), stream.size() - video);
    EXPECT_EQ(queue.sentBytes(SendQueue::Kind::Metadata), 0u);
}

TEST(SendQueue, AnAudioOnlyQueueHoldsAFewBlocksWhileAPictureQueueStillTakesTheLargestPicture)
{
    // A receiver that reads nothing: blocks pile up to the queue's bounds. What the queue holds
    // in memory is counted in pages actually resident, the way the process pays for them.
    constexpr uint32_t kBlock = 32 << 10;  // 16 channels of 512 samples
    struct Case {
        const char* what;
        size_t bound;
        size_t audioResidentAtMost;
    };
    const Case cases[] = {
        {"audio only", SendQueue::kMaxQueuedAudioBytes, SendQueue::kMaxQueuedAudioBytes + 2 * kBlock},
        // Audio has its own bound in a queue that takes pictures too.
        {"pictures too", SendQueue::kMaxQueuedBytes, SendQueue::kMaxQueuedAudioBytes + 2 * kBlock},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        SendQueue queue(c.bound);
        ASSERT_TRUE(queue.valid());
        EXPECT_EQ(queue.bound(), c.bound);
        EXPECT_EQ(queue.residentBytes(), 0u);
        uint32_t number = 0;
        for (int i = 0; i < 500; ++i)
            push(queue, ++number, kBlock);
        EXPECT_LE(queue.residentBytes(), c.audioResidentAtMost);
        EXPECT_GT(queue.dropped(), 400u);  // the oldest went, block by block

        // Emptied, either kind takes the largest message there is: an 8K picture.
        Pipe pipe;
        std::vector<uint8_t> stream;
        writeAll(queue, pipe, stream);
        std::vector<uint32_t> written;
        ASSERT_TRUE(numbers(stream, written));
        ASSERT_FALSE(written.empty());
        EXPECT_EQ(written.back(), number);
        size_t slot = 0;
        EXPECT_NE(queue.reserve(SendQueue::kMaxMessageBytes, slot, SendQueue::Kind::Video), nullptr);
        queue.commit(slot);
    }
}
