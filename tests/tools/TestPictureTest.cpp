// Unit tests of TestPicture: the frame number survives the round trip, foreign pictures do not read.
#include "TestPicture.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

namespace {

struct Size {
    int width;
    int height;
    int stride;
};

class TestPictureSizes : public ::testing::TestWithParam<Size> {};

TEST_P(TestPictureSizes, NumberRoundTrips)
{
    const Size s = GetParam();
    ASSERT_TRUE(TestPicture::fits(s.width, s.height));
    std::vector<uint8_t> picture(std::size_t(s.stride) * s.height);
    for (uint32_t number : {0u, 1u, 29u, 0x80000001u, 0xdeadbeefu, 0xffffffffu}) {
        TestPicture::draw(picture.data(), s.width, s.height, s.stride, number);
        EXPECT_EQ(TestPicture::read(picture.data(), s.width, s.height, s.stride), number);
    }
}

INSTANTIATE_TEST_SUITE_P(Sizes, TestPictureSizes,
                         ::testing::Values(Size{1920, 1080, 3840}, Size{320, 240, 640},
                                           Size{256, 17, 512}, Size{64, 72, 160},
                                           Size{16, 260, 32}));

TEST(TestPicture, ForeignOrDamagedPicturesReadAsNothing)
{
    const int w = 320, h = 240, stride = 640;
    std::vector<uint8_t> picture(std::size_t(stride) * h, 128);
    EXPECT_FALSE(TestPicture::read(picture.data(), w, h, stride));

    TestPicture::draw(picture.data(), w, h, stride, 12345);
    // A stripe through the top lines breaks the agreement of the two copies.
    for (int y = 0; y < 16; ++y)
        for (int x = 0; x < 8; ++x)
            picture[std::size_t(y) * stride + 2 * x + 1] = 235;
    EXPECT_FALSE(TestPicture::read(picture.data(), w, h, stride));

    EXPECT_FALSE(TestPicture::read(nullptr, w, h, stride));
    EXPECT_FALSE(TestPicture::read(picture.data(), w, h, w));  // stride too small for UYVY
    EXPECT_FALSE(TestPicture::fits(15, 100));
    EXPECT_FALSE(TestPicture::fits(256, 16));
}

TEST(TestPicture, PictureMoves)
{
    const int w = 320, h = 240, stride = 640;
    std::vector<uint8_t> a(std::size_t(stride) * h), b(a.size());
    TestPicture::draw(a.data(), w, h, stride, 10);
    TestPicture::draw(b.data(), w, h, stride, 11);
    // Below the code the two frames differ.
    EXPECT_FALSE(std::equal(a.begin() + 16 * stride, a.end(), b.begin() + 16 * stride));
}

}  // namespace
