// A moving UYVY test picture that carries its frame number, and the reader for that number.
#include "TestPicture.h"

#include <algorithm>

namespace {

// Draws a UYVY frame whose top lines carry a 32-bit number as black and white blocks, and reads
// that number back from the pixels. Both directions call fits() first, which keeps codeRows() from
// dividing by zero, and both derive the block layout from the width alone, so the reader needs
// nothing but the picture. The number is drawn twice, the second time inverted, and a bit counts
// only when the two copies disagree. No state is kept between calls.
constexpr uint8_t kBlack = 16;
constexpr uint8_t kWhite = 235;
constexpr uint8_t kNeutralChroma = 128;

void setLuma(uint8_t* line, int x, uint8_t y) { line[2 * x + 1] = y; }

}  // namespace

int TestPicture::codeRows(int width)
{
    const int perRow = blocksPerRow(width);
    // Rounded up so a partly filled row still counts: a width of 100 holds 12 blocks per row and
    // needs 3 rows.
    return (kBits + perRow - 1) / perRow;
}

bool TestPicture::fits(int width, int height)
{
    if (width < 2 * kBlock || width % 2 != 0 || height < 1)
        return false;
    // Two copies of the code, then at least one line of moving picture.
    return height > 2 * codeRows(width) * kBlock;
}

void TestPicture::draw(uint8_t* data, int width, int height, int stride, uint32_t number)
{
    if (!fits(width, height) || stride < 2 * width)
        return;
    const int perRow = blocksPerRow(width);
    const int rows = codeRows(width);
    const int barWidth = std::max(2, width / 16);
    // Eight pixels further each frame, wrapping at the width; 64-bit because number × 8 can
    // overflow 32 bits.
    const int barX = int((uint64_t(number) * 8) % uint64_t(width));
    for (int y = 0; y < height; ++y) {
        uint8_t* line = data + std::size_t(y) * std::size_t(stride);
        for (int x = 0; x < width; ++x)
            line[2 * x] = kNeutralChroma;
        const int blockRow = y / kBlock;
        if (blockRow < 2 * rows) {
            const bool inverted = blockRow >= rows;
            const int row = blockRow % rows;
            for (int x = 0; x < width; ++x) {
                const int bit = row * perRow + x / kBlock;
                bool on = false;
                // Pixels right of the last whole block, and blocks past bit 31, stay black in both
                // copies.
                if (x / kBlock < perRow && bit < kBits)
                    on = ((number >> (kBits - 1 - bit)) & 1u) != 0;
                if (inverted && x / kBlock < perRow && bit < kBits)
                    on = !on;
                setLuma(line, x, on ? kWhite : kBlack);
            }
            continue;
        }
        for (int x = 0; x < width; ++x) {
            const bool bar = x >= barX && x < barX + barWidth;
            // The ramp climbs from 16 to about 125, so the white bar stands out at every position.
            setLuma(line, x, bar ? kWhite : uint8_t(kBlack + (kWhite - kBlack) * x / width / 2));
        }
    }
}

std::optional<uint32_t> TestPicture::read(const uint8_t* data, int width, int height, int stride)
{
    if (data == nullptr || !fits(width, height) || stride < 2 * width)
        return std::nullopt;
    const int perRow = blocksPerRow(width);
    const int rows = codeRows(width);
    // The centre 4×4 of a block: a shifted or softened edge does not reach it.
    auto blockOn = [&](int blockRow, int blockCol, bool& sure) {
        int sum = 0;
        for (int y = 2; y < 6; ++y) {
            const uint8_t* line = data + std::size_t(blockRow * kBlock + y) * std::size_t(stride);
            for (int x = 2; x < 6; ++x)
                sum += line[2 * (blockCol * kBlock + x) + 1];
        }
        const int mean = sum / 16;
        // Well clear of the midpoint or it is not ours.
        sure = mean < 80 || mean > 170;
        return mean > 125;
    };
    uint32_t number = 0;
    for (int bit = 0; bit < kBits; ++bit) {
        const int row = bit / perRow;
        const int col = bit % perRow;
        bool sureA = false;
        bool sureB = false;
        const bool a = blockOn(row, col, sureA);
        const bool b = blockOn(row + rows, col, sureB);
        // One doubtful or matching pair rejects the whole number: a plain white area, for
        // instance, reads as on in both copies.
        if (!sureA || !sureB || a == b)
            return std::nullopt;
        number = (number << 1) | (a ? 1u : 0u);
    }
    return number;
}
