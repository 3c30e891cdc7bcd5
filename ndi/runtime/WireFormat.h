// The messages between a sender and its receivers, and their checked decoding.
//
// Every message is a 16-byte header (magic, version, type, payload length) and a payload. All
// numbers are little-endian. Everything read from a peer is untrusted: the decoder checks every
// size, count, stride and rate against the payload before anything uses it, and a message that
// fails a check is malformed (the connection that sent it is closed).
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace ndirt {

enum class MessageType : uint16_t {
    Hello = 1,  // receiver -> sender, once, first: what the receiver wants
    Audio = 2,  // sender -> receiver
    Video = 3,  // sender -> receiver
};

constexpr uint32_t kMagic = 0x49444E56;  // "VNDI"
constexpr uint16_t kVersion = 1;
constexpr size_t kHeaderSize = 16;
constexpr size_t kHelloSize = 8;
constexpr size_t kAudioHeaderSize = 32;
constexpr size_t kVideoHeaderSize = 48;

// Limits on what a peer may announce; generous for real use, small enough that a hostile length
// cannot make a receiver allocate without bound. kMaxPayload is the largest frame the runtime
// carries: an 8K picture (8192 x 4320) in every layout, the widest being PA16 at 6 bytes a pixel,
// with room for padded lines. The queues on both ends take one such message when empty and bound
// the rest in bytes.
constexpr uint32_t kMaxPayload = 256u << 20;
constexpr int kMaxChannels = 1024;
constexpr int kMaxSamples = 1 << 20;
constexpr int kMinSampleRate = 1000;
constexpr int kMaxSampleRate = 768000;
constexpr int kMaxPictureSide = 16384;
constexpr int kMaxFrameRate = 1000;  // frames per second, N / D

struct MessageHeader {
    MessageType type = MessageType::Hello;
    uint32_t length = 0;  // payload bytes
};

struct HelloView {
    int32_t bandwidth = 0;
    int32_t colorFormat = 0;
};

// Views point into the message buffer they were parsed from.
struct AudioView {
    int32_t sampleRate = 0;
    int32_t channels = 0;
    int32_t samples = 0;  // per channel; channel c starts at data + c * samples
    int64_t timecode = 0;
    int64_t timestamp = 0;
    const float* data = nullptr;
};

struct VideoView {
    int32_t xres = 0;
    int32_t yres = 0;
    uint32_t fourcc = 0;
    int32_t frameRateN = 0;
    int32_t frameRateD = 0;
    float aspect = 0.0f;
    int32_t formatType = 0;
    int32_t lineStride = 0;
    int64_t timecode = 0;
    int64_t timestamp = 0;
    const uint8_t* data = nullptr;  // pictureBytes(fourcc, lineStride, yres) bytes
};

// false: malformed (bad magic, version, type or a length over its type's limit).
bool parseHeader(const uint8_t* bytes, MessageHeader& header);
// false: the payload does not hold a valid message of that type. `payload` must be 4-byte
// aligned for audio.
bool parseHello(const uint8_t* payload, size_t length, HelloView& hello);
bool parseAudio(const uint8_t* payload, size_t length, AudioView& audio);
bool parseVideo(const uint8_t* payload, size_t length, VideoView& video);
// The picture fields (not the data) are within the limits above.
bool isValidVideo(const VideoView& video);
// Bytes per pixel of a line of the picture's first plane (the stride's least multiple of the
// width); 0 for a layout the runtime does not know.
int bytesPerPixel(uint32_t fourcc);
// The whole picture, every plane: the first plane's lines and whatever planes follow it.
uint64_t pictureBytes(uint32_t fourcc, int lineStride, int yres);

// Bytes of the whole message (header and payload) that carries the frame; over
// kHeaderSize + kMaxPayload the frame cannot be sent.
uint64_t audioMessageBytes(int channels, int samples);
uint64_t videoMessageBytes(const VideoView& video);

// Write the whole message into `out`, which holds audioMessageBytes (videoMessageBytes) bytes.
// Audio: channels planar runs of samples floats, the run of channel c read at planar + c * stride.
void writeAudio(const AudioView& audio, const float* planar, size_t strideFloats, uint8_t* out);
// The first kHeaderSize + kAudioHeaderSize bytes of that message: what precedes the samples.
void writeAudioHeader(const AudioView& audio, uint8_t* out);
void writeVideo(const VideoView& video, uint8_t* out);

// A whole message (header and payload) ready to write. The payload starts 16 bytes in, so an
// aligned buffer keeps audio samples aligned.
struct EncodedMessage {
    std::vector<uint8_t> bytes;
};

void encodeHello(const HelloView& hello, EncodedMessage& out);
void encodeAudio(const AudioView& audio, const float* planar, size_t strideFloats,
                 EncodedMessage& out);
void encodeVideo(const VideoView& video, EncodedMessage& out);

}  // namespace ndirt
