// What is in force, at one revision: every sender with its channels' inputs, levels and labels,
// video source, delay and state on the network, every source the engine knows with its channels'
// labels, and what the "Monitor" output is listening to.
#pragma once

#include "controller/SenderLock.h"
#include "records/SenderChannel.h"

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

// Immutable once published (RoutingState hands it out as a shared const pointer): any thread.
struct RoutingSnapshot {
    struct Sender {
        std::string name;
        bool monitor = false;                  // the sound card's mix, not published on the network
        std::vector<SenderChannel> channels;   // one per sender channel; no inputs: silent
        std::string videoSource;               // empty: none
        int delayMs = 0;
        std::string failure;                   // empty: on the network (or the monitor); else why not
        std::string fullName;                  // its name on the network once made; empty for the monitor
        std::optional<SenderLock> lock;        // none: anyone whose role allows may change it
        bool operator==(const Sender& other) const;
        bool operator!=(const Sender& other) const { return !(*this == other); }
    };
    struct Source {
        std::string name;
        int channels = -1;  // -1 not known yet, 0 video only
        // One per channel the user labelled, up to the last one ("" where none); kept by the
        // source's name while it is away.
        std::vector<std::string> labels;
        bool operator==(const Source& other) const
        {
            return name == other.name && channels == other.channels && labels == other.labels;
        }
        bool operator!=(const Source& other) const { return !(*this == other); }
    };

    // What the "Monitor" output plays in place of its own mix, while it is not None.
    struct Listen {
        enum class Kind { None, SourceChannel, SenderChannel } kind = Kind::None;
        std::string name;  // the source's full name or the sender's
        int32_t channel = -1;  // from 0
        bool operator==(const Listen& other) const
        {
            return kind == other.kind && (kind == Kind::None || (name == other.name && channel == other.channel));
        }
        bool operator!=(const Listen& other) const { return !(*this == other); }
    };

    // The revision: the number of the last command the engine had applied when it was taken.
    uint64_t revision = 0;
    std::map<std::string, Sender> senders;  // by name
    std::map<std::string, Source> sources;  // by full NDI name
    Listen listen;

    // What moved from `before` to `after`, by name: a front end sends only these.
    struct Changes {
        std::vector<std::string> sendersChanged;  // new or changed
        std::vector<std::string> sendersRemoved;
        std::vector<std::string> sourcesChanged;  // new or changed
        std::vector<std::string> sourcesRemoved;
        bool listenChanged = false;
        bool empty() const
        {
            return sendersChanged.empty() && sendersRemoved.empty() && sourcesChanged.empty() &&
                   sourcesRemoved.empty() && !listenChanged;
        }
    };
    static Changes changes(const RoutingSnapshot& before, const RoutingSnapshot& after);
};
