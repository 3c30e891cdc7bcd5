// Feeds arbitrary bytes to the message decoder, split into chunks the way a socket might.
#include "runtime/MessageReader.h"
#include "runtime/WireFormat.h"

#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size == 0)
        return 0;
    // The first byte picks the chunk size, so splits across a header or payload get explored.
    const size_t chunk = size_t(data[0]) + 1;
    ++data;
    --size;
    ndirt::MessageReader reader;
    size_t offset = 0;
    while (offset < size) {
        const size_t n = chunk < size - offset ? chunk : size - offset;
        size_t used = 0;
        while (used < n) {
            ndirt::MessageReader::Status status;
            const size_t took = reader.consume(data + offset + used, n - used, status);
            used += took;
            if (status == ndirt::MessageReader::Status::Malformed)
                return 0;
            if (status == ndirt::MessageReader::Status::Ready) {
                ndirt::Message message = reader.take();
                const auto& payload = *message.payload;
                ndirt::HelloView hello;
                ndirt::AudioView audio;
                ndirt::VideoView video;
                switch (message.type) {
                case ndirt::MessageType::Hello:
                    ndirt::parseHello(payload.data(), payload.size(), hello);
                    break;
                case ndirt::MessageType::Audio:
                    if (ndirt::parseAudio(payload.data(), payload.size(), audio)) {
                        // Touch every sample the view claims, so a wrong bound shows up.
                        volatile float sum = 0;
                        for (size_t i = 0; i < size_t(audio.channels) * size_t(audio.samples); ++i)
                            sum = sum + audio.data[i];
                    }
                    break;
                case ndirt::MessageType::Video:
                    if (ndirt::parseVideo(payload.data(), payload.size(), video)) {
                        volatile uint8_t last = video.data[size_t(video.lineStride) * size_t(video.yres) - 1];
                        (void)last;
                    }
                    break;
                }
            } else if (took == 0) {
                break;
            }
        }
        offset += n;
    }
    return 0;
}
