// The messages between a sender and its receivers, and their checked decoding.
#include "runtime/WireFormat.h"

#include "NdiTypes.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace ndirt {
namespace {

// The machines this runs on are little-endian; the layout is fixed as little-endian so that the
// format does not silently depend on that.
static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "wire format assumes little-endian");

// Copies the bytes instead of casting the pointer, so a field may sit at any address. It checks no
// bounds: the caller must know that sizeof(T) bytes are there.
template <typename T>
T load(const uint8_t* p)
{
    T value;
    std::memcpy(&value, p, sizeof value);
    return value;
}

// Counterpart of load. Calls name T explicitly, because T alone decides how many bytes go on the
// wire.
template <typename T>
void store(uint8_t* p, T value)
{
    std::memcpy(p, &value, sizeof value);
}

size_t maxPayloadOf(MessageType type)
{
    switch (type) {
    case MessageType::Hello: return kHelloSize;
    case MessageType::Audio:
    case MessageType::Video: return kMaxPayload;
    }
    return 0;
}

// Fills 16 bytes: magic at 0, version at 4, type at 6, length at 8, zero at 12. length counts only
// the payload after the header. The last word must stay zero, since parseHeader refuses anything
// else.
void writeHeader(uint8_t* p, MessageType type, uint32_t length)
{
    store<uint32_t>(p, kMagic);
    store<uint16_t>(p + 4, kVersion);
    store<uint16_t>(p + 6, static_cast<uint16_t>(type));
    store<uint32_t>(p + 8, length);
    store<uint32_t>(p + 12, 0);
}

}  // namespace

// Reads 16 bytes unconditionally, so the caller must have the whole header first. header may
// already be filled in when the result is false, so use it only on true.
bool parseHeader(const uint8_t* bytes, MessageHeader& header)
{
    if (load<uint32_t>(bytes) != kMagic || load<uint16_t>(bytes + 4) != kVersion ||
        load<uint32_t>(bytes + 12) != 0)
        return false;
    const uint16_t type = load<uint16_t>(bytes + 6);
    // Tested on the raw number before the cast. This relies on Hello being the lowest and Video
    // the highest type; a type added above Video is refused until this range moves.
    if (type < uint16_t(MessageType::Hello) || type > uint16_t(MessageType::Video))
        return false;
    header.type = static_cast<MessageType>(type);
    header.length = load<uint32_t>(bytes + 8);
    // Only an upper bound by type; the parse functions below check the exact length.
    return header.length <= maxPayloadOf(header.type);
}

// Accepts only the four listed bandwidths. colorFormat is passed on unchecked, so its user must
// cope with any value.
bool parseHello(const uint8_t* payload, size_t length, HelloView& hello)
{
    if (length != kHelloSize)
        return false;
    hello.bandwidth = load<int32_t>(payload);
    hello.colorFormat = load<int32_t>(payload + 4);
    switch (hello.bandwidth) {
    case NDIlib_recv_bandwidth_metadata_only:
    case NDIlib_recv_bandwidth_audio_only:
    case NDIlib_recv_bandwidth_lowest:
    case NDIlib_recv_bandwidth_highest: return true;
    default: return false;
    }
}

// Copies no samples: on success audio.data points into payload and is usable only as long as that
// buffer lives unchanged.
bool parseAudio(const uint8_t* payload, size_t length, AudioView& audio)
{
    // The samples are later read in place as floats, hence the alignment test. The length test
    // must come before the loads below.
    if (length < kAudioHeaderSize || reinterpret_cast<uintptr_t>(payload) % alignof(float) != 0)
        return false;
    audio.sampleRate = load<int32_t>(payload);
    audio.channels = load<int32_t>(payload + 4);
    audio.samples = load<int32_t>(payload + 8);
    const int32_t reserved = load<int32_t>(payload + 12);
    audio.timecode = load<int64_t>(payload + 16);
    audio.timestamp = load<int64_t>(payload + 24);
    // Negative counts must be refused before the unsigned conversion below, which would turn them
    // into huge sizes. Zero channels or samples pass, and then the payload must be the header
    // alone.
    if (reserved != 0 || audio.sampleRate < kMinSampleRate || audio.sampleRate > kMaxSampleRate ||
        audio.channels < 0 || audio.channels > kMaxChannels || audio.samples < 0 ||
        audio.samples > kMaxSamples)
        return false;
    // 1024 × 2^20 × 4 fits in 64 bits; the exact-size test below bounds it by the payload.
    const uint64_t dataBytes = uint64_t(audio.channels) * uint64_t(audio.samples) * sizeof(float);
    // The subtraction cannot wrap, as length was checked above. With 2 channels of 480 samples,
    // exactly 3840 bytes must follow the audio header.
    if (dataBytes != length - kAudioHeaderSize)
        return false;
    audio.data = reinterpret_cast<const float*>(payload + kAudioHeaderSize);
    return true;
}

// Bytes per pixel in the first plane only, which gives the smallest line stride; pictureBytes adds
// the further planes. Zero means an unknown format.
int bytesPerPixel(uint32_t fourcc)
{
    switch (fourcc) {
    case NDIlib_FourCC_video_type_NV12:
    case NDIlib_FourCC_video_type_I420:
    case NDIlib_FourCC_video_type_YV12: return 1;
    case NDIlib_FourCC_video_type_UYVY:
    case NDIlib_FourCC_video_type_UYVA:
    case NDIlib_FourCC_video_type_P216:
    case NDIlib_FourCC_video_type_PA16: return 2;
    case NDIlib_FourCC_video_type_BGRA:
    case NDIlib_FourCC_video_type_BGRX:
    case NDIlib_FourCC_video_type_RGBA:
    case NDIlib_FourCC_video_type_RGBX: return 4;
    default: return 0;
    }
}

// Size of all planes together. NV12 at stride 1920 and 1080 lines gives 2073600 + 1920 × 540 =
// 3110400 bytes. Stride and height must not be negative, and an unknown format is counted as a
// single plane, so received values go through isValidVideo first.
uint64_t pictureBytes(uint32_t fourcc, int lineStride, int yres)
{
    const uint64_t plane = uint64_t(lineStride) * uint64_t(yres);
    switch (fourcc) {
    case NDIlib_FourCC_video_type_UYVA: return plane + uint64_t(lineStride / 2) * uint64_t(yres);
    case NDIlib_FourCC_video_type_P216: return 2 * plane;
    case NDIlib_FourCC_video_type_PA16: return 3 * plane;
    case NDIlib_FourCC_video_type_NV12: return plane + uint64_t(lineStride) * uint64_t(yres / 2);
    case NDIlib_FourCC_video_type_I420:
    case NDIlib_FourCC_video_type_YV12: return plane + 2 * uint64_t(lineStride / 2) * uint64_t(yres / 2);
    default: return plane;
    }
}

namespace {

// Chroma shared by pixel pairs (every layout but the RGB ones) needs an even width; the 4:2:0
// layouts share it between line pairs too, and split the stride in half for their chroma planes.
bool fitsChroma(const VideoView& video)
{
    switch (video.fourcc) {
    case NDIlib_FourCC_video_type_BGRA:
    case NDIlib_FourCC_video_type_BGRX:
    case NDIlib_FourCC_video_type_RGBA:
    case NDIlib_FourCC_video_type_RGBX: return true;
    case NDIlib_FourCC_video_type_NV12: return video.xres % 2 == 0 && video.yres % 2 == 0;
    case NDIlib_FourCC_video_type_I420:
    case NDIlib_FourCC_video_type_YV12:
        return video.xres % 2 == 0 && video.yres % 2 == 0 && video.lineStride % 2 == 0;
    case NDIlib_FourCC_video_type_UYVA: return video.xres % 2 == 0 && video.lineStride % 2 == 0;
    // Also reached by unknown formats, which isValidVideo has refused before it calls this.
    default: return video.xres % 2 == 0;
    }
}

}  // namespace

// The checks build on each other: format and sides first, then the stride, so that pictureBytes at
// the end works on positive numbers.
bool isValidVideo(const VideoView& video)
{
    const int bpp = bytesPerPixel(video.fourcc);
    if (bpp == 0 || video.xres < 1 || video.xres > kMaxPictureSide || video.yres < 1 ||
        video.yres > kMaxPictureSide)
        return false;
    // Padded lines are allowed, up to twice a four-byte line of the greatest width.
    if (video.lineStride < video.xres * bpp || video.lineStride > kMaxPictureSide * 4 * 2)
        return false;
    if (!fitsChroma(video))
        return false;
    // Multiplies in 64 bits instead of dividing, so fractional rates are compared exactly:
    // 60000/1001 passes if 60000 is at most kMaxFrameRate × 1001.
    if (video.frameRateN <= 0 || video.frameRateD <= 0 ||
        int64_t(video.frameRateN) > int64_t(kMaxFrameRate) * video.frameRateD)
        return false;
    // NaN would pass both comparisons, so it needs the isfinite test. An aspect of zero is
    // accepted.
    if (!std::isfinite(video.aspect) || video.aspect < 0.0f || video.aspect > 100.0f)
        return false;
    if (video.formatType < NDIlib_frame_format_type_interleaved ||
        video.formatType > NDIlib_frame_format_type_field_1)
        return false;
    return pictureBytes(video.fourcc, video.lineStride, video.yres) <= kMaxPayload - kVideoHeaderSize;
}

// Like parseAudio, leaves the picture in payload and points video.data at it. On failure the other
// fields may be overwritten while video.data keeps its old value.
bool parseVideo(const uint8_t* payload, size_t length, VideoView& video)
{
    if (length < kVideoHeaderSize)
        return false;
    video.xres = load<int32_t>(payload);
    video.yres = load<int32_t>(payload + 4);
    video.fourcc = load<uint32_t>(payload + 8);
    video.frameRateN = load<int32_t>(payload + 12);
    video.frameRateD = load<int32_t>(payload + 16);
    video.aspect = load<float>(payload + 20);
    video.formatType = load<int32_t>(payload + 24);
    video.lineStride = load<int32_t>(payload + 28);
    video.timecode = load<int64_t>(payload + 32);
    video.timestamp = load<int64_t>(payload + 40);
    // Must come before pictureBytes, which trusts its arguments.
    if (!isValidVideo(video))
        return false;
    const uint64_t dataBytes = pictureBytes(video.fourcc, video.lineStride, video.yres);
    if (dataBytes != length - kVideoHeaderSize)
        return false;
    video.data = payload + kVideoHeaderSize;
    return true;
}

void encodeHello(const HelloView& hello, EncodedMessage& out)
{
    out.bytes.resize(kHeaderSize + kHelloSize);
    writeHeader(out.bytes.data(), MessageType::Hello, kHelloSize);
    store<int32_t>(out.bytes.data() + kHeaderSize, hello.bandwidth);
    store<int32_t>(out.bytes.data() + kHeaderSize + 4, hello.colorFormat);
}

// Negative counts are taken as zero, since converting them to unsigned would give an enormous
// size. The 64-bit result can be compared with a limit before anything is narrowed.
uint64_t audioMessageBytes(int channels, int samples)
{
    return kHeaderSize + kAudioHeaderSize +
           uint64_t(std::max(0, channels)) * uint64_t(std::max(0, samples)) * sizeof(float);
}

uint64_t videoMessageBytes(const VideoView& video)
{
    return kHeaderSize + kVideoHeaderSize + pictureBytes(video.fourcc, video.lineStride, video.yres);
}

// Two bytes per pixel at 8192 wide is a 16384-byte line; three planes of 4320 such lines make
// 212336640 bytes.
static_assert(kVideoHeaderSize + 3ull * (2 * 8192) * 4320 <= kMaxPayload, "8K PA16 fits a message");
static_assert(kVideoHeaderSize + 4ull * 8192 * 4320 <= kMaxPayload, "8K RGBA fits a message");

// Writes both headers but no samples, yet the length already includes them: exactly channels ×
// samples floats, channel after channel, must follow. The counts must be non-negative and within
// the limits parseAudio checks.
void writeAudioHeader(const AudioView& audio, uint8_t* p)
{
    const size_t runBytes = size_t(audio.samples) * sizeof(float);
    const size_t payload = kAudioHeaderSize + size_t(audio.channels) * runBytes;
    writeHeader(p, MessageType::Audio, uint32_t(payload));
    p += kHeaderSize;
    store<int32_t>(p, audio.sampleRate);
    store<int32_t>(p + 4, audio.channels);
    store<int32_t>(p + 8, audio.samples);
    store<int32_t>(p + 12, 0);
    store<int64_t>(p + 16, audio.timecode);
    store<int64_t>(p + 24, audio.timestamp);
}

// Takes samples from planar, not audio.data, and packs the channels without gaps. strideFloats
// counts floats, not bytes: with 480 samples and a stride of 512, channel 1 is read from float 512
// and written 1920 bytes into the data. Null planar gives silence. p needs room for
// audioMessageBytes.
void writeAudio(const AudioView& audio, const float* planar, size_t strideFloats, uint8_t* p)
{
    const size_t runBytes = size_t(audio.samples) * sizeof(float);
    writeAudioHeader(audio, p);
    p += kHeaderSize + kAudioHeaderSize;
    for (int c = 0; c < audio.channels; ++c) {
        if (planar)
            std::memcpy(p + size_t(c) * runBytes, planar + size_t(c) * strideFloats, runBytes);
        else
            std::memset(p + size_t(c) * runBytes, 0, runBytes);
    }
}

// Does not validate, so video should have passed isValidVideo. The planes are copied as one block
// and must lie back to back in the layout pictureBytes counts. Null data writes zero bytes of the
// same size, keeping the length true.
void writeVideo(const VideoView& video, uint8_t* p)
{
    const size_t dataBytes = size_t(pictureBytes(video.fourcc, video.lineStride, video.yres));
    writeHeader(p, MessageType::Video, uint32_t(kVideoHeaderSize + dataBytes));
    p += kHeaderSize;
    store<int32_t>(p, video.xres);
    store<int32_t>(p + 4, video.yres);
    store<uint32_t>(p + 8, video.fourcc);
    store<int32_t>(p + 12, video.frameRateN);
    store<int32_t>(p + 16, video.frameRateD);
    store<float>(p + 20, video.aspect);
    store<int32_t>(p + 24, video.formatType);
    store<int32_t>(p + 28, video.lineStride);
    store<int64_t>(p + 32, video.timecode);
    store<int64_t>(p + 40, video.timestamp);
    p += kVideoHeaderSize;
    if (video.data)
        std::memcpy(p, video.data, dataBytes);
    else
        std::memset(p, 0, dataBytes);
}

void encodeAudio(const AudioView& audio, const float* planar, size_t strideFloats,
                 EncodedMessage& out)
{
    out.bytes.resize(size_t(audioMessageBytes(audio.channels, audio.samples)));
    writeAudio(audio, planar, strideFloats, out.bytes.data());
}

// video.data must not point into out.bytes, because the resize may move or cut that storage before
// the copy.
void encodeVideo(const VideoView& video, EncodedMessage& out)
{
    out.bytes.resize(size_t(videoMessageBytes(video)));
    writeVideo(video, out.bytes.data());
}

}  // namespace ndirt
