// The remote interface's route for NDI discovery's settings (/api/v1/settings/discovery): read
// with any token, what is in force and what is saved for the next start; changed by an
// administrator only, into veltrane.conf, in force after a restart (a live change would make
// every sender again, a break on the network).
#pragma once

#include "RemoteRequest.h"
#include "controller/Caller.h"

#include <QByteArray>
#include <QByteArrayView>
#include <QJsonObject>
#include <QString>

#include <vector>

class DiscoverySettings;

// GUI thread (the server's).
class DiscoveryRoutes {
public:
    struct Answer {
        int status = 200;
        QJsonObject body;
        QByteArray allow;  // for 405
    };

    static bool owns(QByteArrayView path);
    // `settings` null: this server has none to show (a server made without the application).
    static Answer serve(DiscoverySettings* settings, const Caller& caller, QByteArrayView method,
                        QByteArrayView contentType, QByteArrayView body);
    static const std::vector<RemoteRequest::Route>& routes();
};
