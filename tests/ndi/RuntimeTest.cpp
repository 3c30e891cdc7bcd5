// The runtime inside one process: discovery, names, connections, frames, peers that misbehave.
#include "NdiLib.h"
#include "runtime/MessageReader.h"
#include "runtime/Registry.h"
#include "runtime/WireFormat.h"
#include "support/RuntimeDir.h"

#include "support/Eventually.h"

#include <gtest/gtest.h>

#include <algorithm>

#include <poll.h>
#include <sys/socket.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

using namespace std::chrono_literals;

namespace {

// The names are copied into strings because the array belongs to the finder, and a later query on
// the same finder may replace it. With no sources the result is an empty list.
std::vector<std::string> seen(NDIlib_find_instance_t finder)
{
    uint32_t count = 0;
    const NDIlib_source_t* sources = NDIlib_find_get_current_sources_v2(finder, &count);
    std::vector<std::string> names;
    for (uint32_t i = 0; i < count; ++i)
        names.emplace_back(sources[i].p_ndi_name);
    return names;
}

bool sees(NDIlib_find_instance_t finder, const std::string& name)
{
    const auto names = seen(finder);
    return std::find(names.begin(), names.end(), name) != names.end();
}

// Video pacing is off unless a test asks for it and audio pacing is always off, so the tests can
// send bursts as fast as the runtime accepts them.
NDIlib_send_instance_t makeSender(const char* name, bool clockVideo = false)
{
    NDIlib_send_create_t settings;
    settings.p_ndi_name = name;
    settings.clock_video = clockVideo;
    settings.clock_audio = false;
    return NDIlib_send_create_v2(&settings);
}

// The receiver is bound by name alone, so the source need not exist yet. The native colour format
// keeps pictures in the layout they were sent in, which the layout test compares byte for byte.
NDIlib_recv_instance_t makeReceiver(const std::string& source)
{
    NDIlib_recv_create_v3_t settings;
    settings.source_to_connect_to.p_ndi_name = source.c_str();
    settings.color_format = NDIlib_recv_color_format_native;
    return NDIlib_recv_create_v4(&settings);
}

// One block of planar samples at 48 kHz.
void sendBlock(NDIlib_send_instance_t sender, std::vector<float>& data, int channels, int samples,
               int64_t timecode)
{
    NDIlib_audio_frame_v2_t frame;
    frame.sample_rate = 48000;
    frame.no_channels = channels;
    frame.no_samples = samples;
    frame.timecode = timecode;
    frame.p_data = data.data();
    // The stride is the distance in bytes from the start of one channel to the next. Samples are
    // four-byte floats, so 512 samples give 2048 and the channels lie end to end in `data`.
    frame.channel_stride_in_bytes = samples * 4;
    NDIlib_send_send_audio_v2(sender, &frame);
}

// Every channel holds the same constant, so a test can tell from a single sample which block it
// got. Tests that must pick out one exact block pass a time code instead of letting the sender
// make one.
void sendTone(NDIlib_send_instance_t sender, int channels, int samples, float value,
              int64_t timecode = NDIlib_send_timecode_synthesize)
{
    std::vector<float> data(size_t(channels) * size_t(samples), value);
    sendBlock(sender, data, channels, samples, timecode);
}

// Captures audio until one arrives (skipping status changes) or the time is up.
bool captureAudio(NDIlib_recv_instance_t receiver, NDIlib_audio_frame_v3_t& frame,
                  std::chrono::milliseconds limit = 2000ms)
{
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        // Waiting in slices of 100 ms lets the loop look at the deadline, so a call can overrun
        // its limit by about one slice. Video and metadata are not asked for. On true the caller
        // owns the frame and must free it; on false there is nothing to free.
        const auto type = NDIlib_recv_capture_v3(receiver, nullptr, &frame, nullptr, 100);
        if (type == NDIlib_frame_type_audio)
            return true;
    }
    return false;
}

class Runtime : public ::testing::Test {
protected:
    // GoogleTest builds a new fixture for each test, so each one gets its own RuntimeDir. It goes
    // away after the test body, which is why the tests destroy their senders, receivers and
    // finders before they return.
    RuntimeDir dir;
};

}  // namespace

TEST_F(Runtime, FinderSeesASenderOfItsOwnProcessAndLosesItWhenDestroyed)
{
    NDIlib_find_instance_t finder = NDIlib_find_create_v3(nullptr);
    NDIlib_send_instance_t sender = makeSender("Finder Test");
    const std::string name = localSourceName("Finder Test");
    EXPECT_STREQ(NDIlib_send_get_source_name(sender)->p_ndi_name, name.c_str());
    // Discovery runs beside the caller, so both the appearance and the loss are polled for with a
    // limit instead of being checked once.
    EXPECT_TRUE(eventually([&] { return sees(finder, name); }, 1000ms));
    NDIlib_send_destroy(sender);
    EXPECT_TRUE(eventually([&] { return !sees(finder, name); }, 2000ms));
    NDIlib_find_destroy(finder);
}

TEST_F(Runtime, ASecondSenderOfANameInUseWaitsUnseenAndTakesTheNameOverWhenTheFirstGoes)
{
    const std::string name = localSourceName("Twin");
    NDIlib_find_instance_t finder = NDIlib_find_create_v3(nullptr);
    NDIlib_send_instance_t first = makeSender("Twin");
    NDIlib_recv_instance_t receiver = makeReceiver(name);
    // Waiting for the connection settles that the first sender holds the name before a second one
    // asks for it.
    ASSERT_EQ(NDIlib_send_get_no_connections(first, 2000), 1);

    NDIlib_send_instance_t second = makeSender("Twin");
    ASSERT_NE(second, nullptr);
    // The second sender already reports the name it is waiting for, although it cannot be found or
    // connected to under it yet.
    EXPECT_EQ(std::string(NDIlib_send_get_source_name(second)->p_ndi_name), name);
    // This pause gives a wrongly published twin time to show up. Comparing the whole list then
    // catches a duplicate entry as well as a missing one.
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(seen(finder), std::vector<std::string> {name});
    EXPECT_EQ(NDIlib_send_get_no_connections(second, 0), 0);

    // The first is undisturbed.
    sendTone(first, 1, 16, 0.5f);
    NDIlib_audio_frame_v3_t frame;
    ASSERT_TRUE(captureAudio(receiver, frame));
    EXPECT_FLOAT_EQ(reinterpret_cast<float*>(frame.p_data)[0], 0.5f);
    NDIlib_recv_free_audio_v3(receiver, &frame);

    // Once it goes, the second has the name and the receiver reaches it.
    NDIlib_send_destroy(first);
    ASSERT_EQ(NDIlib_send_get_no_connections(second, 2000), 1);
    sendTone(second, 1, 16, 0.25f);
    bool heardSecond = false;
    // Blocks with another value are freed and skipped. The loop ends at the first 0.25 or when a
    // capture times out, and 0.25 has an exact float form, so plain equality works.
    while (!heardSecond && captureAudio(receiver, frame)) {
        heardSecond = reinterpret_cast<float*>(frame.p_data)[0] == 0.25f;
        NDIlib_recv_free_audio_v3(receiver, &frame);
    }
    EXPECT_TRUE(heardSecond);
    EXPECT_TRUE(eventually([&] { return seen(finder) == std::vector<std::string> {name}; }, 1000ms));

    NDIlib_recv_destroy(receiver);
    NDIlib_send_destroy(second);
    NDIlib_find_destroy(finder);
}

TEST_F(Runtime, AReceiverWaitsForItsSourceAndReconnectsWhenItReturns)
{
    const std::string name = localSourceName("Late");
    NDIlib_recv_instance_t receiver = makeReceiver(name);
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(NDIlib_recv_get_no_connections(receiver), 0);

    // One receiver lives through both rounds, so the second round passes only if it reconnects by
    // itself. The differing values show that a block comes from the current sender and is not left
    // over from the one before.
    for (float value : {0.25f, 0.75f}) {
        SCOPED_TRACE(value);
        NDIlib_send_instance_t sender = makeSender("Late");
        ASSERT_EQ(NDIlib_send_get_no_connections(sender, 2000), 1);
        sendTone(sender, 2, 32, value);
        NDIlib_audio_frame_v3_t frame;
        ASSERT_TRUE(captureAudio(receiver, frame));
        EXPECT_EQ(frame.no_channels, 2);
        EXPECT_EQ(frame.no_samples, 32);
        // Two channels of 32 samples lie one after the other, so index 63 is the last sample of
        // the second channel: 2 * 32 - 1.
        EXPECT_FLOAT_EQ(reinterpret_cast<float*>(frame.p_data)[63], value);
        NDIlib_recv_free_audio_v3(receiver, &frame);
        NDIlib_send_destroy(sender);
        // The next round must start from a receiver that has noticed the loss, otherwise the old
        // connection could be mistaken for the new one.
        EXPECT_TRUE(eventually([&] { return NDIlib_recv_get_no_connections(receiver) == 0; }, 2000ms));
    }
    NDIlib_recv_destroy(receiver);
}

TEST_F(Runtime, SendingAudioCopiesTheSamplesBeforeItReturns)
{
    NDIlib_send_instance_t sender = makeSender("Copy");
    NDIlib_recv_instance_t receiver = makeReceiver(localSourceName("Copy"));
    ASSERT_EQ(NDIlib_send_get_no_connections(sender, 2000), 1);
    std::vector<float> data(64, 1.0f);
    NDIlib_audio_frame_v2_t out;
    out.no_channels = 1;
    out.no_samples = 64;
    out.p_data = data.data();
    out.channel_stride_in_bytes = 256;
    NDIlib_send_send_audio_v2(sender, &out);
    // Overwriting the buffer straight after the call would turn the received sample into -1 if the
    // runtime still pointed at the caller's memory.
    std::fill(data.begin(), data.end(), -1.0f);
    NDIlib_audio_frame_v3_t frame;
    ASSERT_TRUE(captureAudio(receiver, frame));
    EXPECT_FLOAT_EQ(reinterpret_cast<float*>(frame.p_data)[10], 1.0f);
    NDIlib_recv_free_audio_v3(receiver, &frame);
    NDIlib_recv_destroy(receiver);
    NDIlib_send_destroy(sender);
}

TEST_F(Runtime, AStalledReceiverDoesNotHoldUpTheSenderOrTheOthers)
{
    NDIlib_send_instance_t sender = makeSender("Stall");
    const std::string name = localSourceName("Stall");
    NDIlib_recv_instance_t healthy = makeReceiver(name);
    ASSERT_EQ(NDIlib_send_get_no_connections(sender, 2000), 1);

    // A peer that says hello and then never reads.
    auto registry = ndirt::Registry::open();
    const int stalled = registry->connectTo(name);
    ASSERT_GE(stalled, 0);
    ndirt::EncodedMessage hello;
    ndirt::encodeHello({NDIlib_recv_bandwidth_highest, 1}, hello);
    // The hello has to go out in one piece, so a short send fails the test here and not later as a
    // puzzling connection count.
    ASSERT_EQ(send(stalled, hello.bytes.data(), hello.bytes.size(), 0), ssize_t(hello.bytes.size()));
    ASSERT_TRUE(eventually([&] { return NDIlib_send_get_no_connections(sender, 0) == 2; }, 2000ms));

    // 100 MB: far more than any socket buffer. A sender that waited would hang here.
    for (int i = 0; i < 3000; ++i)
        sendTone(sender, 16, 512, 0.1f, i);
    // The loop used time codes 0 to 2999, so 3000 marks this block alone as the last.
    sendTone(sender, 16, 512, 0.9f, 3000);

    // The healthy receiver keeps up and gets the last frame.
    bool sawLast = false;
    NDIlib_audio_frame_v3_t frame;
    // Blocks may be missing on the way, since a receiver's queue is bounded, so the loop looks for
    // the last time code and does not count. Each frame is freed before the next capture reuses
    // the struct.
    while (!sawLast && captureAudio(healthy, frame)) {
        sawLast = frame.timecode == 3000;
        NDIlib_recv_free_audio_v3(healthy, &frame);
    }
    EXPECT_TRUE(sawLast);
    // The stalled socket stays open until the checks are done. Closing it sooner would let the
    // sender drop the peer and take away the stall under test.
    close(stalled);
    NDIlib_recv_destroy(healthy);
    NDIlib_send_destroy(sender);
}

TEST_F(Runtime, MalformedBytesFromAReceiverCloseOnlyThatConnection)
{
    NDIlib_send_instance_t sender = makeSender("Garbage In");
    const std::string name = localSourceName("Garbage In");
    NDIlib_recv_instance_t healthy = makeReceiver(name);
    ASSERT_EQ(NDIlib_send_get_no_connections(sender, 2000), 1);

    auto registry = ndirt::Registry::open();
    const int peer = registry->connectTo(name);
    ASSERT_GE(peer, 0);
    const char garbage[] = "GET / HTTP/1.1\r\nHost: x\r\n\r\n";
    // `sizeof` includes the terminating zero, so 28 bytes are sent: 27 of text and one more.
    ASSERT_GT(send(peer, garbage, sizeof garbage, 0), 0);
    // The sender closes it: the peer reads the end of the stream.
    pollfd p {peer, POLLIN, 0};
    ASSERT_EQ(poll(&p, 1, 2000), 1);
    char byte;
    // A result of 0 is the end of the stream. Had the sender written anything before closing, this
    // would return 1 and fail, so the check also shows that the peer was sent nothing.
    EXPECT_EQ(recv(peer, &byte, 1, MSG_DONTWAIT), 0);
    close(peer);

    sendTone(sender, 1, 8, 0.3f);
    NDIlib_audio_frame_v3_t frame;
    ASSERT_TRUE(captureAudio(healthy, frame));
    NDIlib_recv_free_audio_v3(healthy, &frame);
    // Of the two connections only the healthy one is left, and the block captured just before
    // shows that it still carries frames.
    EXPECT_EQ(NDIlib_send_get_no_connections(sender, 0), 1);
    NDIlib_recv_destroy(healthy);
    NDIlib_send_destroy(sender);
}

TEST_F(Runtime, AReceiverDropsASenderThatSendsMalformedMessagesAndTriesAgain)
{
    const std::string name = localSourceName("Garbage Out");
    auto registry = ndirt::Registry::open();
    auto claim = registry->claim(name);  // a fake sender: a socket that speaks nonsense
    ASSERT_TRUE(claim);
    NDIlib_recv_instance_t receiver = makeReceiver(name);

    // The time limit keeps the test from hanging in `accept` if the receiver does not come. Both a
    // timeout and a failed accept give -1, which the caller asserts against.
    auto acceptOne = [&] {
        pollfd p {claim->listenFd(), POLLIN, 0};
        if (poll(&p, 1, 2000) != 1)
            return -1;
        return accept(claim->listenFd(), nullptr, nullptr);
    };
    // The claim stays open across both rounds, so the name still leads to this socket. The second
    // accept succeeds only if the receiver tries again after dropping the first connection.
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        const int fd = acceptOne();
        ASSERT_GE(fd, 0);
        std::vector<uint8_t> bad(64, 0xAB);
        // The receiver may close its end at any moment. Without MSG_NOSIGNAL a send to a closed
        // socket would raise SIGPIPE and end the whole test program.
        ASSERT_GT(send(fd, bad.data(), bad.size(), MSG_NOSIGNAL), 0);
        pollfd p {fd, POLLIN, 0};
        bool closed = false;
        const auto deadline = std::chrono::steady_clock::now() + 2s;
        // Whatever the receiver itself wrote is read and thrown away until `recv` returns 0 for
        // the end of the stream. A poll that times out leaves `revents` at zero and the loop goes
        // round again until the deadline.
        while (!closed && std::chrono::steady_clock::now() < deadline && poll(&p, 1, 100) >= 0) {
            char buffer[256];
            if (p.revents && recv(fd, buffer, sizeof buffer, MSG_DONTWAIT) == 0)
                closed = true;
        }
        EXPECT_TRUE(closed);
        close(fd);
    }
    NDIlib_recv_destroy(receiver);
}

TEST_F(Runtime, TheDefaultRegistryIsAPrivateFolderInTheUsersRuntimeDirectory)
{
    const std::string xdg = dir.path() + "/xdg";
    std::filesystem::create_directory(xdg);
    // The value is copied into a string because the pointer from `getenv` may not survive the
    // `unsetenv` below. It is put back at the end for code that runs later in this process.
    const std::string saved = std::getenv("VELTRANE_NDI_REGISTRY");
    unsetenv("VELTRANE_NDI_REGISTRY");
    setenv("XDG_RUNTIME_DIR", xdg.c_str(), 1);
    NDIlib_send_instance_t sender = makeSender("Private");
    struct stat st {};
    ASSERT_EQ(stat((xdg + "/veltrane-ndi").c_str(), &st), 0);
    // The mask drops the file type and leaves the permission bits. 0700 gives the owner full
    // access and everyone else none.
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    NDIlib_send_destroy(sender);
    setenv("VELTRANE_NDI_REGISTRY", saved.c_str(), 1);
}

TEST_F(Runtime, ThePerformanceCallCountsTheFramesReceivedAndThoseTheQueueDropped)
{
    // Nobody captures: the queue keeps the newest 64 blocks and 8 pictures and drops the rest.
    // Through a frame synchroniser nothing waits in that queue, so nothing is dropped there.
    struct Case {
        const char* what;
        bool frameSync;
        int audio;
        int video;
        // Worked from the queue's bounds: 11 pictures less the 8 kept leaves 3 dropped, and 100
        // blocks less the 64 kept leaves 36. The fields are in the order video, audio, metadata.
        NDIlib_recv_performance_t dropped;
    };
    const Case cases[] = {
        {"queued for capture", false, 100, 11, {3, 36, 0}},
        {"through a frame synchroniser", true, 100, 11, {0, 0, 0}},
        {"fewer than the queue holds", false, 10, 2, {0, 0, 0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        NDIlib_send_instance_t sender = makeSender("Counted");
        NDIlib_recv_instance_t receiver = makeReceiver(localSourceName("Counted"));
        // The synchroniser has to be attached before the first frame is sent. Frames that arrived
        // earlier would wait in the capture queue and could be counted as dropped.
        NDIlib_framesync_instance_t sync = c.frameSync ? NDIlib_framesync_create(receiver) : nullptr;
        ASSERT_EQ(NDIlib_send_get_no_connections(sender, 2000), 1);
        std::vector<uint8_t> picture(16 * 8 * 2, 0x10);
        NDIlib_video_frame_v2_t out;
        out.xres = 16;
        out.yres = 8;
        out.line_stride_in_bytes = 32;
        out.p_data = picture.data();
        for (int i = 0; i < c.audio; ++i)
            sendTone(sender, 2, 256, 0.1f);
        for (int i = 0; i < c.video; ++i)
            NDIlib_send_send_video_v2(sender, &out);

        NDIlib_recv_performance_t total;
        NDIlib_recv_performance_t dropped;
        // The totals are awaited first, because the drop counts mean nothing until all frames have
        // arrived. Both structs are filled by the same call, so they belong together when the loop
        // ends.
        EXPECT_TRUE(eventually([&] {
            NDIlib_recv_get_performance(receiver, &total, &dropped);
            return total.audio_frames == c.audio && total.video_frames == c.video;
        }, 5000ms)) << total.audio_frames << " audio, " << total.video_frames << " video";
        EXPECT_EQ(total.metadata_frames, 0);
        EXPECT_EQ(dropped.video_frames, c.dropped.video_frames);
        EXPECT_EQ(dropped.audio_frames, c.dropped.audio_frames);
        EXPECT_EQ(dropped.metadata_frames, 0);
        // Either pointer may be left out.
        NDIlib_recv_get_performance(receiver, nullptr, &dropped);
        NDIlib_recv_get_performance(receiver, &total, nullptr);
        // The synchroniser draws on the receiver, so it is destroyed first.
        if (sync)
            NDIlib_framesync_destroy(sync);
        NDIlib_recv_destroy(receiver);
        NDIlib_send_destroy(sender);
    }
    // No receiver: zeros, as from one that has seen nothing.
    NDIlib_recv_performance_t total {1, 1, 1};
    NDIlib_recv_performance_t dropped {1, 1, 1};
    NDIlib_recv_get_performance(nullptr, &total, &dropped);
    EXPECT_EQ(total.video_frames + total.audio_frames + total.metadata_frames, 0);
    EXPECT_EQ(dropped.video_frames + dropped.audio_frames + dropped.metadata_frames, 0);
}

TEST_F(Runtime, FrameSynchroniserGivesSilenceFirstThenExactBlocksAndTheLatestPicture)
{
    NDIlib_send_instance_t sender = makeSender("Sync");
    NDIlib_recv_instance_t receiver = makeReceiver(localSourceName("Sync"));
    NDIlib_framesync_instance_t sync = NDIlib_framesync_create(receiver);

    NDIlib_audio_frame_v2_t audio;
    // Zero channels asks for as many as the source has. Nothing has arrived yet, so the block has
    // the requested 512 samples but no channels.
    NDIlib_framesync_capture_audio(sync, &audio, 48000, 0, 512);
    EXPECT_EQ(audio.no_samples, 512);
    EXPECT_EQ(audio.no_channels, 0);
    NDIlib_framesync_free_audio(sync, &audio);
    NDIlib_video_frame_v2_t video;
    NDIlib_framesync_capture_video(sync, &video, NDIlib_frame_format_type_progressive);
    // Before the first picture a capture still returns, with a null data pointer and time code 0,
    // so a caller has to check the pointer before reading the picture.
    EXPECT_EQ(video.timecode, 0);
    EXPECT_EQ(video.p_data, nullptr);
    NDIlib_framesync_free_video(sync, &video);

    ASSERT_EQ(NDIlib_send_get_no_connections(sender, 2000), 1);
    std::vector<uint8_t> picture(16 * 8 * 2, 0x10);
    NDIlib_video_frame_v2_t out;
    out.xres = 16;
    out.yres = 8;
    out.line_stride_in_bytes = 32;
    out.p_data = picture.data();
    out.timecode = 1000;
    NDIlib_send_send_video_v2(sender, &out);
    for (int i = 0; i < 8; ++i)
        sendTone(sender, 3, 480, 0.5f);

    // Each try captures and frees its own frame, so retries do not pile up pictures. Time code
    // 1000 tells the sent picture from the empty one given before it.
    ASSERT_TRUE(eventually([&] {
        NDIlib_framesync_capture_video(sync, &video, NDIlib_frame_format_type_progressive);
        const bool got = video.timecode == 1000;
        NDIlib_framesync_free_video(sync, &video);
        return got;
    }, 2000ms));
    // The same picture again until a newer one arrives.
    NDIlib_framesync_capture_video(sync, &video, NDIlib_frame_format_type_progressive);
    EXPECT_EQ(video.timecode, 1000);
    EXPECT_EQ(video.xres, 16);
    // The pixels have to be read before the free below, which gives the memory back.
    EXPECT_EQ(video.p_data[0], 0x10);
    NDIlib_framesync_free_video(sync, &video);
    out.timecode = 2000;
    NDIlib_send_send_video_v2(sender, &out);
    EXPECT_TRUE(eventually([&] {
        NDIlib_framesync_capture_video(sync, &video, NDIlib_frame_format_type_progressive);
        const bool got = video.timecode == 2000;
        NDIlib_framesync_free_video(sync, &video);
        return got;
    }, 2000ms));

    // Whatever has arrived, a capture is exactly the asked block with the source's channels.
    for (int samples : {512, 100, 2048}) {
        SCOPED_TRACE(samples);
        NDIlib_framesync_capture_audio(sync, &audio, 48000, 0, samples);
        EXPECT_EQ(audio.no_samples, samples);
        EXPECT_EQ(audio.no_channels, 3);
        EXPECT_EQ(audio.sample_rate, 48000);
        // The channels are packed without padding at the requested length: 512 samples give a
        // stride of 2048 bytes, 100 give 400.
        EXPECT_EQ(audio.channel_stride_in_bytes, samples * 4);
        ASSERT_NE(audio.p_data, nullptr);
        NDIlib_framesync_free_audio(sync, &audio);
    }
    NDIlib_framesync_destroy(sync);
    NDIlib_recv_destroy(receiver);
    NDIlib_send_destroy(sender);
}

TEST_F(Runtime, EveryPictureLayoutPassesThroughByteForByteWithAllItsPlanesUpTo8K)
{
    // Sizes of the whole picture, from each layout's documented planes, for 16 × 8 and a stride
    // of S bytes: RGB and UYVY one plane; UYVA an alpha plane of S / 2; P216 a UV plane of S; PA16
    // that and an alpha plane of S; the 4:2:0 layouts chroma of half the height. Then 8K
    // (7680 x 4320) in four bytes a pixel and in the widest layout: 127 and 190 MiB, over the
    // queues' byte bound, which a lone frame may pass.
    struct Case {
        const char* name;
        NDIlib_FourCC_video_type_e fourcc;
        // Some strides are wider than the pixels need. RGBX takes 16 * 4 = 64 bytes a line but
        // uses 72, and YV12 uses 20 for 16, so the padding has to come through as well.
        int stride;
        // For YV12 with a stride of 20 the brightness plane is 20 * 8 = 160 bytes and the two
        // chroma planes are 10 * 4 = 40 each, 240 in all. A row with a wrong size would compare
        // too little or read past the received picture.
        size_t bytes;
        int xres = 16;
        int yres = 8;
    };
    const Case cases[] = {
        {"UYVY", NDIlib_FourCC_video_type_UYVY, 32, 32 * 8},
        {"UYVA", NDIlib_FourCC_video_type_UYVA, 32, 32 * 8 + 16 * 8},
        {"BGRA", NDIlib_FourCC_video_type_BGRA, 64, 64 * 8},
        {"RGBX", NDIlib_FourCC_video_type_RGBX, 72, 72 * 8},
        {"P216", NDIlib_FourCC_video_type_P216, 32, 2 * 32 * 8},
        {"PA16", NDIlib_FourCC_video_type_PA16, 32, 3 * 32 * 8},
        {"NV12", NDIlib_FourCC_video_type_NV12, 16, 16 * 8 + 16 * 4},
        {"I420", NDIlib_FourCC_video_type_I420, 16, 16 * 8 + 2 * 8 * 4},
        {"YV12", NDIlib_FourCC_video_type_YV12, 20, 20 * 8 + 2 * 10 * 4},
        {"RGBA 8K", NDIlib_FourCC_video_type_RGBA, 7680 * 4, size_t(7680) * 4 * 4320, 7680, 4320},
        {"PA16 8K", NDIlib_FourCC_video_type_PA16, 7680 * 2, size_t(7680) * 2 * 4320 * 3, 7680, 4320},
    };
    NDIlib_send_instance_t sender = makeSender("Layouts");
    NDIlib_recv_instance_t receiver = makeReceiver(localSourceName("Layouts"));
    NDIlib_framesync_instance_t sync = NDIlib_framesync_create(receiver);
    ASSERT_EQ(NDIlib_send_get_no_connections(sender, 2000), 1);
    int64_t timecode = 1000;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<uint8_t> picture(c.bytes);
        // Neighbouring bytes differ, so a shifted or missing plane shows: index 0 gives 3, index 1
        // gives 10, and index 37 gives 262, which wraps to 6. The pattern repeats after 256 bytes.
        for (size_t i = 0; i < picture.size(); ++i)
            picture[i] = uint8_t(i * 7 + 3);
        NDIlib_video_frame_v2_t out;
        out.xres = c.xres;
        out.yres = c.yres;
        out.FourCC = c.fourcc;
        out.line_stride_in_bytes = c.stride;
        out.p_data = picture.data();
        // The synchroniser goes on giving the previous picture until a new one arrives, so each
        // case needs a time code of its own to be recognised.
        out.timecode = ++timecode;
        NDIlib_send_send_video_v2(sender, &out);
        NDIlib_video_frame_v2_t in;
        // On a match the lambda returns without freeing, because the checks below still read `in`;
        // it is freed at the end of the round. Older pictures are freed at once. The long limit is
        // for the 8K cases.
        ASSERT_TRUE(eventually([&] {
            NDIlib_framesync_capture_video(sync, &in, NDIlib_frame_format_type_progressive);
            if (in.timecode == timecode)
                return true;
            NDIlib_framesync_free_video(sync, &in);
            return false;
        }, 10000ms));
        EXPECT_EQ(in.FourCC, c.fourcc);
        EXPECT_EQ(in.line_stride_in_bytes, c.stride);
        ASSERT_NE(in.p_data, nullptr);
        EXPECT_TRUE(std::equal(picture.begin(), picture.end(), in.p_data));
        NDIlib_framesync_free_video(sync, &in);
    }
    NDIlib_framesync_destroy(sync);
    NDIlib_recv_destroy(receiver);
    NDIlib_send_destroy(sender);
}

TEST_F(Runtime, WithClockVideoOnSendingVideoKeepsToTheFrameRate)
{
    NDIlib_send_instance_t sender = makeSender("Paced", true);
    std::vector<uint8_t> picture(8 * 2 * 2, 0);
    NDIlib_video_frame_v2_t out;
    out.xres = 8;
    out.yres = 2;
    out.frame_rate_N = 50;
    out.frame_rate_D = 1;
    out.p_data = picture.data();
    const auto start = std::chrono::steady_clock::now();
    // No receiver is connected, so the waiting comes from the sender's clock alone. At 50 frames a
    // second, six sends span five intervals, 100 ms, and the check allows 5 ms of slack.
    for (int i = 0; i < 6; ++i)
        NDIlib_send_send_video_v2(sender, &out);
    // Five intervals of 20 ms at least; an unpaced sender returns at once.
    EXPECT_GE(std::chrono::steady_clock::now() - start, 95ms);
    NDIlib_send_destroy(sender);
}

TEST(RuntimeVersion, TheLastWordIsTheVersion)
{
    const std::string text = NDIlib_version();
    // Without a space `rfind` gives `npos`, and adding one wraps to 0, so the whole text would be
    // compared.
    const std::string last = text.substr(text.rfind(' ') + 1);
    EXPECT_EQ(last, "1.0.0");
}

namespace {

// Zero pages of address space, read as zeros without costing memory: a frame far too large for
// any message that the sender must not read.
class ZeroPages {
public:
    explicit ZeroPages(size_t bytes) : bytes_(bytes)
    {
        // The pages are read-only, so a stray write would fault, and MAP_NORESERVE asks for no
        // swap to be set aside for them.
        void* p = mmap(nullptr, bytes, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
        data_ = p == MAP_FAILED ? nullptr : static_cast<uint8_t*>(p);
    }
    ~ZeroPages()
    {
        if (data_)
            munmap(data_, bytes_);
    }
    // A copy would hold the same address, and the second destructor would unmap it again.
    ZeroPages(const ZeroPages&) = delete;
    ZeroPages& operator=(const ZeroPages&) = delete;
    uint8_t* data() const { return data_; }

private:
    size_t bytes_;
    uint8_t* data_;
};

}  // namespace

TEST_F(Runtime, AFrameTooLargeForAnyMessageIsNotSentAndTheStreamGoesOnUnbroken)
{
    // Just over the largest message: 1024 channels of 65600 samples; a picture 16384 wide and
    // 4320 high in RGBA.
    ZeroPages zeros(size_t(1024) * 65600 * 4);
    ASSERT_NE(zeros.data(), nullptr);
    struct Case {
        const char* what;
        std::function<void(NDIlib_send_instance_t)> send;
    };
    const Case cases[] = {
        {"audio", [&](NDIlib_send_instance_t s) {
             NDIlib_audio_frame_v2_t frame;
             frame.sample_rate = 48000;
             frame.no_channels = 1024;
             frame.no_samples = 65600;
             frame.p_data = reinterpret_cast<float*>(zeros.data());
             frame.channel_stride_in_bytes = 65600 * 4;
             NDIlib_send_send_audio_v2(s, &frame);
         }},
        {"video", [&](NDIlib_send_instance_t s) {
             NDIlib_video_frame_v2_t frame;
             frame.xres = 16384;
             frame.yres = 4320;
             frame.FourCC = NDIlib_FourCC_video_type_RGBA;
             frame.line_stride_in_bytes = 16384 * 4;
             frame.p_data = zeros.data();
             NDIlib_send_send_video_v2(s, &frame);
         }},
    };
    NDIlib_send_instance_t sender = makeSender("Too Large");
    NDIlib_recv_instance_t receiver = makeReceiver(localSourceName("Too Large"));
    ASSERT_EQ(NDIlib_send_get_no_connections(sender, 2000), 1);
    NDIlib_audio_frame_v3_t frame;
    // The new connection is announced as a status change. Taking it here leaves the queue empty,
    // so a later status change could only mean that the connection broke.
    ASSERT_EQ(NDIlib_recv_capture_v3(receiver, nullptr, &frame, nullptr, 2000),
              NDIlib_frame_type_status_change);
    int64_t timecode = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        c.send(sender);
        // What comes next is the next block: no break of the connection, no stray bytes.
        sendTone(sender, 2, 64, 0.5f, ++timecode);
        // The plain capture call is used here because `captureAudio` skips status changes and
        // would hide a reconnection.
        ASSERT_EQ(NDIlib_recv_capture_v3(receiver, nullptr, &frame, nullptr, 2000), NDIlib_frame_type_audio);
        EXPECT_EQ(frame.timecode, timecode);
        EXPECT_EQ(frame.no_channels, 2);
        NDIlib_recv_free_audio_v3(receiver, &frame);
    }
    NDIlib_recv_destroy(receiver);
    NDIlib_send_destroy(sender);
}

namespace {

// What one frame of the stream below holds: every sample and byte says which frame it is in and
// where, so a frame cut short, mixed with another or out of place shows.
float sampleOf(int64_t frame, size_t index)
{
    // The whole part names the frame and the fraction the position: frame 3, index 510 gives 3 +
    // 1/512. The sum fits a float exactly, so receivers may compare with `==`. Taking the
    // remainder by 509 makes each 512-sample channel start at a different value: index 512 gives
    // 3/512.
    return float(frame % 4096) + float(index % 509) / 512.0f;
}

uint8_t byteOf(int64_t frame, size_t index)
{
    // Frame 4, index 252 gives 148 + 1 = 149. A 1280-byte line is not a multiple of 251, so each
    // line starts 25 steps further on and swapped neighbouring lines show.
    return uint8_t(frame * 37 + int64_t(index % 251));
}

// A receiver that reads its socket slowly by hand and checks every message it reassembles.
struct SlowReader {
    int fd = -1;
    std::vector<int64_t> audio;  // time codes in arrival order
    std::vector<int64_t> video;
    // Once false it stays false, since each later check is joined to it with `&&`.
    bool whole = true;

    // Reads at most `bytes` now.
    bool read(ndirt::MessageReader& reader, size_t bytes)
    {
        std::vector<uint8_t> chunk(bytes);
        const ssize_t n = recv(fd, chunk.data(), chunk.size(), MSG_DONTWAIT);
        // Having nothing to read now, or being interrupted, counts as success. The end of the
        // stream, where `n` is 0, and real errors return false.
        if (n <= 0)
            return n < 0 && (errno == EAGAIN || errno == EINTR);
        // A chunk may hold several messages or a piece of one. `consume` says how many bytes it
        // took, and the loop hands it the rest. A 460,800-byte picture spans many 64 KiB reads, so
        // the same reader must be passed each time to keep the unfinished message.
        for (size_t used = 0; used < size_t(n);) {
            ndirt::MessageReader::Status status;
            used += reader.consume(chunk.data() + used, size_t(n) - used, status);
            if (status == ndirt::MessageReader::Status::Malformed)
                return whole = false;
            if (status == ndirt::MessageReader::Status::Ready)
                check(reader.take());
        }
        return true;
    }

    void check(const ndirt::Message& message)
    {
        const auto& payload = *message.payload;
        if (message.type == ndirt::MessageType::Audio) {
            ndirt::AudioView view;
            whole = whole && ndirt::parseAudio(payload.data(), payload.size(), view);
            // The expected values come from the message's own time code, so gaps between frames
            // are fine while mixed content is not. If parsing failed, `whole` is already false and
            // the loop does not touch the view's data.
            for (size_t i = 0; whole && i < size_t(view.channels) * size_t(view.samples); ++i)
                whole = view.data[i] == sampleOf(view.timecode, i);
            audio.push_back(view.timecode);
        } else {
            ndirt::VideoView view;
            whole = whole && ndirt::parseVideo(payload.data(), payload.size(), view);
            const size_t bytes = size_t(view.lineStride) * size_t(view.yres);
            for (size_t i = 0; whole && i < bytes; ++i)
                whole = view.data[i] == byteOf(view.timecode, i);
            video.push_back(view.timecode);
        }
    }
};

bool increasing(const std::vector<int64_t>& values)
{
    // The search looks for a neighbouring pair whose left value is not smaller than the right. So
    // 1, 2, 5 passes despite the gap, and 1, 2, 2 fails on the duplicate. Empty and one-element
    // lists pass.
    return std::adjacent_find(values.begin(), values.end(), std::greater_equal<int64_t>()) == values.end();
}

}  // namespace

TEST_F(Runtime, AudioAndVideoArriveWholeAndInOrderThroughASlowAndAFastReceiver)
{
    constexpr int kChannels = 16;
    constexpr int kSamples = 512;
    constexpr int kBlocks = 1200;
    constexpr int kPictureEvery = 4;  // a 640 x 360 picture every fourth block
    NDIlib_send_instance_t sender = makeSender("Slow And Fast");
    const std::string name = localSourceName("Slow And Fast");
    NDIlib_recv_instance_t fast = makeReceiver(name);
    ASSERT_EQ(NDIlib_send_get_no_connections(sender, 2000), 1);
    auto registry = ndirt::Registry::open();
    SlowReader slow;
    slow.fd = registry->connectTo(name);
    ASSERT_GE(slow.fd, 0);
    ndirt::EncodedMessage hello;
    ndirt::encodeHello({NDIlib_recv_bandwidth_highest, 1}, hello);
    ASSERT_EQ(send(slow.fd, hello.bytes.data(), hello.bytes.size(), 0), ssize_t(hello.bytes.size()));
    // Both peers must be connected before the first block, otherwise the exact totals checked at
    // the end could not be reached.
    ASSERT_TRUE(eventually([&] { return NDIlib_send_get_no_connections(sender, 0) == 2; }, 2000ms));

    // The fast one captures everything as it comes, on a thread of its own.
    std::vector<int64_t> fastAudio;
    std::vector<int64_t> fastVideo;
    bool fastWhole = true;
    // This flag is the one thing both threads touch while the capture runs. The vectors and
    // `fastWhole` belong to the capture thread until `join`, and the test reads them after that.
    std::atomic<bool> sent {false};
    std::thread capture([&] {
        NDIlib_video_frame_v2_t video;
        NDIlib_audio_frame_v2_t audio;
        auto idle = std::chrono::steady_clock::now();
        // Capture goes on after the last send until 500 ms pass without a frame, so what is still
        // on its way is collected too.
        while (!sent.load() || std::chrono::steady_clock::now() - idle < 500ms) {
            const auto type = NDIlib_recv_capture_v2(fast, &video, &audio, nullptr, 50);
            // Every 7th sample and 97th byte: a capture this slow to check keeps up even
            // under a sanitizer, and a frame cut or mixed still shows.
            if (type == NDIlib_frame_type_audio) {
                for (size_t i = 0; fastWhole && i < size_t(kChannels) * kSamples; i += 7)
                    fastWhole = audio.p_data[i] == sampleOf(audio.timecode, i);
                fastAudio.push_back(audio.timecode);
                NDIlib_recv_free_audio_v2(fast, &audio);
            } else if (type == NDIlib_frame_type_video) {
                const size_t bytes = size_t(video.line_stride_in_bytes) * size_t(video.yres);
                for (size_t i = 0; fastWhole && i < bytes; i += 97)
                    fastWhole = video.p_data[i] == byteOf(video.timecode, i);
                // Steps of 97 miss the final byte, index 460,799, so it is checked by itself to
                // catch a picture cut short at the end.
                fastWhole = fastWhole && video.p_data[bytes - 1] == byteOf(video.timecode, bytes - 1);
                fastVideo.push_back(video.timecode);
                NDIlib_recv_free_video_v2(fast, &video);
            } else {
                // A timeout or status change skips the line that resets `idle`; otherwise the
                // quiet period would never run out.
                continue;
            }
            idle = std::chrono::steady_clock::now();
        }
    });

    // Four times real time, 55 MB/s: the slow reader takes 64 KiB every other block, a fifth.
    std::vector<float> block(size_t(kChannels) * kSamples);
    std::vector<uint8_t> picture(size_t(640) * 2 * 360);
    ndirt::MessageReader slowReader;
    const auto start = std::chrono::steady_clock::now();
    for (int64_t n = 1; n <= kBlocks; ++n) {
        for (size_t i = 0; i < block.size(); ++i)
            block[i] = sampleOf(n, i);
        sendBlock(sender, block, kChannels, kSamples, n);
        if (n % kPictureEvery == 0) {
            for (size_t i = 0; i < picture.size(); ++i)
                picture[i] = byteOf(n, i);
            NDIlib_video_frame_v2_t out;
            out.xres = 640;
            out.yres = 360;
            out.timecode = n;
            out.p_data = picture.data();
            NDIlib_send_send_video_v2(sender, &out);
        }
        // Two blocks are 64 KiB and the half picture that goes with them about 225 KiB. Reading 64
        // KiB of those 289 leaves the slow peer steadily further behind, which forces the sender
        // to drop frames for it.
        if (n % 2 == 0) {
            ASSERT_TRUE(slow.read(slowReader, 64 << 10));
        }
        // A block of 512 samples lasts 10.667 ms at 48 kHz, and a quarter of that is 2667
        // microseconds. Sleeping until a time counted from `start` keeps late wake-ups from adding
        // up.
        std::this_thread::sleep_until(start + n * std::chrono::microseconds(2667));
    }
    sent.store(true);
    capture.join();
    // The slow one then reads on to the end of what its queue kept.
    for (auto idle = std::chrono::steady_clock::now(); std::chrono::steady_clock::now() - idle < 500ms;) {
        // Progress is measured in complete messages, so the loop ends after 500 ms in which none
        // was finished. The poll keeps it from spinning, and its result can be ignored because a
        // read with nothing waiting succeeds.
        const size_t before = slow.audio.size() + slow.video.size();
        pollfd p {slow.fd, POLLIN, 0};
        poll(&p, 1, 50);
        ASSERT_TRUE(slow.read(slowReader, 1 << 20));
        if (slow.audio.size() + slow.video.size() != before)
            idle = std::chrono::steady_clock::now();
    }

    // The sender lost nothing for the fast receiver: every frame reached it (if its own queue,
    // bounded for capture, dropped any, that is the capture's pace, not the sender's).
    NDIlib_recv_performance_t total;
    NDIlib_recv_performance_t dropped;
    NDIlib_recv_get_performance(fast, &total, &dropped);
    EXPECT_EQ(total.audio_frames, kBlocks);
    EXPECT_EQ(total.video_frames, kBlocks / kPictureEvery);
    // Captured and dropped frames together must make up what was sent: 1200 blocks and 1200 / 4 =
    // 300 pictures.
    EXPECT_EQ(int64_t(fastAudio.size()) + dropped.audio_frames, kBlocks);
    EXPECT_EQ(int64_t(fastVideo.size()) + dropped.video_frames, kBlocks / kPictureEvery);
    EXPECT_TRUE(fastWhole);
    EXPECT_TRUE(increasing(fastAudio));
    EXPECT_TRUE(increasing(fastVideo));
    // The slow one lost frames, but what it got is whole, in order, and ends with the last.
    EXPECT_TRUE(slow.whole);
    // If the slow peer had received every block, the test would not have exercised dropping at
    // all.
    EXPECT_LT(slow.audio.size(), size_t(kBlocks));
    EXPECT_TRUE(increasing(slow.audio));
    EXPECT_TRUE(increasing(slow.video));
    ASSERT_FALSE(slow.audio.empty());
    EXPECT_EQ(slow.audio.back(), kBlocks);
    ASSERT_FALSE(slow.video.empty());
    // Block 1200 is a multiple of four, so the last picture carries the same time code as the last
    // block.
    EXPECT_EQ(slow.video.back(), kBlocks);
    close(slow.fd);
    NDIlib_recv_destroy(fast);
    NDIlib_send_destroy(sender);
}
