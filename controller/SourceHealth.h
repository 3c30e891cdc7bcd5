// The state the page shows for each source: receiving, no audio, or lost.
#pragma once

#include "controller/SignalReport.h"

#include <chrono>
#include <string>
#include <unordered_map>

// Threads: the GUI thread alone (the bridge's meter timer), one look after another.
// - receiving: blocks arrive, and some channel reached kSilenceDbfs within the last kSilentFor;
// - no audio: blocks arrive, but every channel stayed below kSilenceDbfs for kSilentFor;
// - lost: routed, and gone from the network, or its receiver lost the sender it had;
// - none: not received (nothing to show, so no meter either).
class SourceHealth {
public:
    enum class State { None, Receiving, NoAudio, Lost };
    using Clock = std::chrono::steady_clock;

    static constexpr double kSilenceDbfs = -90.0;
    static constexpr auto kSilentFor = std::chrono::seconds(2);
    // A source whose blocks stopped this long ago is no longer received.
    static constexpr auto kStaleAfter = std::chrono::milliseconds(300);

    State update(const SignalReport::Source& source, Clock::time_point now);
    // Forgets sources not looked at since the last call (they left the engine's tables).
    void sweep();

    static const char* label(State state);

private:
    struct Track {
        uint64_t blocks = 0;
        Clock::time_point lastBlockAt {};
        Clock::time_point lastLoudAt {};
        bool received = false;
        bool everConnected = false;
        bool seen = false;
    };
    std::unordered_map<std::string, Track> tracks_;
};
