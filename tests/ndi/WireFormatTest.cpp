// The message decoder refuses every malformed message and reads back what was encoded.
#include "runtime/MessageReader.h"
#include "runtime/WireFormat.h"

#include "NdiTypes.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <vector>

using namespace ndirt;

namespace {

// Encodes a ramp, in which each sample is its index in the planar buffer times 0.001, so a reader
// can tell from a value which channel and position it came from. Channels lie back to back,
// `samples` floats apart. Zero channels and samples give a message without audio data.
std::vector<uint8_t> audioMessage(int rate, int channels, int samples)
{
    std::vector<float> planar(size_t(channels) * size_t(samples));
    for (size_t i = 0; i < planar.size(); ++i)
        planar[i] = float(i) * 0.001f;
    AudioView view;
    view.sampleRate = rate;
    view.channels = channels;
    view.samples = samples;
    view.timecode = 42;
    EncodedMessage out;
    encodeAudio(view, planar.data(), size_t(samples), out);
    return out.bytes;
}

// Encodes a flat picture. The stride is in bytes and depends on the layout: 4 pixels of UYVY take
// 8, while a line of I420's first plane takes 4. The view only points at the local picture, so the
// encoding has to be done before this returns.
std::vector<uint8_t> videoMessage(int x, int y, int stride,
                                  uint32_t fourcc = NDIlib_FourCC_video_type_UYVY)
{
    std::vector<uint8_t> picture(pictureBytes(fourcc, stride, y), 0x80);
    VideoView view;
    view.xres = x;
    view.yres = y;
    view.fourcc = fourcc;
    view.frameRateN = 30000;
    view.frameRateD = 1001;
    view.formatType = NDIlib_frame_format_type_progressive;
    view.lineStride = stride;
    view.data = picture.data();
    EncodedMessage out;
    encodeVideo(view, out);
    return out.bytes;
}

// Overwrites a field of an encoded message in place. T decides how many bytes change, so the
// callers spell it out: a plain 9 would be an int and overwrite the type after the version as
// well. The offset plus the size of T must lie within bytes.
template <typename T>
void poke(std::vector<uint8_t>& bytes, size_t offset, T value)
{
    std::memcpy(bytes.data() + offset, &value, sizeof value);
}

// Runs bytes through a reader; returns the last status and the messages that came out.
MessageReader::Status feed(const std::vector<uint8_t>& bytes, std::vector<Message>& messages,
                           size_t chunk = 7)
{
    MessageReader reader;
    // What an empty input returns, as the loop then never runs.
    MessageReader::Status status = MessageReader::Status::Incomplete;
    size_t offset = 0;
    while (offset < bytes.size()) {
        const size_t n = std::min(chunk, bytes.size() - offset);
        size_t used = 0;
        // consume() may take less than it is offered, as when a message ends inside the chunk, so
        // the rest is offered again until the chunk is used up.
        while (used < n) {
            used += reader.consume(bytes.data() + offset + used, n - used, status);
            if (status == MessageReader::Status::Malformed)
                return status;
            // Taken out before any more bytes go in, so that the next message starts on an empty
            // reader.
            if (status == MessageReader::Status::Ready)
                messages.push_back(reader.take());
        }
        offset += n;
    }
    return status;
}

// Passes bytes through both stages, the reader's framing and then the payload parser for the type.
// A refusal by either gives false, and so does a message that never completes or more than one
// coming out.
bool decodes(const std::vector<uint8_t>& bytes)
{
    std::vector<Message> messages;
    if (feed(bytes, messages) == MessageReader::Status::Malformed || messages.size() != 1)
        return false;
    const auto& p = *messages[0].payload;
    AudioView audio;
    VideoView video;
    HelloView hello;
    switch (messages[0].type) {
    case MessageType::Audio: return parseAudio(p.data(), p.size(), audio);
    case MessageType::Video: return parseVideo(p.data(), p.size(), video);
    case MessageType::Hello: return parseHello(p.data(), p.size(), hello);
    }
    // Reached only by a type outside the three above.
    return false;
}

}  // namespace

// Chunks of one byte up to the whole message. Those of 15, 16 and 17 bytes end just before, at and
// just after byte 16, where the last header field poked in the malformed cases ends.
TEST(WireFormat, AudioSplitAnywhereComesBackAsSent)
{
    const auto bytes = audioMessage(48000, 3, 512);
    for (size_t chunk : {size_t(1), size_t(15), size_t(16), size_t(17), size_t(4096), bytes.size()}) {
        SCOPED_TRACE(chunk);
        std::vector<Message> messages;
        // Ready, not Incomplete, shows that the message was finished by its very last byte.
        ASSERT_EQ(feed(bytes, messages, chunk), MessageReader::Status::Ready);
        ASSERT_EQ(messages.size(), 1u);
        AudioView view;
        ASSERT_TRUE(parseAudio(messages[0].payload->data(), messages[0].payload->size(), view));
        EXPECT_EQ(view.sampleRate, 48000);
        EXPECT_EQ(view.channels, 3);
        EXPECT_EQ(view.samples, 512);
        EXPECT_EQ(view.timecode, 42);
        // Sample 5 of the third channel, index 1029 and so 1.029: it is right only if the planar
        // order has survived.
        EXPECT_FLOAT_EQ(view.data[512 * 2 + 5], float(512 * 2 + 5) * 0.001f);
    }
}

TEST(WireFormat, TwoMessagesInOneReadAreBothDelivered)
{
    auto bytes = audioMessage(48000, 1, 16);
    const auto second = videoMessage(4, 2, 8);
    bytes.insert(bytes.end(), second.begin(), second.end());
    std::vector<Message> messages;
    // A chunk as large as the input hands both messages to the reader at once, so it must stop at
    // the end of the first and leave the second for the next call.
    feed(bytes, messages, bytes.size());
    ASSERT_EQ(messages.size(), 2u);
    EXPECT_EQ(messages[1].type, MessageType::Video);
}

// Each case spoils one thing in a message that otherwise decodes. The offsets are written out by
// hand, so a change to the wire layout has to be followed here, or a case may be refused for
// another reason than the one it names.
TEST(WireFormat, MalformedMessagesAreRefused)
{
    struct Case {
        const char* what;
        // Builds the spoiled message afresh when the case runs.
        std::function<std::vector<uint8_t>()> make;
    };
    const size_t a = kHeaderSize;  // start of the payload
    // Header fields sit at 0 (magic), 4 (version), 6 (type), 8 (payload length) and 12 (reserved).
    // Audio payloads start with rate, channels and samples; pictures with width, height, layout,
    // frame rate, aspect, field type and stride, four bytes each. Claims beyond the data are
    // small: 2 channels of 8 samples hold 16 floats, and 3 channels would need 24. A stride of 10
    // needs 20 bytes where 16 are there, and NV12 needs 24. The short audio message has its length
    // field corrected too, so that the payload parser is what must refuse it.
    const Case cases[] = {
        {"bad magic", [] { auto b = audioMessage(48000, 2, 8); b[0] ^= 1; return b; }},
        {"unknown version", [] { auto b = audioMessage(48000, 2, 8); poke<uint16_t>(b, 4, 9); return b; }},
        {"unknown type", [] { auto b = audioMessage(48000, 2, 8); poke<uint16_t>(b, 6, 7); return b; }},
        {"reserved header bits", [] { auto b = audioMessage(48000, 2, 8); poke<uint32_t>(b, 12, 1); return b; }},
        {"length over the limit", [] { auto b = audioMessage(48000, 2, 8); poke<uint32_t>(b, 8, kMaxPayload + 1); return b; }},
        {"hello of the wrong size", [] { auto b = audioMessage(48000, 2, 8); poke<uint16_t>(b, 6, 1); return b; }},
        {"negative channels", [a] { auto b = audioMessage(48000, 2, 8); poke<int32_t>(b, a + 4, -2); return b; }},
        {"too many channels", [a] { auto b = audioMessage(48000, 2, 8); poke<int32_t>(b, a + 4, kMaxChannels + 1); return b; }},
        {"channels beyond the data", [a] { auto b = audioMessage(48000, 2, 8); poke<int32_t>(b, a + 4, 3); return b; }},
        {"samples beyond the data", [a] { auto b = audioMessage(48000, 2, 8); poke<int32_t>(b, a + 8, 9); return b; }},
        {"negative samples", [a] { auto b = audioMessage(48000, 2, 8); poke<int32_t>(b, a + 8, -8); return b; }},
        {"zero sample rate", [a] { auto b = audioMessage(48000, 2, 8); poke<int32_t>(b, a, 0); return b; }},
        {"absurd sample rate", [a] { auto b = audioMessage(48000, 2, 8); poke<int32_t>(b, a, 100000000); return b; }},
        {"audio shorter than its header", [] { auto b = audioMessage(48000, 0, 0); b.resize(kHeaderSize + 8); poke<uint32_t>(b, 8, 8); return b; }},
        {"picture wider than its stride", [a] { auto b = videoMessage(4, 2, 8); poke<int32_t>(b, a, 8); return b; }},
        {"zero height", [a] { auto b = videoMessage(4, 2, 8); poke<int32_t>(b, a + 4, 0); return b; }},
        {"huge height", [a] { auto b = videoMessage(4, 2, 8); poke<int32_t>(b, a + 4, 1 << 30); return b; }},
        {"odd UYVY width", [a] { auto b = videoMessage(4, 2, 8); poke<int32_t>(b, a, 3); return b; }},
        {"unknown picture layout", [a] { auto b = videoMessage(4, 2, 8); poke<uint32_t>(b, a + 8, 0x12345678); return b; }},
        {"zero frame-rate denominator", [a] { auto b = videoMessage(4, 2, 8); poke<int32_t>(b, a + 16, 0); return b; }},
        {"negative frame rate", [a] { auto b = videoMessage(4, 2, 8); poke<int32_t>(b, a + 12, -30); return b; }},
        {"not-a-number aspect", [a] { auto b = videoMessage(4, 2, 8); poke<float>(b, a + 20, std::nanf("")); return b; }},
        {"unknown field type", [a] { auto b = videoMessage(4, 2, 8); poke<int32_t>(b, a + 24, 9); return b; }},
        {"stride beyond the data", [a] { auto b = videoMessage(4, 2, 8); poke<int32_t>(b, a + 28, 10); return b; }},
        // A layout with more planes than the data holds.
        {"UYVY bytes called NV12", [a] { auto b = videoMessage(4, 2, 8); poke<uint32_t>(b, a + 8, NDIlib_FourCC_video_type_NV12); return b; }},
        {"P216 bytes called PA16", [a] { auto b = videoMessage(4, 2, 8, NDIlib_FourCC_video_type_P216); poke<uint32_t>(b, a + 8, NDIlib_FourCC_video_type_PA16); return b; }},
        {"odd height of a 4:2:0 picture", [a] { auto b = videoMessage(4, 3, 4, NDIlib_FourCC_video_type_I420); return b; }},
    };
    // The same messages unspoiled, one for each layout used above. Without them, a decoder that
    // refused everything would pass all the cases.
    ASSERT_TRUE(decodes(audioMessage(48000, 2, 8)));
    ASSERT_TRUE(decodes(videoMessage(4, 2, 8)));
    ASSERT_TRUE(decodes(videoMessage(4, 2, 8, NDIlib_FourCC_video_type_P216)));
    ASSERT_TRUE(decodes(videoMessage(4, 2, 4, NDIlib_FourCC_video_type_I420)));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_FALSE(decodes(c.make()));
    }
}

// After a bad header nothing tells where the next message starts, so the reader must not pick up
// again, even when what follows is a whole, well-formed message.
TEST(WireFormat, ReaderStopsForGoodAfterAMalformedHeader)
{
    auto bytes = audioMessage(48000, 2, 8);
    bytes[0] ^= 1;
    const auto good = audioMessage(48000, 2, 8);
    MessageReader reader;
    MessageReader::Status status;
    reader.consume(bytes.data(), bytes.size(), status);
    ASSERT_EQ(status, MessageReader::Status::Malformed);
    reader.consume(good.data(), good.size(), status);
    EXPECT_EQ(status, MessageReader::Status::Malformed);
}
