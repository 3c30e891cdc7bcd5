// Where and how the remote control interface listens, and where it keeps its files.
#pragma once

#include <QHostAddress>
#include <QString>
#include <QStringList>

struct RemoteSettings {
    // Loopback by default: reaching the interface from another machine is a choice the user makes.
    QHostAddress address = QHostAddress::LocalHost;
    quint16 port = 7474;  // 0: any free port (tests)
    // HTTPS when both are given (PEM files).
    QString tlsCertificatePath;
    QString tlsKeyPath;
    // The folder of the named .vltrnc files that remote clients may load and save.
    QString dataFolder;
    // The single access token of earlier versions: taken into the token store as "admin".
    QString tokenPath;
    // The tokens' store (names, roles, hashes); empty: tokenPath with an "s".
    QString tokenStorePath;
    // A connection that brings no whole request for this long is closed: a client that vanished
    // without closing (a cable pulled, a machine gone to sleep) or one that only holds the line
    // open keeps none of the limited connections. Event streams, once upgraded, are exempt.
    int idleTimeoutMs = 30000;
    // Until a connection has brought the token once, it has this long (or the idle time-out, when
    // shorter) for each request: silent connections hold a slot for a short while only.
    int firstRequestTimeoutMs = 10000;
    // Open HTTP connections of one address (a browser opens six to a host at most).
    int connectionsPerAddress = 16;
    // The origins of pages accepted ("https://studio.example:7474"); empty: those of the listen
    // address, under the machine's names and addresses when it listens on all of them.
    QStringList origins;
    // A change the routing service accepted is answered once it is in force; one that is not by
    // then (the engine stalled) is answered 504, and may still come.
    int inForceWaitMs = 5000;
};
