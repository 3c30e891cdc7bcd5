// The limits of the routing, defined once.
#include "controller/RoutingRules.h"

int RoutingRules::characterCount(const std::string& text)
{
    int count = 0;
    for (size_t i = 0; i < text.size();) {
        const auto byte = static_cast<unsigned char>(text[i]);
        const size_t length = byte < 0x80 ? 1 : (byte >> 5) == 0x6 ? 2 : (byte >> 4) == 0xE ? 3 : (byte >> 3) == 0x1E ? 4 : 0;
        if (length == 0 || i + length > text.size())
            return -1;
        for (size_t k = 1; k < length; ++k)
            if ((static_cast<unsigned char>(text[i + k]) & 0xC0) != 0x80)
                return -1;
        i += length;
        ++count;
    }
    return count;
}

std::string RoutingRules::senderNameProblem(const std::string& name)
{
    if (name.empty())
        return "a sender needs a name";
    const int characters = characterCount(name);
    if (characters < 0)
        return "a sender's name must be UTF-8 text";
    if (characters > kMaxSenderNameLength)
        return "a sender's name has at most " + std::to_string(kMaxSenderNameLength) + " characters";
    for (const char c : name)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F)
            return "a sender's name cannot hold a control character";
    return {};
}

std::string RoutingRules::sourceNameProblem(const std::string& name)
{
    if (name.empty())
        return "a source needs a name";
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
    if (otherChannels + channels > kMaxChannelsInAll)
        return "the senders would have " + std::to_string(otherChannels + channels) + " channels in all; at most " +
               std::to_string(kMaxChannelsInAll) + " are possible";
    return {};
}

std::string RoutingRules::delayProblem(int delayMs)
{
    if (delayMs < -kMaxDelayMs || delayMs > kMaxDelayMs)
        return "a delay is at most " + std::to_string(kMaxDelayMs) + " ms either way";
    return {};
}
