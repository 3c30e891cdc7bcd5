// A moving UYVY test picture that carries its frame number, and the reader for that number.
#pragma once

#include <cstdint>
#include <optional>

// The number is drawn as 32 black/white blocks of 8×8 pixels (most significant bit first, left
// to right, wrapping to further block rows on narrow pictures) in the top lines, followed by the
// same blocks inverted: a reader takes the mean luma of each block's centre and accepts the number
// only when both copies agree, so a picture that is not a test picture, or is damaged, reads as
// nothing. Below the code a bar moves across a grey ramp.
//
// Threads: stateless, any thread.
class TestPicture {
public:
    static constexpr int kBlock = 8;
    static constexpr int kBits = 32;

    // True when a width × height picture has room for the code (the width must be even for UYVY).
    static bool fits(int width, int height);

    // Draws frame `number` into a UYVY picture with the given line stride (at least 2 × width).
    static void draw(uint8_t* data, int width, int height, int stride, uint32_t number);

    // Reads the number back; nothing when the picture does not carry one.
    static std::optional<uint32_t> read(const uint8_t* data, int width, int height, int stride);

private:
    static int blocksPerRow(int width) { return width / kBlock; }
    static int codeRows(int width);
};
