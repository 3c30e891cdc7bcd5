// A sender channel's route as the tests of plain routing read it: its first input, or silent.
#pragma once

#include "records/SenderChannel.h"

#include <cstdint>
#include <string>
#include <vector>

struct ChannelRoute {
    int32_t sourceChannel = -1;  // -1: silent
    std::string sourceName;
};

inline ChannelRoute routeOf(const SenderChannel& channel)
{
    if (channel.inputs.empty())
        return {};
    return {channel.inputs.front().sourceChannel, channel.inputs.front().sourceName};
}

inline std::vector<ChannelRoute> routesOf(const std::vector<SenderChannel>& channels)
{
    std::vector<ChannelRoute> routes;
    for (const SenderChannel& channel : channels)
        routes.push_back(routeOf(channel));
    return routes;
}

// A channel fed by one source channel (silent for a channel below 0).
inline SenderChannel fedBy(const std::string& source, int32_t channel, double gainDb = 0.0, bool inverted = false)
{
    SenderChannel fed;
    if (channel >= 0 && !source.empty())
        fed.inputs.push_back(Crosspoint {source, channel, gainDb, inverted});
    return fed;
}
