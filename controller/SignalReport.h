// What the engine's meters and receivers show at one look: levels per channel, source health.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

// Filled by RoutingEngine::readSignals on the GUI thread; plain data, reused look after look.
struct SignalReport {
    struct Sender {
        std::string name;
        std::vector<float> peaks;  // linear, per channel, highest since the last look
    };
    struct Source {
        std::string name;
        bool active = false;      // on the network, as discovery last saw it
        bool routed = false;      // a sender channel or a sender's video takes it
        uint64_t blocks = 0;      // blocks captured so far (grows while it is received)
        int32_t connections = -1; // the receiver's, -1 while unknown
        int64_t dropped = 0;      // frames its receiver dropped
        std::vector<float> peaks;
    };
    std::vector<Sender> senders;
    std::vector<Source> sources;
    size_t senderCount = 0;  // entries in use; the vectors keep their room
    size_t sourceCount = 0;
};
