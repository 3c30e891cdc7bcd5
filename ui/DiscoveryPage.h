// The window's dialog of NDI discovery's settings: what is in force, what veltrane.conf keeps for
// the next start, and a change saved there. Published on the window's web channel alone (as
// kChannelName), never to a browser's page: there the JSON API's administrator check guards it.
#pragma once

#include "DiscoverySettings.h"

#include <QJsonObject>
#include <QObject>
#include <QString>

// GUI thread, all of it (the web channel calls the slots there).
class DiscoveryPage : public QObject {
    Q_OBJECT
public:
    static constexpr const char* kChannelName = "discoveryPage";

    explicit DiscoveryPage(DiscoverySettings& settings, QObject* parent = nullptr);

    // {"inForce":lists,"nextStart":lists (or "nextStartError":text),"note":"in force after a
    // restart"}, lists being {"groups":[...],"extraIps":[...],"discoveryServers":[...]}. Shared
    // with the JSON API, which answers the same document.
    static QJsonObject document(const DiscoverySettings& settings);
    // The three lists of a body, all of them and nothing else; an error text when it is not that.
    static QString listsFrom(const QJsonObject& body, DiscoverySettings::Lists& out);

public slots:
    // document() and "ok":true.
    QJsonObject settings();
    // {"ok":true,"saved":true, document()}, or {"ok":false,"reason":text,"refusal":"invalid"|
    // "failed"} with nothing written.
    QJsonObject save(const QJsonObject& lists);

private:
    DiscoverySettings& settings_;
};
