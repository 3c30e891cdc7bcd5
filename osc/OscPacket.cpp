// The OSC wire format through liblo.
#include "OscPacket.h"

#include <lo/lo.h>

#include <cmath>
#include <cstring>
#include <memory>

// Builds typed arguments and converts between OSC datagrams and messages. Decoding checks the
// size, walks nested bundles recursively down to single messages and has liblo parse each of them.
// The messages gather in a list that reaches the caller only once the whole packet has been read.
// Encoding goes the other way, adding arguments one by one to a liblo message and serialising it,
// with an empty result on failure.
OscArgument OscArgument::ofInt(int64_t value)
{
    OscArgument a;
    a.type = Type::Int;
    a.integer = value;
    return a;
}

OscArgument OscArgument::ofFloat(double value)
{
    OscArgument a;
    a.type = Type::Float;
    a.number = value;
    return a;
}

OscArgument OscArgument::ofString(std::string value)
{
    OscArgument a;
    a.type = Type::String;
    a.text = std::move(value);
    return a;
}

OscArgument OscArgument::ofBool(bool value)
{
    OscArgument a;
    a.type = value ? Type::True : Type::False;
    return a;
}

namespace {

constexpr char kBundleTag[8] = {'#', 'b', 'u', 'n', 'd', 'l', 'e', '\0'};

// Put together byte by byte, so neither the host's byte order nor the alignment of `p` matters: 00
// 00 01 2C gives 300. The caller makes sure four bytes are there.
uint32_t bigEndian32(const uint8_t* p)
{
    return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | uint32_t(p[3]);
}

// Lets the many early returns below release the liblo message without a call of their own.
struct MessageFree {
    void operator()(lo_message m) const { lo_message_free(m); }
};
using Message = std::unique_ptr<std::remove_pointer_t<lo_message>, MessageFree>;

template <typename T>
T read(const void* at)
{
    T value;
    std::memcpy(&value, at, sizeof value);
    return value;
}

}  // namespace

bool OscPacket::decode(const uint8_t* data, size_t size, std::vector<OscMessage>& out, std::string& error)
{
    // Cleared before any check, so a refused packet leaves no messages of an earlier call behind.
    out.clear();
    if (size > kMaxBytes) {
        error = "the packet is larger than " + std::to_string(kMaxBytes) + " bytes";
        return false;
    }
    std::vector<OscMessage> read;
    if (!decodeElement(data, size, 0, read, error))
        return false;
    out = std::move(read);
    return true;
}

bool OscPacket::decodeElement(const uint8_t* data, size_t size, int depth, std::vector<OscMessage>& out,
                              std::string& error)
{
    // Zero needs its own test, as 0 % 4 is 0. Bundle elements pass through here too, and
    // decodeMessage() relies on it when it reads data[0].
    if (size == 0 || size % 4 != 0) {
        error = "an OSC packet is a non-empty multiple of 4 bytes";
        return false;
    }
    // The size is tested first so that memcmp never reads past a short packet; a 4-byte one goes
    // straight to decodeMessage().
    if (size < sizeof kBundleTag || std::memcmp(data, kBundleTag, sizeof kBundleTag) != 0)
        return decodeMessage(data, size, out, error);
    // The outermost bundle has depth 0, so four bundles may be nested and a fifth, at depth 4, is
    // refused. A message inside the fourth is still read, because messages branch off above this
    // check.
    if (depth >= kMaxBundleDepth) {
        error = "bundles are nested more than " + std::to_string(kMaxBundleDepth) + " deep";
        return false;
    }
    // "#bundle", an 8-byte time tag, then elements each behind its 4-byte size.
    if (size < 16) {
        error = "the bundle has no time tag";
        return false;
    }
    // 8 bytes of tag and 8 of time tag are skipped. A bundle of exactly 16 bytes is valid and
    // yields no messages.
    size_t at = 16;
    while (at < size) {
        if (size - at < 4) {
            error = "a bundle element has no size";
            return false;
        }
        const uint32_t length = bigEndian32(data + at);
        at += 4;
        // Compared with what is left rather than by adding to `at`, so a huge length cannot wrap
        // around. In a bundle of 28 bytes with `at` at 20, a length of 12 is refused because 8
        // remain.
        if (length > size - at) {
            error = "a bundle element is longer than the bundle";
            return false;
        }
        if (!decodeElement(data + at, length, depth + 1, out, error))
            return false;
        at += length;
    }
    return true;
}

bool OscPacket::decodeMessage(const uint8_t* data, size_t size, std::vector<OscMessage>& out, std::string& error)
{
    if (data[0] != '/') {
        error = "an OSC address starts with /";
        return false;
    }
    // `out` is shared by all levels of the recursion, so the bound counts the whole packet and not
    // each bundle.
    if (out.size() >= kMaxMessages) {
        error = "more than " + std::to_string(kMaxMessages) + " messages in one packet";
        return false;
    }
    // liblo converts the arguments to host order in place: it reads a copy of its own.
    std::vector<uint8_t> copy(data, data + size);
    int result = 0;
    const Message message(lo_message_deserialise(copy.data(), copy.size(), &result));
    if (!message) {
        error = "malformed OSC message (liblo error " + std::to_string(result) + ")";
        return false;
    }
    const char* path = lo_get_path(copy.data(), ssize_t(copy.size()));
    if (!path) {
        error = "malformed OSC address";
        return false;
    }
    OscMessage m;
    // The path points into `copy`, so the text has to be taken before this function returns.
    m.address = path;
    const char* types = lo_message_get_types(message.get());
    lo_arg** argv = lo_message_get_argv(message.get());
    const int argc = lo_message_get_argc(message.get());
    for (int i = 0; i < argc; ++i) {
        // liblo's arguments sit at 4-byte boundaries of its buffer: read by copy, never through
        // its union (which wants 8).
        const void* at = argv[i];
        OscArgument a;
        switch (types[i]) {
        case LO_INT32: a = OscArgument::ofInt(read<int32_t>(at)); break;
        case LO_INT64: a = OscArgument::ofInt(read<int64_t>(at)); break;
        case LO_FLOAT: a = OscArgument::ofFloat(read<float>(at)); break;
        case LO_DOUBLE: a = OscArgument::ofFloat(read<double>(at)); break;
        case LO_STRING:
        case LO_SYMBOL: a = OscArgument::ofString(static_cast<const char*>(at)); break;
        case LO_TRUE: a = OscArgument::ofBool(true); break;
        case LO_FALSE: a = OscArgument::ofBool(false); break;
        case LO_NIL: a.type = OscArgument::Type::Nil; break;
        // The value is dropped but the argument keeps its place, so those after it keep their
        // index.
        default: a.type = OscArgument::Type::Other; break;
        }
        m.arguments.push_back(std::move(a));
    }
    out.push_back(std::move(m));
    return true;
}

std::vector<uint8_t> OscPacket::encode(const OscMessage& message)
{
    const Message m(lo_message_new());
    if (!m || message.address.empty() || message.address[0] != '/')
        return {};
    for (const OscArgument& a : message.arguments) {
        int failed = 0;
        switch (a.type) {
        case OscArgument::Type::Int:
            // The type tag follows the value: 2147483647 goes out as an int32, 2147483648 as an
            // int64.
            failed = a.integer >= INT32_MIN && a.integer <= INT32_MAX ? lo_message_add_int32(m.get(), int32_t(a.integer))
                                                                       : lo_message_add_int64(m.get(), a.integer);
            break;
        case OscArgument::Type::Float:
            // A float32 where it holds the value, as most controllers read only those.
            failed = std::isnan(a.number) || double(float(a.number)) == a.number
                         ? lo_message_add_float(m.get(), float(a.number))
                         : lo_message_add_double(m.get(), a.number);
            break;
        case OscArgument::Type::String: failed = lo_message_add_string(m.get(), a.text.c_str()); break;
        case OscArgument::Type::True: failed = lo_message_add_true(m.get()); break;
        case OscArgument::Type::False: failed = lo_message_add_false(m.get()); break;
        case OscArgument::Type::Nil:
        case OscArgument::Type::Other: failed = lo_message_add_nil(m.get()); break;
        }
        if (failed != 0)
            return {};
    }
    size_t length = lo_message_length(m.get(), message.address.c_str());
    std::vector<uint8_t> bytes(length);
    if (!lo_message_serialise(m.get(), message.address.c_str(), bytes.data(), &length))
        return {};
    bytes.resize(length);
    return bytes;
}
