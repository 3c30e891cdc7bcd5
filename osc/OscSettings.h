// Where the OSC server listens and whom it hears.
#pragma once

#include <QHostAddress>
#include <QList>
#include <QPair>

struct OscSettings {
    QHostAddress address;
    quint16 port = 0;  // 0: any free port (tests)
    // OSC has no authentication: only datagrams from these addresses or subnets are read; the
    // rest are dropped unanswered and counted. Empty: none is read.
    QList<QPair<QHostAddress, int>> allowed;
    // An accepted change not in force by then is answered with an error (the engine stalled); it
    // may still come.
    int inForceWaitMs = 5000;
};
