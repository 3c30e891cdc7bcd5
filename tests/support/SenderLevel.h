// What the engine's own meters show on the channels of one of its senders: tests wait on it for a
// route to be in force before they listen to the sender on the network.
#pragma once

#include "controller/RoutingEngine.h"
#include "controller/SignalReport.h"

#include <initializer_list>
#include <string>

// The channel's highest level in the report, -1 while the engine has no such channel.
inline float senderPeak(const SignalReport& report, const std::string& sender, size_t channel)
{
    for (size_t i = 0; i < report.senderCount; ++i)
        if (report.senders[i].name == sender && channel < report.senders[i].peaks.size())
            return report.senders[i].peaks[channel];
    return -1.0f;
}

// A tone on each of the channels since the last look (this look starts the meters' next period,
// as the page's do), well above what a fade leaves.
inline bool senderSounds(RoutingEngine& engine, const std::string& sender, std::initializer_list<size_t> channels)
{
    SignalReport report;
    engine.commands().readSignals(report);
    for (size_t channel : channels)
        if (senderPeak(report, sender, channel) <= 0.01f)
            return false;
    return true;
}
