// The remote interface's documents: the routing as its clients read it, made from the bridge's
// cached documents. Channels count from 1 here, as the page shows them.
#pragma once

#include <QJsonArray>
#include <QJsonObject>

// Any thread: pure functions.
namespace RemoteDocuments {

// {"sources":[{"name","channels" (null while not known),"health"}]} by name; with levels, each
// received source also has "levels" (dBFS) and "dropped". levels is the bridge's last levels
// document.
QJsonObject sources(const QJsonObject& cachedSources, const QJsonObject& levels, bool withLevels);
// {"senders":[{"name","channels","delay","videoSource" (or null),"failure" (or null)}]} by name.
QJsonObject senders(const QJsonObject& cachedSenders, const QJsonArray& cachedConnections,
                    const QJsonObject& failures, const QJsonObject& delays);
// {"connections":[{"sourceName","sourceChannel","senderName","senderChannel"}],
//  "video":[{"sourceName","senderName"}]}, in the order they were made.
QJsonObject connections(const QJsonArray& cachedConnections);
// {"error": message}
QJsonObject error(const QString& message);

}  // namespace RemoteDocuments
