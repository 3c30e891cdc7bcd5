// The limits of the routing, defined once.
#include "controller/RoutingRules.h"

#include <cmath>
#include <algorithm>
#include <cstdint>
#include <cstdio>

namespace {

// Decodes the code points of UTF-8 text; false at the first byte that is not strict UTF-8
// (overlong forms, surrogates and values past U+10FFFF included).
template <class Visit>
bool forEachCodePoint(const std::string& text, Visit visit)
{
    // The index advances at the end of the body by the length of the sequence just decoded, so
    // each pass starts on a lead byte.
    for (size_t i = 0; i < text.size();) {
        const auto byte = static_cast<unsigned char>(text[i]);
        size_t length = 0;
        uint32_t code = 0;
        // The high bits of the lead byte give the sequence length, the rest the first bits of the
        // code. For 0xC3 0xA9 the length is 2 and code starts as 3; the loop below makes it (3 <<
        // 6) | 0x29 = 0xE9.
        if (byte < 0x80) {
            length = 1;
            code = byte;
        } else if ((byte & 0xE0) == 0xC0) {
            length = 2;
            code = byte & 0x1F;
        } else if ((byte & 0xF0) == 0xE0) {
            length = 3;
            code = byte & 0x0F;
        } else if ((byte & 0xF8) == 0xF0) {
            length = 4;
            code = byte & 0x07;
        } else {
            // A continuation byte in lead position, or 0xF8 and above.
            return false;
        }
        // Must come before the continuation bytes are read: a sequence cut off by the end of the
        // text is refused here.
        if (i + length > text.size())
            return false;
        for (size_t k = 1; k < length; ++k) {
            const auto next = static_cast<unsigned char>(text[i + k]);
            if ((next & 0xC0) != 0x80)
                return false;
            code = (code << 6) | (next & 0x3F);
        }
        // Indexed by length: the smallest code that needs that many bytes. 0xC0 0x80 decodes to 0,
        // below 0x80, and is refused.
        static const uint32_t kLeast[] = {0, 0, 0x80, 0x800, 0x10000};
        if (code < kLeast[length] || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF))
            return false;
        // Earlier code points have already been visited when a later byte fails, so callers
        // discard what they gathered on false.
        visit(code);
        i += length;
    }
    return true;
}

// Control characters (C0, DEL, C1) and the marks that reorder text where it is shown: a name
// with them could read as another sender's on a page or in a log.
bool isControl(uint32_t code)
{
    return code < 0x20 || (code >= 0x7F && code <= 0x9F) || (code >= 0x202A && code <= 0x202E) ||
           (code >= 0x2066 && code <= 0x2069) || code == 0x200E || code == 0x200F || code == 0x061C;
}

}  // namespace

int RoutingRules::characterCount(const std::string& text)
{
    int count = 0;
    // Counts code points, not what a reader sees as letters: a base letter with a separate
    // combining accent counts as two.
    return forEachCodePoint(text, [&](uint32_t) { ++count; }) ? count : -1;
}

std::string RoutingRules::senderNameProblem(const std::string& name)
{
    if (name.empty())
        return "a sender needs a name";
    int characters = 0;
    bool control = false;
    // One pass gathers both facts, but bad encoding is reported first, then length, then control
    // characters.
    if (!forEachCodePoint(name, [&](uint32_t code) {
            ++characters;
            control = control || isControl(code);
        }))
        return "a sender's name must be UTF-8 text";
    if (characters > kMaxSenderNameLength)
        return "a sender's name has at most " + std::to_string(kMaxSenderNameLength) + " characters";
    if (control)
        return "a sender's name cannot hold a control character";
    return {};
}

std::string RoutingRules::sourceNameProblem(const std::string& name)
{
    if (name.empty())
        return "a source needs a name";
    // Measured in bytes, unlike a sender's name, and the encoding is not checked.
    if (name.size() > size_t(kMaxSourceNameLength))
        return "a source's name has at most " + std::to_string(kMaxSourceNameLength) + " bytes";
    if (name.find('\0') != std::string::npos)
        return "a source's name cannot hold a NUL byte";
    return {};
}

std::string RoutingRules::channelCountProblem(int channels, long long otherChannels)
{
    if (channels < 0 || channels > kMaxSenderChannels)
        return "a sender has 0 to " + std::to_string(kMaxSenderChannels) + " channels";
    // The other senders' total must leave this sender out, or it counts twice. With 4000
    // elsewhere, 96 channels reach 4096 and pass; 97 are refused.
    if (otherChannels + channels > kMaxChannelsInAll)
        return "the senders would have " + std::to_string(otherChannels + channels) + " channels in all; at most " +
               std::to_string(kMaxChannelsInAll) + " are possible";
    return {};
}

long long RoutingRules::delayLineBytes(int channels, int delayMs, int sampleRate)
{
    if (channels <= 0 || delayMs <= 0 || sampleRate <= 0)
        return 0;
    // Multiplying before dividing keeps the precision, and a partial sample is dropped: 2 channels
    // at 15 ms and 44100 Hz give 661 samples each, 5288 bytes with 4-byte floats. The casts keep
    // the products out of int range trouble.
    return (long long)channels * ((long long)delayMs * sampleRate / 1000) * (long long)sizeof(float);
}

std::string RoutingRules::delayMemoryProblem(long long bytes, long long otherBytes)
{
    constexpr long long kMiB = 1024 * 1024;
    if (bytes + otherBytes <= kMaxDelayLineBytes)
        return {};
    // Rounded up, so that one byte over the limit reads as 1025 MiB rather than as the permitted
    // 1024.
    return "the senders' delay lines would take " + std::to_string((bytes + otherBytes + kMiB - 1) / kMiB) +
           " MiB; at most " + std::to_string(kMaxDelayLineBytes / kMiB) + " MiB are possible";
}

std::string RoutingRules::delayProblem(int delayMs)
{
    if (delayMs < -kMaxDelayMs || delayMs > kMaxDelayMs)
        return "a delay is at most " + std::to_string(kMaxDelayMs) + " ms either way";
    return {};
}

std::string RoutingRules::gainProblem(double gainDb, const char* what)
{
    // Tested first, since minus infinity would fail the range check below.
    if (gainDb == kGainOff)
        return {};
    // NaN needs its own test because its comparisons are all false. The half step of slack admits
    // values that roundedGain brings back into range, such as 12.04, which becomes 12.0.
    if (std::isnan(gainDb) || gainDb < kGainMinDb - kGainStepDb / 2 || gainDb > kGainMaxDb + kGainStepDb / 2) {
        char range[96];
        std::snprintf(range, sizeof range, " is \"off\" or %.0f to +%.0f dB", kGainMinDb, kGainMaxDb);
        return std::string(what) + range;
    }
    return {};
}

double RoutingRules::roundedGain(double gainDb)
{
    // Without this, the clamp below would turn "off" into -96 dB.
    if (gainDb == kGainOff)
        return kGainOff;
    // Tenths as integers, so that the same value always reads back the same.
    const double tenths = std::round(gainDb / kGainStepDb);
    const double rounded = std::min(kGainMaxDb, std::max(kGainMinDb, tenths / 10.0));
    // For example, -0.04 rounds to minus zero tenths, which compares equal to 0.0 and is replaced
    // by plain zero.
    return rounded == 0.0 ? 0.0 : rounded;  // no "-0"
}

std::string RoutingRules::labelProblem(const std::string& label)
{
    // An empty label passes: no code point is visited, so both values stay as they are.
    int characters = 0;
    bool control = false;
    if (!forEachCodePoint(label, [&](uint32_t code) {
            ++characters;
            control = control || isControl(code);
        }))
        return "a label must be UTF-8 text";
    if (characters > kMaxLabelLength)
        return "a label has at most " + std::to_string(kMaxLabelLength) + " characters";
    if (control)
        return "a label cannot hold a control character";
    return {};
}
