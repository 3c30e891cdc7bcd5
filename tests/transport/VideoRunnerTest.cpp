// Video pass-through: pictures of real sources through the runtime, direct and through the ring.
#include "records/AVFramesContainer.h"
#include "records/SourceSlot.h"
#include "records/SourceTable.h"
#include "records/NDISenderData.h"
#include "records/RoutingTables.h"
#include "records/SenderData.h"
#include "support/RuntimeDir.h"
#include "support/TestProcess.h"
#include "transport/VideoRunner.h"

#include "support/Eventually.h"
#include "support/SenderReceiver.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

using namespace std::chrono_literals;

namespace {

constexpr int kWidth = 64;
constexpr int kHeight = 36;

struct Picture {
    int64_t timecode = 0;
    int xres = 0;
    int yres = 0;
    int rateN = 0;
    int rateD = 0;
    uint8_t firstByte = 0;
};

// A receiver of one engine sender that reads the pictures it sends.
class PictureTap : public SenderReceiver {
public:
    using SenderReceiver::SenderReceiver;

    std::optional<Picture> next(std::chrono::milliseconds limit)
    {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        for (;;) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            NDIlib_video_frame_v2_t video;
            const NDIlib_frame_type_e type = NDIlib_recv_capture_v3(
                receiver_, &video, nullptr, nullptr, uint32_t(std::clamp<int64_t>(left.count(), 0, 50)));
            if (type == NDIlib_frame_type_video) {
                Picture picture {video.timecode,     video.xres,         video.yres,
                                 video.frame_rate_N, video.frame_rate_D, video.p_data[0]};
                NDIlib_recv_free_video_v2(receiver_, &video);
                return picture;
            }
            if (type == NDIlib_frame_type_none && left.count() <= 0)
                return std::nullopt;
        }
    }

    // Takes what has arrived: the receiver keeps only the last few pictures.
    void drain()
    {
        while (const std::optional<Picture> picture = next(0ms))
            keep(*picture);
    }

    // The time codes sent since the last call: `count` of them, and then nothing more.
    std::vector<int64_t> timecodes(size_t count)
    {
        while (seen_.size() < count) {
            const std::optional<Picture> picture = next(3000ms);
            if (!picture)
                break;
            keep(*picture);
        }
        while (const std::optional<Picture> extra = next(300ms))
            keep(*extra);
        std::vector<int64_t> result;
        result.swap(seen_);
        return result;
    }

    int foreignPictures = 0;  // pictures whose content is not the one shown with their time code

private:
    // A test camera's picture is filled with its time code in thousands.
    void keep(const Picture& picture)
    {
        seen_.push_back(picture.timecode);
        if (picture.firstByte != uint8_t(picture.timecode / 1000))
            ++foreignPictures;
    }

    std::vector<int64_t> seen_;
};

// A source in the test process that shows one picture at a time.
class Camera {
public:
    explicit Camera(const std::string& name)
    {
        NDIlib_send_create_t settings;
        settings.p_ndi_name = name.c_str();
        settings.clock_video = false;
        settings.clock_audio = false;
        sender = NDIlib_send_create_v2(&settings);
        fullName = localSourceName(name);
    }
    ~Camera() { NDIlib_send_destroy(sender); }
    Camera(const Camera&) = delete;
    Camera& operator=(const Camera&) = delete;

    void send(int64_t timecode, int rateN, int rateD)
    {
        std::vector<uint8_t> data(size_t(2 * kWidth * kHeight), uint8_t(timecode / 1000));
        NDIlib_video_frame_v2_t frame;
        frame.xres = kWidth;
        frame.yres = kHeight;
        frame.frame_rate_N = rateN;
        frame.frame_rate_D = rateD;
        frame.timecode = timecode;
        frame.p_data = data.data();
        frame.line_stride_in_bytes = 2 * kWidth;
        NDIlib_send_send_video_v2(sender, &frame);
    }

    NDIlib_send_instance_t sender = nullptr;
    std::string fullName;
};

// The tables the video step reads, built by hand, and a tiny clock that runs the step.
class Video : public ::testing::Test {
protected:
    void TearDown() override
    {
        for (auto& watched : taps)
            EXPECT_EQ(watched->foreignPictures, 0) << "a picture went out with another's time code";
    }

    ~Video() override
    {
        runner.waitForPass();
        // Pictures go back to their synchronisers before those are destroyed: the rings first
        // (with the sender records), then the containers.
        std::vector<NDIlib_send_instance_t> instances;
        for (auto& [name, record] : senders)
            instances.push_back(record->sendInstance);
        senders.clear();
        for (NDIlib_send_instance_t instance : instances)
            NDIlib_send_destroy(instance);
        for (SourceSlot& record : records) {
            if (!record.container)
                continue;
            record.container->freeBuffer();
            record.container->frameSync.store(nullptr);
        }
        for (SourceSlot& record : records) {
            NDIlib_framesync_destroy(record.frameSync);
            NDIlib_recv_destroy(record.recv);
        }
    }

    // A receiver of the sender's pictures, kept up to date after every pass.
    PictureTap& tap(NDISenderData& sender)
    {
        taps.push_back(std::make_unique<PictureTap>(sender.sendInstance));
        EXPECT_TRUE(taps.back()->connected);
        return *taps.back();
    }

    NDISenderData& addSender(const std::string& name, const std::string& videoSource = "")
    {
        SenderData data(name);
        data.setupNdiSenderData(2, 48000, 512);
        NDISenderData& record = *data.senderRecord;
        record.videoSource = videoSource;
        senders[name] = std::move(data.senderRecord);
        return record;
    }

    // A source record and container as the controller makes them, with the receiver and
    // synchroniser its housekeeping thread makes; the video step hands the synchroniser to the
    // container.
    AVFramesContainer& addSource(const std::string& fullName)
    {
        SourceSlot& record = sources.addNow(fullName, std::make_unique<AVFramesContainer>());
        record.videoSourceSnapshot = true;
        record.recvSettings.source_to_connect_to.p_ndi_name = record.name.c_str();
        // A video source's receiver takes the pictures, as the receive step asks for it.
        record.recvSettings.bandwidth = NDIlib_recv_bandwidth_highest;
        record.bandwidth = NDIlib_recv_bandwidth_highest;
        record.recv = NDIlib_recv_create_v4(&record.recvSettings);
        record.frameSync = NDIlib_framesync_create(record.recv);
        return static_cast<AVFramesContainer&>(*record.container);
    }

    // Connects the sources' receivers: two blocks of the video step.
    void prepare(const std::vector<Camera*>& cameras)
    {
        pass();
        pass();
        for (Camera* camera : cameras)
            ASSERT_GE(NDIlib_send_get_no_connections(camera->sender, 5000), 1);
    }

    // One block's video step, waited for to its end.
    void pass()
    {
        runner.runVideo();
        runner.waitForPass();
        for (auto& watched : taps)
            watched->drain();
    }

    // Shows a picture and waits until the source's synchroniser holds it.
    void show(Camera& camera, size_t record, int64_t timecode, int rateN = 30000, int rateD = 1001)
    {
        camera.send(timecode, rateN, rateD);
        NDIlib_framesync_instance_t sync = records.at(record).frameSync;
        ASSERT_TRUE(eventually([&] {
            NDIlib_video_frame_v2_t video;
            NDIlib_framesync_capture_video(sync, &video, NDIlib_frame_format_type_progressive);
            const bool arrived = video.timecode == timecode;
            NDIlib_framesync_free_video(sync, &video);
            return arrived;
        }, 3000ms)) << "picture " << timecode << " never reached the synchroniser";
    }

    // A delay as the controller sets it: the pass rebuilds the video ring when it sees it.
    static void setDelay(NDISenderData& record, int ms) { record.delayBuffer.delaySeconds = ms / 1000.0; }

    RuntimeDir dir;
    SenderRecords senders;
    SourceTable sources {32};
    std::vector<SourceSlot>& records = sources.list();
    VideoRunner runner {senders, sources};
    std::vector<std::unique_ptr<PictureTap>> taps;
};

std::vector<int64_t> thousands(std::initializer_list<int> numbers)
{
    std::vector<int64_t> result;
    for (int n : numbers)
        result.push_back(int64_t(n) * 1000);
    return result;
}

}  // namespace

TEST_F(Video, ASenderCarriesTheTonesPicturesAndOneWithoutASourceNothing)
{
    TestProcess tone("ndi-tone", {"--name", "Cam", "--video", "128x72", "--fps", "30/1",
                                  "--no-audio"});
    const std::string cam = localSourceName("Cam");
    AVFramesContainer& container = addSource(cam);
    // Records that no sender takes video from, or whose source is gone, get nothing.
    sources.addNow(localSourceName("Unused"), nullptr);
    sources.addNow(localSourceName("Gone"), nullptr);
    records.back().videoSourceSnapshot = true;
    records.back().active = false;
    NDISenderData& carrier = addSender("A", cam);
    NDISenderData& bystander = addSender("B");
    PictureTap carried(carrier.sendInstance);
    PictureTap skipped(bystander.sendInstance);
    ASSERT_TRUE(carried.connected && skipped.connected);

    // The clock at block rate, three blocks to each of the source's pictures.
    std::vector<Picture> pictures;
    const auto start = std::chrono::steady_clock::now();
    for (int k = 0; k < 1000 && pictures.size() < 20; ++k) {
        runner.runVideo();
        while (const std::optional<Picture> picture = carried.next(0ms))
            pictures.push_back(*picture);
        std::this_thread::sleep_until(start + k * std::chrono::microseconds(10638));
    }
    runner.waitForPass();

    EXPECT_NE(records[0].frameSync, nullptr);
    EXPECT_EQ(container.frameSync.load(), records[0].frameSync);
    EXPECT_EQ(records[1].recv, nullptr);
    EXPECT_EQ(records[2].recv, nullptr);
    ASSERT_GE(pictures.size(), 20u);
    for (const Picture& picture : pictures) {
        EXPECT_EQ(picture.xres, 128);
        EXPECT_EQ(picture.yres, 72);
        EXPECT_EQ(picture.rateN, 30);
        EXPECT_EQ(picture.rateD, 1);
        EXPECT_NE(picture.timecode, 0);
    }
    // Three blocks to a picture: each picture goes out once, never again in the next passes.
    for (size_t i = 1; i < pictures.size(); ++i)
        EXPECT_LT(pictures[i - 1].timecode, pictures[i].timecode) << "picture " << i << " sent again";
    EXPECT_FALSE(skipped.next(300ms));
}

TEST_F(Video, TwoSendersOfOneSourceEachSendItsLatestPicture)
{
    Camera camera("Cam");
    addSource(camera.fullName);
    NDISenderData& first = addSender("A", camera.fullName);
    NDISenderData& second = addSender("B", camera.fullName);
    PictureTap& tapA = tap(first);
    PictureTap& tapB = tap(second);
    prepare({&camera});

    pass();  // the source has shown nothing yet: nothing is sent
    for (int n : {1, 2, 3}) {
        show(camera, 0, n * 1000);
        pass();
    }
    EXPECT_EQ(tapA.timecodes(3), thousands({1, 2, 3}));
    EXPECT_EQ(tapB.timecodes(3), thousands({1, 2, 3}));
}

TEST_F(Video, ANegativeDelayHoldsPicturesBackByWholeFrames)
{
    Camera camera("Cam");
    addSource(camera.fullName);
    NDISenderData& sender = addSender("A", camera.fullName);
    setDelay(sender, -100);
    PictureTap& out = tap(sender);
    prepare({&camera});

    for (int n = 1; n <= 6; ++n) {
        show(camera, 0, n * 1000);
        pass();
    }
    EXPECT_EQ(sender.delayBuffer.videoRingLength, 2u);
    EXPECT_EQ(sender.delayBuffer.videoRing.size(), 2u);
    // The first two passes bring out the new ring's empty slots.
    EXPECT_EQ(out.timecodes(4), thousands({1, 2, 3, 4}));
}

TEST_F(Video, ANewFrameRateRebuildsADelayedRingAndOnlyStoresTheRateOtherwise)
{
    Camera camera("Cam");
    addSource(camera.fullName);
    NDISenderData& delayed = addSender("A", camera.fullName);
    NDISenderData& direct = addSender("B", camera.fullName);
    setDelay(delayed, -500);
    PictureTap& tapA = tap(delayed);
    PictureTap& tapB = tap(direct);
    prepare({&camera});

    for (int n = 1; n <= 16; ++n) {
        show(camera, 0, n * 1000);
        pass();
    }
    EXPECT_EQ(delayed.delayBuffer.videoRingLength, 14u);  // floor(0.5 x 30000 / 1001)
    EXPECT_EQ(tapA.timecodes(2), thousands({1, 2}));

    for (int n = 17; n <= 30; ++n) {
        show(camera, 0, n * 1000, 25, 1);
        pass();
    }
    EXPECT_EQ(delayed.delayBuffer.videoRingLength, 12u);  // floor(0.5 x 25)
    EXPECT_EQ(delayed.delayBuffer.videoRing.size(), 14u);
    EXPECT_EQ(delayed.delayBuffer.frameRateN, 25);
    // The rebuilt ring starts empty: nothing for twelve passes, never a picture of the old
    // ring out of turn; picture 17 comes out twelve passes after it went in.
    EXPECT_EQ(tapA.timecodes(2), thousands({17, 18}));

    EXPECT_EQ(direct.delayBuffer.frameRateN, 25);
    EXPECT_EQ(direct.delayBuffer.frameRateD, 1);
    EXPECT_FALSE(direct.delayBuffer.videoReady.load());
    std::vector<int64_t> all;
    for (int n = 1; n <= 30; ++n)
        all.push_back(int64_t(n) * 1000);
    EXPECT_EQ(tapB.timecodes(30), all);
}

TEST_F(Video, HeldPicturesGoBackToTheirOwnSynchroniserWhenTheSourceChanges)
{
    Camera first("Cam 1");
    Camera second("Cam 2");
    AVFramesContainer& firstFrames = addSource(first.fullName);
    addSource(second.fullName);
    NDISenderData& sender = addSender("A", first.fullName);
    setDelay(sender, -100);
    PictureTap& out = tap(sender);
    prepare({&first, &second});

    for (int n = 1; n <= 3; ++n) {
        show(first, 0, n * 1000);
        pass();
    }
    const DelayBuffer& ring = sender.delayBuffer;
    ASSERT_EQ(ring.videoRing.size(), 2u);
    for (size_t i = 0; i < 2; ++i) {
        EXPECT_NE(ring.videoRing[i].p_data, nullptr);
        EXPECT_EQ(ring.videoRingSync[i], records[0].frameSync);
    }

    {
        // As the controller switches the sender's source.
        auto lock = runner.lockOutside("A");
        runner.releaseHeldPictures("A");
        senders.at("A")->videoSource = second.fullName;
    }
    for (size_t i = 0; i < 2; ++i) {
        EXPECT_EQ(ring.videoRing[i].p_data, nullptr);
        EXPECT_EQ(ring.videoRingSync[i], nullptr);
    }
    // The first source is no longer needed: its receiver goes, and with it every picture it
    // lent. A picture still in the ring would now point into freed memory.
    firstFrames.freeBuffer();
    firstFrames.frameSync.store(nullptr);
    NDIlib_framesync_destroy(records[0].frameSync);
    NDIlib_recv_destroy(records[0].recv);
    records[0].frameSync = nullptr;
    records[0].recv = nullptr;
    records[0].videoSourceSnapshot = false;

    for (int n = 101; n <= 104; ++n) {
        show(second, 1, n * 1000);
        pass();
    }
    for (size_t i = 0; i < 2; ++i)
        EXPECT_EQ(ring.videoRingSync[i], records[1].frameSync);
    EXPECT_EQ(out.timecodes(3), thousands({1, 101, 102}));
}

TEST_F(Video, ASenderRemovedWhileServedGoesOnlyAfterThePassMovedOn)
{
    Camera camera("Cam");
    AVFramesContainer& container = addSource(camera.fullName);
    NDISenderData& sender = addSender("A", camera.fullName);
    // A sender that paces its pictures (the engine's own do not) keeps the pass busy with A.
    NDIlib_send_destroy(sender.sendInstance);
    sender.sendSettings.clock_video = true;
    sender.sendInstance = NDIlib_send_create_v2(&sender.sendSettings);
    PictureTap& out = tap(sender);
    prepare({&camera});

    // At one picture a second the sender keeps the pass in its second send for a second.
    show(camera, 0, 1000, 1, 1);
    pass();
    ASSERT_EQ(out.timecodes(1).size(), 1u);
    show(camera, 0, 2000, 1, 1);
    runner.runVideo();

    auto remover = std::async(std::launch::async, [&] {
        bool othersPassed = false;
        const bool served = eventually([&] {
            auto other = runner.lockOutside("B");
            othersPassed = othersPassed || runner.servedSender == "A";
            return othersPassed;
        }, 5000ms);
        auto lock = runner.lockOutside("A");
        // The pass finished its work on A: the picture was sent and let go.
        const bool finished = container.videoFrame.p_data == nullptr &&
                              container.videoFrame.timecode == 0;
        NDIlib_send_instance_t instance = senders.at("A")->sendInstance;
        senders.erase("A");
        NDIlib_send_destroy(instance);
        return std::make_pair(served, finished);
    });
    const auto [served, finished] = remover.get();
    runner.waitForPass();
    EXPECT_TRUE(served) << "another sender's lock waited for A";
    EXPECT_TRUE(finished);
    EXPECT_TRUE(senders.empty());
    pass();  // the next pass finds no sender and sends nothing
}

TEST_F(Video, APictureMetByARebuildGoesOutUndelayedAndTheRingStillKnowsWherePicturesCameFrom)
{
    Camera first("Cam 1");
    Camera second("Cam 2");
    addSource(first.fullName);
    AVFramesContainer& secondFrames = addSource(second.fullName);
    NDISenderData& sender = addSender("A", first.fullName);
    setDelay(sender, -100);
    PictureTap& out = tap(sender);
    prepare({&first, &second});
    for (int n = 1; n <= 3; ++n) {
        show(first, 0, n * 1000);
        pass();
    }

    {
        // The source changes while the ring still holds the first source's pictures.
        auto lock = runner.lockOutside("A");
        senders.at("A")->videoSource = second.fullName;
    }
    show(second, 1, 101000);
    {
        // What a thread taking the ring's pictures back holds.
        std::lock_guard<std::mutex> rebuilding(sender.delayBuffer.ringMutex);
        auto step = std::async(std::launch::async, [this] { pass(); });
        ASSERT_EQ(step.wait_for(10s), std::future_status::ready) << "the pass waited";
    }
    EXPECT_EQ(out.timecodes(2), thousands({1, 101}));
    EXPECT_EQ(sender.delayedVideoFrameSync, records[1].frameSync);
    for (size_t i = 0; i < 2; ++i)
        EXPECT_EQ(sender.delayBuffer.videoRingSync[i], records[0].frameSync);

    // The second source goes first; the record then returns the first source's pictures to it
    // and touches nothing of the second.
    secondFrames.freeBuffer();
    secondFrames.frameSync.store(nullptr);
    NDIlib_framesync_destroy(records[1].frameSync);
    NDIlib_recv_destroy(records[1].recv);
    records[1].frameSync = nullptr;
    records[1].recv = nullptr;
    auto lock = runner.lockOutside("A");
    NDIlib_send_instance_t instance = sender.sendInstance;
    senders.erase("A");
    NDIlib_send_destroy(instance);
}
