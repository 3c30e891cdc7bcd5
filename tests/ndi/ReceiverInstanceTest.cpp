// A receiver fed by a hand-made sender: its queue stays within its byte bound, and a message
// larger than any frame the runtime carries ends the connection.
#include "runtime/ReceiverInstance.h"
#include "runtime/Registry.h"
#include "runtime/WireFormat.h"
#include "support/RuntimeDir.h"

#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

using namespace std::chrono_literals;

namespace {

// A sender that the test drives byte by byte: a claim in the registry and one accepted peer.
class HandMadeSender {
public:
    explicit HandMadeSender(const std::string& name)
        : registry_(ndirt::Registry::open()), claim_(registry_ ? registry_->claim(name) : nullptr)
    {
    }
    ~HandMadeSender()
    {
        if (fd_ >= 0)
            close(fd_);
    }
    bool claimed() const { return claim_ != nullptr; }

    bool accept(std::chrono::milliseconds limit = 5000ms)
    {
        pollfd p {claim_->listenFd(), POLLIN, 0};
        if (poll(&p, 1, int(limit.count())) != 1)
            return false;
        fd_ = ::accept4(claim_->listenFd(), nullptr, nullptr, SOCK_CLOEXEC);
        return fd_ >= 0;
    }

    // Blocking: returns once the receiver has taken every byte.
    bool write(const std::vector<uint8_t>& bytes)
    {
        size_t done = 0;
        while (done < bytes.size()) {
            pollfd p {fd_, POLLOUT, 0};
            if (poll(&p, 1, 5000) != 1)
                return false;
            const ssize_t n = ::send(fd_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL | MSG_DONTWAIT);
            if (n < 0 && (errno == EAGAIN || errno == EINTR))
                continue;
            if (n <= 0)
                return false;
            done += size_t(n);
        }
        return true;
    }

    // Whether the receiver closed the connection within the limit (what it sends is ignored).
    bool closedByPeer(std::chrono::milliseconds limit = 5000ms)
    {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        char buffer[4096];
        while (std::chrono::steady_clock::now() < deadline) {
            pollfd p {fd_, POLLIN, 0};
            if (poll(&p, 1, 100) == 1) {
                const ssize_t n = recv(fd_, buffer, sizeof buffer, MSG_DONTWAIT);
                if (n == 0 || (n < 0 && errno == ECONNRESET))
                    return true;
            }
        }
        return false;
    }

private:
    std::shared_ptr<ndirt::Registry> registry_;
    std::unique_ptr<ndirt::Registry::Claim> claim_;
    int fd_ = -1;
};

std::vector<uint8_t> picture(int xres, int yres, uint32_t fourcc, int bytesPerPixel, int64_t timecode)
{
    ndirt::VideoView view;
    view.xres = xres;
    view.yres = yres;
    view.fourcc = fourcc;
    view.frameRateN = 30000;
    view.frameRateD = 1001;
    view.formatType = NDIlib_frame_format_type_progressive;
    view.lineStride = xres * bytesPerPixel;
    view.timecode = timecode;
    ndirt::EncodedMessage message;
    ndirt::encodeVideo(view, message);
    return message.bytes;
}

std::vector<uint8_t> tone(int64_t timecode, int channels = 2, int samples = 16)
{
    std::vector<float> data(size_t(channels) * size_t(samples), 0.25f);
    ndirt::AudioView view;
    view.sampleRate = 48000;
    view.channels = channels;
    view.samples = samples;
    view.timecode = timecode;
    ndirt::EncodedMessage message;
    ndirt::encodeAudio(view, data.data(), size_t(samples), message);
    return message.bytes;
}

std::unique_ptr<ndirt::ReceiverInstance> receiverOf(
    const std::string& name, NDIlib_recv_bandwidth_e bandwidth = NDIlib_recv_bandwidth_highest)
{
    NDIlib_recv_create_v3_t settings;
    settings.source_to_connect_to.p_ndi_name = name.c_str();
    settings.bandwidth = bandwidth;
    settings.color_format = NDIlib_recv_color_format_native;
    return std::make_unique<ndirt::ReceiverInstance>(settings);
}

// The next frame of the kinds asked for, skipping status changes.
NDIlib_frame_type_e next(ndirt::ReceiverInstance& receiver, NDIlib_video_frame_v2_t* video,
                         NDIlib_audio_frame_v2_t* audio, uint32_t timeoutMs)
{
    for (int i = 0; i < 4; ++i) {
        const auto type = receiver.capture(video, audio, nullptr, timeoutMs);
        if (type != NDIlib_frame_type_status_change)
            return type;
    }
    return NDIlib_frame_type_none;
}

class Receiver : public ::testing::Test {
protected:
    RuntimeDir dir;
};

}  // namespace

TEST_F(Receiver, ItsQueueStaysWithinItsByteBoundAndKeepsTheNewestPictures)
{
    const std::string name = "HOST (Big Pictures)";
    HandMadeSender sender(name);
    ASSERT_TRUE(sender.claimed());
    auto receiver = receiverOf(name);
    ASSERT_TRUE(sender.accept());

    // 16 MiB pictures: eight of them are within the frame count bound, far over the byte bound.
    constexpr int kPictures = 8;
    for (int i = 0; i < kPictures; ++i)
        ASSERT_TRUE(sender.write(picture(2048, 2048, NDIlib_FourCC_video_type_BGRA, 4, 100 + i)));
    ASSERT_TRUE(sender.write(tone(1)));
    // The tone came after every picture on the stream: once it is there, they all were.
    NDIlib_audio_frame_v2_t audio;
    ASSERT_EQ(next(*receiver, nullptr, &audio, 5000), NDIlib_frame_type_audio);
    receiver->release(audio.p_data);

    EXPECT_LE(receiver->queuedBytes(), ndirt::ReceiverInstance::kMaxQueuedBytes);
    std::vector<int64_t> timecodes;
    NDIlib_video_frame_v2_t video;
    while (next(*receiver, &video, nullptr, 0) == NDIlib_frame_type_video) {
        timecodes.push_back(video.timecode);
        receiver->release(video.p_data);
    }
    ASSERT_FALSE(timecodes.empty());
    EXPECT_LE(timecodes.size(), ndirt::ReceiverInstance::kMaxQueuedBytes / (2048u * 2048u * 4u));
    // The ones kept are the newest, in order.
    for (size_t i = 0; i < timecodes.size(); ++i)
        EXPECT_EQ(timecodes[i], 100 + kPictures - int64_t(timecodes.size()) + int64_t(i));
    EXPECT_EQ(receiver->queuedBytes(), 0u);
}

TEST_F(Receiver, TakesTheLargestFrameTheRuntimeCarriesAndRefusesAnyLargerMessage)
{
    const std::string name = "HOST (Largest)";
    HandMadeSender sender(name);
    ASSERT_TRUE(sender.claimed());
    auto receiver = receiverOf(name);
    ASSERT_TRUE(sender.accept());

    // An 8K picture in the widest layout, beyond the queue's byte bound, is carried whole: it
    // is the only frame queued.
    ASSERT_TRUE(sender.write(picture(7680, 4320, NDIlib_FourCC_video_type_PA16, 2, 7)));
    NDIlib_video_frame_v2_t video;
    ASSERT_EQ(next(*receiver, &video, nullptr, 5000), NDIlib_frame_type_video);
    EXPECT_EQ(video.xres, 7680);
    EXPECT_EQ(video.FourCC, NDIlib_FourCC_video_type_PA16);
    receiver->release(video.p_data);

    // One byte more than the largest frame is refused from its header on: nothing is read for it.
    auto header = tone(2);
    header.resize(ndirt::kHeaderSize);
    const uint32_t length = ndirt::kMaxPayload + 1;
    std::memcpy(header.data() + 8, &length, sizeof length);
    ASSERT_TRUE(sender.write(header));
    EXPECT_TRUE(sender.closedByPeer());
}

TEST_F(Receiver, AudioNobodyCapturesStaysWithinAMegabyteWhateverWasAskedFor)
{
    // Blocks of 16 channels of 512 samples, a few seconds' worth, and nobody capturing: an
    // audio-only receiver and one that asked for pictures too keep only the newest third of a
    // second; the bound of the whole queue follows what was asked for.
    struct Case {
        NDIlib_recv_bandwidth_e bandwidth;
        size_t bound;
    };
    const Case cases[] = {
        {NDIlib_recv_bandwidth_audio_only, ndirt::ReceiverInstance::kMaxQueuedAudioBytes},
        {NDIlib_recv_bandwidth_highest, ndirt::ReceiverInstance::kMaxQueuedBytes},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.bandwidth);
        const std::string name = "HOST (Blocks " + std::to_string(int(c.bandwidth)) + ")";
        HandMadeSender sender(name);
        ASSERT_TRUE(sender.claimed());
        auto receiver = receiverOf(name, c.bandwidth);
        ASSERT_TRUE(sender.accept());
        EXPECT_EQ(receiver->queueBound(), c.bound);
        constexpr int kBlocks = 300;
        std::vector<uint8_t> stream;
        for (int i = 1; i <= kBlocks; ++i) {
            const auto block = tone(i, 16, 512);
            stream.insert(stream.end(), block.begin(), block.end());
        }
        ASSERT_TRUE(sender.write(stream));
        // Every block has been read once the performance call counts the last one.
        NDIlib_recv_performance_t total {}, dropped {};
        for (int i = 0; i < 500 && total.audio_frames < kBlocks; ++i) {
            std::this_thread::sleep_for(10ms);
            receiver->performance(&total, &dropped);
        }
        ASSERT_EQ(total.audio_frames, kBlocks);
        EXPECT_LE(receiver->queuedBytes(), ndirt::ReceiverInstance::kMaxQueuedAudioBytes);
        std::vector<int64_t> timecodes;
        NDIlib_audio_frame_v2_t audio;
        while (next(*receiver, nullptr, &audio, 0) == NDIlib_frame_type_audio) {
            EXPECT_EQ(audio.no_channels, 16);
            timecodes.push_back(audio.timecode);
            receiver->release(audio.p_data);
        }
        ASSERT_GE(timecodes.size(), 16u);
        EXPECT_EQ(timecodes.back(), kBlocks);
        EXPECT_EQ(int64_t(timecodes.size()) + dropped.audio_frames, kBlocks);
    }
}
