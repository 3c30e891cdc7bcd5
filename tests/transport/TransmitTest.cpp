// The transmit step and the delay line, heard sample by sample at real receivers of the runtime.
#include "records/FramesContainer.h"
#include "support/ChannelRoute.h"
#include "records/NDISenderData.h"
#include "records/RoutingTables.h"
#include "records/SenderData.h"
#include "records/SourceTable.h"
#include "support/RuntimeDir.h"
#include "support/SenderReceiver.h"
#include "support/TestProcess.h"
#include "records/ChannelMixer.h"
#include "records/ChannelRamp.h"
#include "transport/TransmitStep.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

using namespace std::chrono_literals;

namespace {

constexpr int kRate = 48000;
constexpr int kBlock = 512;

using Block = std::vector<std::vector<float>>;  // channels of samples

// The sample a test source holds in block k, channel c, sample s: every one distinct and exact.
float mark(int k, int c, int s)
{
    return float(1 + s + 512 * c + 8192 * k);
}

// A receiver of one engine sender that reads what it sends, frame by frame.
class SenderTap : public SenderReceiver {
public:
    using SenderReceiver::SenderReceiver;

    // The next audio frame sent, or nothing when none comes within the time.
    std::optional<Block> next(std::chrono::milliseconds limit = 3000ms)
    {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < deadline) {
            NDIlib_audio_frame_v3_t audio;
            const NDIlib_frame_type_e type =
                NDIlib_recv_capture_v3(receiver_, nullptr, &audio, nullptr, 100);
            if (type != NDIlib_frame_type_audio)
                continue;
            Block block(size_t(audio.no_channels), std::vector<float>(size_t(audio.no_samples)));
            for (int c = 0; c < audio.no_channels; ++c)
                std::memcpy(block[size_t(c)].data(),
                            audio.p_data + size_t(c) * size_t(audio.channel_stride_in_bytes),
                            size_t(audio.no_samples) * sizeof(float));
            NDIlib_recv_free_audio_v3(receiver_, &audio);
            return block;
        }
        return std::nullopt;
    }
};

bool silent(const std::vector<float>& channel)
{
    for (float sample : channel)
        if (sample != 0.0f)
            return false;
    return true;
}

// FadeIn: a new route's 20 ms ramp (the mixer's); FrameIn, FrameOut: a delay change's 5 ms fades
// of a whole frame.
enum class Ramp { None, FadeIn, FrameIn, FrameOut };

// Whether a received channel carries channel c of test block k, for the first `samples` samples,
// and silence after them; with FadeIn, on the raised-cosine ramp of a routing change, of which
// `rampedBefore` samples are past (it spans blocks).
::testing::AssertionResult carries(const std::vector<float>& channel, int k, int c,
                                   int samples = kBlock, Ramp ramp = Ramp::None, int rampedBefore = 0)
{
    if (channel.size() != size_t(kBlock))
        return ::testing::AssertionFailure() << channel.size() << " samples";
    for (int s = 0; s < kBlock; ++s) {
        float expected = s < samples ? mark(k, c, s) : 0.0f;
        if (ramp == Ramp::FadeIn && s < samples && rampedBefore + s < ChannelMixer::kRampSamples)
            expected *= ChannelMixer::shape(rampedBefore + s + 1);
        if (ramp == Ramp::FrameIn && s < ChannelRamp::kLength)
            expected *= ChannelRamp::gain(s + 1);
        if (ramp == Ramp::FrameOut)
            expected = s < ChannelRamp::kLength ? expected * ChannelRamp::gain(ChannelRamp::kLength - s) : 0.0f;
        if (channel[size_t(s)] != expected)
            return ::testing::AssertionFailure()
                   << "sample " << s << " is " << channel[size_t(s)] << ", not " << expected
                   << " (block " << k << ", source channel " << c << ")";
    }
    return ::testing::AssertionSuccess();
}

// The tables the transmit step reads, built by hand, and a tiny clock that fills the test
// sources and runs the step once per block.
class Transmit : public ::testing::Test {
protected:
    ~Transmit() override
    {
        for (SourceSlot& slot : sources.list())
            if (slot.container)
                slot.container->audioFrame = emptyAudioFrame();  // the test owns these samples
        for (auto& [name, record] : senders)
            if (record->sendInstance)
                NDIlib_send_destroy(record->sendInstance);
    }

    NDISenderData& addSender(const std::string& name, int channels)
    {
        SenderData data(name);
        data.setupNdiSenderData(channels, kRate, kBlock);
        NDISenderData& record = *data.senderRecord;
        senders[name] = std::move(data.senderRecord);
        return record;
    }

    // A source whose block the clock fills with mark(k, c, s).
    FramesContainer& addSource(const std::string& name, int channels, int samples = kBlock)
    {
        auto& storage = sourceSamples.emplace_back(size_t(channels) * size_t(samples));
        auto container = std::make_unique<FramesContainer>();
        container->audioFrame.no_channels = channels;
        container->audioFrame.no_samples = samples;
        container->audioFrame.channel_stride_in_bytes = 4 * samples;
        container->audioFrame.p_data = storage.data();
        FramesContainer& result = *container;
        sources.addNow(name, std::move(container));
        result.frameReady = true;
        return result;
    }

    void route(const std::string& sender, int senderChannel, const std::string& source,
               int sourceChannel)
    {
        senders.at(sender)->channels.at(size_t(senderChannel)) = fedBy(source, sourceChannel);
    }

    // One block: the sources get block k, then the transmit step runs.
    void block(int k)
    {
        for (SourceSlot& slot : sources.list()) {
            NDIlib_audio_frame_v2_t& frame = slot.container->audioFrame;
            for (int c = 0; c < frame.no_channels; ++c)
                for (int s = 0; s < frame.no_samples; ++s)
                    frame.p_data[size_t(c) * size_t(frame.no_samples) + size_t(s)] = mark(k, c, s);
        }
        send();
    }

    // The transmit step; the tables are changed by hand between blocks, so the feeds are
    // resolved first, as the queue step does after a change.
    void send()
    {
        tx.resolveRoutes();
        tx.run();
    }

    // A delay change as the command queue hands it over: the new ring waits for the next
    // transmit step, which fades out what the old ring sends and then installs it.
    static void changeDelay(NDISenderData& record, int ms)
    {
        const NDIlib_audio_frame_v2_t& frame = record.audioFrame;
        record.delayBuffer.delaySeconds = ms / 1000.0;
        record.pendingRing = AudioDelayRing(ms / 1000.0, frame.sample_rate, frame.no_samples, frame.no_channels);
        record.ringPending = true;
    }

    // A ring put straight in place, as a sender prepared with a delay has it.
    static void setDelay(NDISenderData& record, int ms)
    {
        const NDIlib_audio_frame_v2_t& frame = record.audioFrame;
        record.delayBuffer.delaySeconds = ms / 1000.0;
        AudioDelayRing ring(ms / 1000.0, frame.sample_rate, frame.no_samples, frame.no_channels);
        std::swap(record.delayBuffer.audioRing, ring);
    }

    RuntimeDir dir;
    SenderRecords senders;
    SourceTable sources {16};
    std::vector<std::vector<float>> sourceSamples;
    TransmitStep tx {senders, sources};
};

}  // namespace

TEST_F(Transmit, ChannelsCarryTheirMappedSourceChannelOrSilence)
{
    struct Case {
        const char* what;
        int sourceChannels;
        int sourceSamples;
        std::vector<ChannelRoute> routing;  // for the sender's two channels
        bool active;
        bool delivered;
        std::vector<int> expected;  // source channel each sender channel carries, -1 silence
    };
    const std::vector<Case> cases = {
        {"channel 2 of four to channel 1", 4, kBlock, {{-1, ""}, {2, "Src"}}, true, true, {-1, 2}},
        {"channel 5 of a two-channel source", 2, kBlock, {{5, "Src"}, {-1, ""}}, true, true, {-1, -1}},
        {"channel 1 of a two-channel source", 2, kBlock, {{1, "Src"}, {-1, ""}}, true, true, {1, -1}},
        {"one source channel on both", 2, kBlock, {{1, "Src"}, {1, "Src"}}, true, true, {1, 1}},
        {"nothing mapped", 2, kBlock, {{-1, ""}, {-1, ""}}, true, true, {-1, -1}},
        {"a source that is gone", 2, kBlock, {{0, "Src"}, {1, "Src"}}, false, true, {-1, -1}},
        {"a source that did not deliver", 2, kBlock, {{0, "Src"}, {1, "Src"}}, true, false, {-1, -1}},
        {"a source that does not exist", 2, kBlock, {{0, "Elsewhere"}, {-1, ""}}, true, true, {-1, -1}},
        {"a source with shorter blocks", 2, 200, {{0, "Src"}, {-1, ""}}, true, true, {0, -1}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        senders.clear();
        sources.clear();
        NDISenderData& sender = addSender("Out", 2);
        SenderTap tap(sender.sendInstance);
        ASSERT_TRUE(tap.connected);
        FramesContainer& source = addSource("Src", c.sourceChannels, c.sourceSamples);
        source.active = c.active;
        source.frameReady = c.delivered;
        for (size_t i = 0; i < c.routing.size(); ++i)
            sender.channels[i] = fedBy(c.routing[i].sourceName, c.routing[i].sourceChannel);
        // Every block on its own: silence too is sent block by block. The first block of a new
        // route fades in.
        for (int k = 0; k < 3; ++k) {
            block(k);
            const std::optional<Block> got = tap.next();
            ASSERT_TRUE(got);
            ASSERT_EQ(got->size(), 2u);
            for (size_t ch = 0; ch < 2; ++ch) {
                if (c.expected[ch] < 0)
                    EXPECT_TRUE(silent((*got)[ch])) << "sender channel " << ch;
                else
                    EXPECT_TRUE(carries((*got)[ch], k, c.expected[ch], c.sourceSamples,
                                        Ramp::FadeIn, k * c.sourceSamples))
                        << "sender channel " << ch;
            }
        }
        source.audioFrame = emptyAudioFrame();
        NDIlib_send_destroy(sender.sendInstance);
        sender.sendInstance = nullptr;
    }
}

TEST_F(Transmit, CapturedChannelsAreReadAtTheFramesStrideAndAMalformedStrideAsPacked)
{
    // The vendor's library may pad its channels; a stride that cannot hold a channel is not one.
    struct Case {
        const char* what;
        int strideBytes;
        size_t layout;  // floats from one channel's start to the next, as the samples lie
    };
    const Case cases[] = {
        {"padded by 16 samples", 4 * (kBlock + 16), size_t(kBlock) + 16},
        {"no stride", 0, size_t(kBlock)},
        {"a stride shorter than a channel", 4 * kBlock - 4, size_t(kBlock)},
    };
    const int fed[] = {2, 0, 1};  // the source channel of each sender channel
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        senders.clear();
        sources.clear();
        NDISenderData& sender = addSender("Out", 3);
        SenderTap tap(sender.sendInstance);
        ASSERT_TRUE(tap.connected);
        std::vector<float> samples(3 * c.layout, -1.0f);  // the padding must never be heard
        auto container = std::make_unique<FramesContainer>();
        NDIlib_audio_frame_v2_t& frame = container->audioFrame;
        frame.no_channels = 3;
        frame.no_samples = kBlock;
        frame.channel_stride_in_bytes = c.strideBytes;
        frame.p_data = samples.data();
        sources.addNow("Src", std::move(container)).container->frameReady = true;
        for (int ch = 0; ch < 3; ++ch)
            route("Out", ch, "Src", fed[ch]);
        for (int k = 0; k < 3; ++k) {
            for (int ch = 0; ch < 3; ++ch)
                for (int i = 0; i < kBlock; ++i)
                    samples[size_t(ch) * c.layout + size_t(i)] = mark(k, ch, i);
            send();
            const std::optional<Block> got = tap.next();
            ASSERT_TRUE(got);
            ASSERT_EQ(got->size(), 3u);
            for (size_t ch = 0; ch < 3; ++ch)
                EXPECT_TRUE(carries((*got)[ch], k, fed[ch], kBlock, Ramp::FadeIn, k * kBlock))
                    << "sender channel " << ch;
        }
        sources.container("Src")->audioFrame = emptyAudioFrame();
        NDIlib_send_destroy(sender.sendInstance);
        sender.sendInstance = nullptr;
    }
}

TEST_F(Transmit, ACapturedToneChannelIsSentExactlyAsCapturedOnceFadedIn)
{
    // A real tone in another process, captured block by block through a frame synchroniser as the
    // receive side does, routed from its channel 2 to sender channel 1.
    TestProcess tone("ndi-tone", {"--name", "Tone", "--channels", "4", "--freq",
                                  "300,500,700,900"});
    NDIlib_recv_create_v3_t settings;
    const std::string toneName = localSourceName("Tone");
    settings.source_to_connect_to.p_ndi_name = toneName.c_str();
    settings.color_format = NDIlib_recv_color_format_native;
    NDIlib_recv_instance_t receiver = NDIlib_recv_create_v4(&settings);
    NDIlib_framesync_instance_t sync = NDIlib_framesync_create(receiver);

    NDISenderData& sender = addSender("Out", 2);
    route("Out", 1, "Src", 2);
    auto container = std::make_unique<FramesContainer>();
    FramesContainer& source = *container;
    source.frameSync.store(sync);
    sources.addNow("Src", std::move(container)).container->frameReady = true;
    {
        SenderTap tap(sender.sendInstance);
        ASSERT_TRUE(tap.connected);
        int heard = 0;
        int ramped = 0;
        const auto start = std::chrono::steady_clock::now();
        for (int k = 0; k < 2000 && heard < 50; ++k) {
            source.freeBuffer();
            NDIlib_framesync_capture_audio(sync, &source.audioFrame, kRate, 0, kBlock);
            std::vector<float> captured(size_t(kBlock), 0.0f);
            if (source.audioFrame.no_channels == 4)
                std::memcpy(captured.data(), source.audioFrame.p_data + 2 * kBlock,
                            kBlock * sizeof(float));
            send();
            const std::optional<Block> got = tap.next();
            ASSERT_TRUE(got);
            ASSERT_EQ(got->size(), 2u);
            EXPECT_TRUE(silent((*got)[0]));
            // The tone sets in mid-wave after the synchroniser's silence: it fades in from its
            // first sound, over blocks; every block after the fade is sent exactly as captured.
            std::vector<float> expected = captured;
            size_t i = 0;
            if (ramped == 0)
                while (i < expected.size() && expected[i] == 0.0f)
                    ++i;
            for (; i < expected.size() && ramped < ChannelMixer::kRampSamples; ++i)
                expected[i] *= ChannelMixer::shape(++ramped);
            ASSERT_EQ((*got)[1], expected) << "block " << k;
            if (!silent(captured))
                ++heard;
            std::this_thread::sleep_until(start + k * std::chrono::microseconds(10667));
        }
        EXPECT_EQ(heard, 50) << "the tone never arrived";
    }
    source.freeBuffer();
    source.frameSync.store(nullptr);
    NDIlib_framesync_destroy(sync);
    NDIlib_recv_destroy(receiver);
}

TEST_F(Transmit, APositiveDelayHoldsTheAudioBackByWholeBlocks)
{
    struct Case {
        int delayMs;
        bool beforePrepare;  // the delay reaches the record before its buffers exist
        int blocks;          // R: silent blocks, then the audio of R blocks earlier
    };
    const std::vector<Case> cases = {
        {100, false, 9}, {2000, false, 187}, {10, false, 0}, {5, false, 0}, {-500, false, 0},
        {100, true, 9},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.delayMs << " ms" << (c.beforePrepare ? ", set first" : ""));
        senders.clear();
        sources.clear();
        SenderData data("Out");
        if (c.beforePrepare)
            setDelay(*data.senderRecord, c.delayMs);
        data.setupNdiSenderData(1, kRate, kBlock);
        NDISenderData& sender = *data.senderRecord;
        senders["Out"] = std::move(data.senderRecord);
        addSource("Src", 1);
        route("Out", 0, "Src", 0);
        if (!c.beforePrepare)
            setDelay(sender, c.delayMs);
        EXPECT_EQ(sender.delayBuffer.audioRing.size(), size_t(c.blocks));

        SenderTap tap(sender.sendInstance);
        ASSERT_TRUE(tap.connected);
        for (int k = 0; k < c.blocks + 5; ++k) {
            block(k);
            const std::optional<Block> got = tap.next();
            ASSERT_TRUE(got) << "block " << k;
            ASSERT_EQ(got->size(), 1u);
            if (k < c.blocks)
                ASSERT_TRUE(silent((*got)[0])) << "block " << k;
            else
                ASSERT_TRUE(carries((*got)[0], k - c.blocks, 0, kBlock, Ramp::FadeIn, (k - c.blocks) * kBlock))
                    << "block " << k;
        }
        NDIlib_send_destroy(sender.sendInstance);
        sender.sendInstance = nullptr;
    }
}

TEST_F(Transmit, AChangedDelayFadesOutThenStartsSilentThenPlaysContinuousAudioAndNeverAnOldBlock)
{
    // From each delay to the next, after 25 blocks of the first: the old ring's last block fades
    // out, the new ring's blocks of silence follow, then every block once, in order, from the
    // first one after the change, which fades in.
    struct Case {
        int fromMs;
        int toMs;
        int blocks;  // of the new delay
    };
    const Case cases[] = {{200, 100, 9}, {100, 200, 18}, {100, 100, 9}, {0, 100, 9}, {100, 0, 0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.fromMs << " -> " << c.toMs << " ms");
        senders.clear();
        sources.clear();
        NDISenderData& sender = addSender("Out", 1);
        addSource("Src", 1);
        route("Out", 0, "Src", 0);
        SenderTap tap(sender.sendInstance);
        ASSERT_TRUE(tap.connected);

        setDelay(sender, c.fromMs);
        const int before = int(sender.delayBuffer.audioRing.size());
        for (int k = 0; k < 25; ++k) {
            block(k);
            ASSERT_TRUE(tap.next());
        }
        changeDelay(sender, c.toMs);
        block(25);
        std::optional<Block> got = tap.next();
        ASSERT_TRUE(got);
        ASSERT_TRUE(carries((*got)[0], 25 - before, 0, kBlock, Ramp::FrameOut));
        ASSERT_EQ(sender.delayBuffer.audioRing.size(), size_t(c.blocks));
        for (int k = 26; k < 26 + c.blocks + 30; ++k) {
            block(k);
            got = tap.next();
            ASSERT_TRUE(got);
            if (k < 26 + c.blocks)
                ASSERT_TRUE(silent((*got)[0])) << "block " << k << " (was " << before << " behind)";
            else
                ASSERT_TRUE(carries((*got)[0], k - c.blocks, 0, kBlock,
                                    k == 26 + c.blocks ? Ramp::FrameIn : Ramp::None))
                    << "block " << k;
        }
        NDIlib_send_destroy(sender.sendInstance);
        sender.sendInstance = nullptr;
    }
}

TEST_F(Transmit, TheMonitorIsFilledEveryBlockAndNeverSentOrDelayed)
{
    NDISenderData& monitor = addSender(kMonitorSender, 2);
    EXPECT_EQ(monitor.sendInstance, nullptr);
    addSource("Src", 2);
    route(kMonitorSender, 0, "Src", 1);
    setDelay(monitor, 100);

    NDIlib_find_instance_t finder = NDIlib_find_create_v3(nullptr);
    for (int k = 0; k < 12; ++k) {
        block(k);
        const NDIlib_audio_frame_v2_t& frame = monitor.audioFrame;
        ASSERT_EQ(frame.no_channels, 2);
        ASSERT_EQ(frame.no_samples, kBlock);
        std::vector<float> channel0(frame.p_data, frame.p_data + kBlock);
        std::vector<float> channel1(frame.p_data + kBlock, frame.p_data + 2 * kBlock);
        ASSERT_TRUE(carries(channel0, k, 1, kBlock, Ramp::FadeIn, k * kBlock)) << "block " << k;
        ASSERT_TRUE(silent(channel1));
    }
    EXPECT_EQ(monitor.delayBuffer.audioRing.index(), 0u);
    std::this_thread::sleep_for(300ms);  // more than a registry scan
    uint32_t count = 0;
    NDIlib_find_get_current_sources_v2(finder, &count);
    EXPECT_EQ(count, 0u);
    NDIlib_find_destroy(finder);
}
