// What subscribed OSC clients are told: the routing as messages, whole or what moved.
#pragma once

#include "OscMessage.h"

#include "controller/RoutingSnapshot.h"

#include <vector>

// Any thread; no state. Channels count from 1; a level that is off is minus infinity. Messages
// (docs/osc.md):
//   /veltrane/sender ,sii name channels delayMs
//   /veltrane/sender/channel ,sifTs sender channel faderDb muted label, then for each input
//       ,sifT source sourceChannel gainDb inverted (none: silent)
//   /veltrane/sender/lock ,sss name kind ("none", "locked", "protected") holder ("" with none)
//   /veltrane/sender/removed ,s name
//   /veltrane/source ,si name channels (-1 not known yet), then ,s the label of each channel
//       ("" for none)
//   /veltrane/source/removed ,s name
//   /veltrane/listen ,ssi kind ("none", "source", "sender") name channel (0 with none)
//   /veltrane/revision ,h revision, last: what came before it is the state at that revision.
class OscFeedback {
public:
    static std::vector<OscMessage> whole(const RoutingSnapshot& snapshot);
    // Only the senders, channels, sources and listen that differ; nothing (no revision either)
    // when nothing a client is told of moved.
    static std::vector<OscMessage> changes(const RoutingSnapshot& before, const RoutingSnapshot& after);

private:
    static void sender(const RoutingSnapshot::Sender* before, const RoutingSnapshot::Sender& after,
                       std::vector<OscMessage>& out);
    static OscMessage source(const RoutingSnapshot::Source& source);
    static OscMessage listen(const RoutingSnapshot::Listen& listen);
};
