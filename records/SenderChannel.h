// One sender channel as the routing holds it: its inputs summed, then its fader and mute.
#pragma once

#include "records/Crosspoint.h"

#include <string>
#include <vector>

struct SenderChannel {
    std::vector<Crosspoint> inputs;  // at most RoutingRules::kMaxInputsPerChannel; none: silent
    double faderDb = 0.0;            // after the sum; same range and "off" as a crosspoint's gain
    bool muted = false;
    std::string label;  // the user's own; empty: none

    // The input from that source channel, or null.
    const Crosspoint* inputFrom(const std::string& source, int32_t channel) const
    {
        for (const Crosspoint& input : inputs)
            if (input.feedsFrom(source, channel))
                return &input;
        return nullptr;
    }
    Crosspoint* inputFrom(const std::string& source, int32_t channel)
    {
        for (Crosspoint& input : inputs)
            if (input.feedsFrom(source, channel))
                return &input;
        return nullptr;
    }
    bool operator==(const SenderChannel& other) const
    {
        return inputs == other.inputs && faderDb == other.faderDb && muted == other.muted && label == other.label;
    }
    bool operator!=(const SenderChannel& other) const { return !(*this == other); }
};
