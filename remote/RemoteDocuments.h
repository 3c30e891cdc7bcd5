// The remote interface's documents: the routing as its clients read it, made from one snapshot of
// the routing state. Channels count from 1 here, as the page shows them.
#pragma once

#include <QJsonArray>
#include <QJsonObject>

struct RoutingSnapshot;

// Any thread: pure functions.
namespace RemoteDocuments {

// {"sources":[{"name","channels" (null while not known),"health","labels"}]} by name, "labels"
// one per channel ("" where none); with levels, each
// received source also has "levels" (dBFS) and "dropped". levels is the bridge's last levels
// document.
QJsonObject sources(const RoutingSnapshot& snapshot, const QJsonObject& levels, bool withLevels);
// {"senders":[{"name","channels","delay","videoSource" (or null),"failure" (or null),
//   "channelStrips":[{"channel","faderDb" (dB or "off"),"muted","label","shownLabel"}]}]} by name.
QJsonObject senders(const RoutingSnapshot& snapshot);
// {"connections":[{"sourceName","sourceChannel","senderName","senderChannel","gainDb" (dB or
//  "off"),"inverted"}], "video":[{"sourceName","senderName"}]}, by sender, then sender channel,
// then the order of the channel's inputs (several inputs of one channel are summed).
QJsonObject connections(const RoutingSnapshot& snapshot);
// {"listen": null, or {"kind":"source"|"sender","name","channel"}}: what "Monitor" plays.
QJsonObject listen(const RoutingSnapshot& snapshot);
// {name: why it is not on the network} for each sender that is not.
QJsonObject failures(const RoutingSnapshot& snapshot);
// {"error": message}
QJsonObject error(const QString& message);

}  // namespace RemoteDocuments
