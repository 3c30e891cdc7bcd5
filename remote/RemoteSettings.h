// Where and how the remote control interface listens, and where it keeps its files.
#pragma once

#include <QHostAddress>
#include <QString>

struct RemoteSettings {
    // Loopback by default: reaching the interface from another machine is a choice the user makes.
    QHostAddress address = QHostAddress::LocalHost;
    quint16 port = 7474;  // 0: any free port (tests)
    // HTTPS when both are given (PEM files).
    QString tlsCertificatePath;
    QString tlsKeyPath;
    // The folder of the named .vltrnc files that remote clients may load and save.
    QString dataFolder;
    // The access token's file, made at the first start.
    QString tokenPath;
    // A connection that brings no whole request for this long is closed: a client that vanished
    // without closing (a cable pulled, a machine gone to sleep) or one that only holds the line
    // open keeps none of the limited connections. Event streams, once upgraded, are exempt.
    int idleTimeoutMs = 30000;
    // A change the routing service accepted is answered once it is in force; one that is not by
    // then (the engine stalled) is answered 504, and may still come.
    int inForceWaitMs = 5000;
};
