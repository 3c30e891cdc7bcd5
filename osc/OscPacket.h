// The OSC wire format (OSC 1.0 through liblo): a datagram read into its messages, a message
// written into a datagram.
#pragma once

#include "OscMessage.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// Any thread; no state.
class OscPacket {
public:
    // Larger datagrams are refused unread: every message of the address space fits in far less.
    static constexpr size_t kMaxBytes = 8192;
    // Bundles inside bundles beyond this, or more messages than this in one datagram, are refused.
    static constexpr int kMaxBundleDepth = 4;
    static constexpr size_t kMaxMessages = 64;

    // A message or a bundle (its time tag is not kept: everything is done on arrival). All or
    // nothing: false with why, and no message, when any part of it is malformed.
    static bool decode(const uint8_t* data, size_t size, std::vector<OscMessage>& out, std::string& error);
    // The datagram of one message; empty when liblo cannot write it (an address that is not OSC).
    static std::vector<uint8_t> encode(const OscMessage& message);

private:
    static bool decodeElement(const uint8_t* data, size_t size, int depth, std::vector<OscMessage>& out,
                              std::string& error);
    static bool decodeMessage(const uint8_t* data, size_t size, std::vector<OscMessage>& out, std::string& error);
};
