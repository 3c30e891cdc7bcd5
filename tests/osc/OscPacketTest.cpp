// The OSC wire format and the subscriptions' bounds, without a socket.
#include "OscPacket.h"
#include "OscSubscribers.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

// An OSC string: its bytes, a terminating zero, padded to 4.
Bytes padded(const std::string& text)
{
    Bytes b(text.begin(), text.end());
    // The zero goes in before the padding, so a text whose length is already a multiple of 4 still
    // gets its end: "veltrane", 8 bytes, becomes 12, while "/a" becomes 4.
    b.push_back(0);
    while (b.size() % 4)
        b.push_back(0);
    return b;
}

Bytes operator+(Bytes a, const Bytes& b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// Big-endian, as OSC wants its numbers: 64 becomes 0, 0, 0, 64. The casts keep the low byte of
// each shift, and the braces would not take a wider value.
Bytes int32(uint32_t v)
{
    return {uint8_t(v >> 24), uint8_t(v >> 16), uint8_t(v >> 8), uint8_t(v)};
}

Bytes bundle(const std::vector<Bytes>& elements)
{
    // The header is 16 bytes: "#bundle" with its zero makes 8, the time tag another 8. Byte 15 is
    // the tag's lowest, so the tag reads 1.
    Bytes b = padded("#bundle") + Bytes(8, 0);
    b[15] = 1;  // "immediately"
    // Each element follows its own size, which does not count the 4 bytes of the size itself. A
    // nested bundle is an element like any other.
    for (const Bytes& e : elements)
        b = b + int32(uint32_t(e.size())) + e;
    return b;
}

}  // namespace

TEST(OscPacket, AMessageOfEveryTakenTypeComesBackAsItWasWritten)
{
    // The values are picked for their edges: text beyond ASCII, a fraction that is exact in binary
    // and so can be compared with ==, an integer that does not fit 32 bits, and an empty string,
    // which is nothing but its padding.
    const OscMessage message {"/veltrane/add",
                              {OscArgument::ofString("CAM (a) é"), OscArgument::ofInt(3), OscArgument::ofFloat(-6.5),
                               OscArgument::ofBool(true), OscArgument::ofBool(false), OscArgument::ofInt(1ll << 40),
                               OscArgument::ofString("")}};
    const Bytes bytes = OscPacket::encode(message);
    ASSERT_FALSE(bytes.empty());
    std::vector<OscMessage> read;
    std::string error;
    ASSERT_TRUE(OscPacket::decode(bytes.data(), bytes.size(), read, error)) << error;
    ASSERT_EQ(read.size(), 1u);
    EXPECT_EQ(read[0], message);
}

TEST(OscPacket, ABundleGivesItsMessagesInOrderNestedOnesToo)
{
    const Bytes a = OscPacket::encode({"/veltrane/get", {}});
    const Bytes b = OscPacket::encode({"/veltrane/connect", {OscArgument::ofInt(1)}});
    // The nested bundle is read where it stands, so the order is a, then b and a from within.
    const Bytes packet = bundle({a, bundle({b, a})});
    std::vector<OscMessage> read;
    std::string error;
    ASSERT_TRUE(OscPacket::decode(packet.data(), packet.size(), read, error)) << error;
    ASSERT_EQ(read.size(), 3u);
    EXPECT_EQ(read[0].address, "/veltrane/get");
    EXPECT_EQ(read[1].address, "/veltrane/connect");
    EXPECT_EQ(read[2].address, "/veltrane/get");
}

TEST(OscPacket, AMalformedPacketIsRefusedWholeWithWhy)
{
    const Bytes good = OscPacket::encode({"/veltrane/get", {}});
    Bytes deep = good;
    // With <= the loop wraps once more than the bound allows; the list of messages below goes one
    // past its own bound the same way.
    for (int i = 0; i <= OscPacket::kMaxBundleDepth; ++i)
        deep = bundle({deep});
    std::vector<Bytes> many;
    for (size_t i = 0; i <= OscPacket::kMaxMessages; ++i)
        many.push_back(good);
    struct Case {
        const char* name;
        Bytes bytes;
        const char* why;  // a part of the reason
    };
    // Each case is meant to get past the earlier checks and fail on its own. "/abc" is 4 bytes, so
    // only its missing zero is wrong; the element with no size makes 8 + 8 + 2 = 18 bytes and
    // falls at the length check already.
    const Case cases[] = {
        {"empty", {}, "multiple of 4"},
        {"not a multiple of 4", Bytes {'/', 'a', 0}, "multiple of 4"},
        {"no slash", padded("veltrane") + padded(","), "starts with /"},
        {"an address without its end", Bytes {'/', 'a', 'b', 'c'}, "malformed"},
        {"no type tags", padded("/veltrane/get"), "malformed"},
        {"a type tag without its argument", padded("/veltrane/get") + padded(",i"), "malformed"},
        {"a string without its end", padded("/a") + padded(",s") + Bytes {'a', 'b', 'c', 'd'}, "malformed"},
        {"an unknown type tag", padded("/a") + padded(",Q"), "malformed"},
        {"a bundle element past its end", padded("#bundle") + Bytes(8, 0) + int32(64) + good, "longer than the bundle"},
        {"a bundle element with no size", padded("#bundle") + Bytes(8, 0) + Bytes {0, 0}, "multiple of 4"},
        {"a bundle without a time tag", padded("#bundle") + Bytes(4, 0), "no time tag"},
        {"a malformed message in a good bundle", bundle({good, padded("/a") + padded(",i")}), "malformed"},
        {"bundles too deep", deep, "nested"},
        {"too many messages", bundle(many), "messages in one packet"},
        {"too large", Bytes(OscPacket::kMaxBytes + 4, 0), "larger than"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // It starts with a message in it, so the check below shows that decode empties the list on
        // a refusal, and does not just leave it as it was.
        std::vector<OscMessage> read {{"/left", {}}};
        std::string error;
        EXPECT_FALSE(OscPacket::decode(c.bytes.data(), c.bytes.size(), read, error));
        EXPECT_TRUE(read.empty()) << "nothing of a refused packet is kept";
        EXPECT_NE(error.find(c.why), std::string::npos) << error;
    }
}

TEST(OscSubscribers, BoundedAndEachLapsesUnlessRenewed)
{
    OscSubscribers subscribers;
    // The time is handed in with each call, so the test steps through a lease without waiting for
    // it.
    const auto start = OscSubscribers::Clock::now();
    // One address with many ports: a subscriber is the pair of both, so each port takes a place.
    for (size_t i = 0; i < OscSubscribers::kMax; ++i)
        EXPECT_EQ(subscribers.subscribe({"192.0.2.1", uint16_t(9000 + i)}, start), OscSubscribers::Added::New);
    EXPECT_EQ(subscribers.subscribe({"192.0.2.2", 9000}, start), OscSubscribers::Added::Full);
    // A full list still renews those already in it.
    EXPECT_EQ(subscribers.subscribe({"192.0.2.1", 9000}, start), OscSubscribers::Added::Renewed);

    // Half a lease on, one renews; a lease after the start, only that one is left.
    const auto half = start + OscSubscribers::kLease / 2;
    EXPECT_EQ(subscribers.subscribe({"192.0.2.1", 9001}, half), OscSubscribers::Added::Renewed);
    // Exactly one lease after the start counts as lapsed; port 9001 was renewed at half a lease
    // and so runs until one and a half.
    const auto& left = subscribers.current(start + OscSubscribers::kLease);
    ASSERT_EQ(left.size(), 1u);
    EXPECT_EQ(left[0].port, 9001);
    // Room again for others; leaving frees a place at once.
    EXPECT_EQ(subscribers.subscribe({"192.0.2.2", 9000}, start + OscSubscribers::kLease), OscSubscribers::Added::New);
    EXPECT_TRUE(subscribers.unsubscribe({"192.0.2.1", 9001}));
    EXPECT_FALSE(subscribers.unsubscribe({"192.0.2.1", 9001}));
    EXPECT_EQ(subscribers.current(start + OscSubscribers::kLease).size(), 1u);
}
