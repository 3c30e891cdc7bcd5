// What is in force, at one revision: every sender with its channels' routes, video source, delay
// and state on the network, and every source the engine knows.
#pragma once

#include "records/ChannelMapping.h"

#include <cstdint>
#include <map>
#include <string>
#include <vector>

// Immutable once published (RoutingState hands it out as a shared const pointer): any thread.
struct RoutingSnapshot {
    struct Sender {
        std::string name;
        bool monitor = false;                  // the sound card's mix, not published on the network
        std::vector<ChannelMapping> channels;  // one per sender channel; sourceChannel -1: silent
        std::string videoSource;               // empty: none
        int delayMs = 0;
        std::string failure;                   // empty: on the network (or the monitor); else why not
        std::string fullName;                  // its name on the network once made; empty for the monitor
        bool operator==(const Sender& other) const;
        bool operator!=(const Sender& other) const { return !(*this == other); }
    };
    struct Source {
        std::string name;
        int channels = -1;  // -1 not known yet, 0 video only
        bool operator==(const Source& other) const { return name == other.name && channels == other.channels; }
        bool operator!=(const Source& other) const { return !(*this == other); }
    };

    // The revision: the number of the last command the engine had applied when it was taken.
    uint64_t revision = 0;
    std::map<std::string, Sender> senders;  // by name
    std::map<std::string, Source> sources;  // by full NDI name

    // What moved from `before` to `after`, by name: a front end sends only these.
    struct Changes {
        std::vector<std::string> sendersChanged;  // new or changed
        std::vector<std::string> sendersRemoved;
        std::vector<std::string> sourcesChanged;  // new or changed
        std::vector<std::string> sourcesRemoved;
        bool empty() const
        {
            return sendersChanged.empty() && sendersRemoved.empty() && sourcesChanged.empty() &&
                   sourcesRemoved.empty();
        }
    };
    static Changes changes(const RoutingSnapshot& before, const RoutingSnapshot& after);
};
