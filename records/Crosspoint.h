// One input of a sender channel: a source channel through its own gain and polarity.
#pragma once

#include <cstdint>
#include <string>

struct Crosspoint {
    std::string sourceName;      // full NDI name
    int32_t sourceChannel = -1;  // from 0
    // In dB, rounded to 0.1 dB within RoutingRules' range, or RoutingRules::kGainOff (silent,
    // the crosspoint kept).
    double gainDb = 0.0;
    bool inverted = false;  // polarity

    bool feedsFrom(const std::string& source, int32_t channel) const
    {
        return sourceChannel == channel && sourceName == source;
    }
    bool operator==(const Crosspoint& other) const
    {
        return sourceChannel == other.sourceChannel && sourceName == other.sourceName && gainDb == other.gainDb &&
               inverted == other.inverted;
    }
    bool operator!=(const Crosspoint& other) const { return !(*this == other); }
};
