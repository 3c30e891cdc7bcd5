// The remote interface's routes for its access tokens (/api/v1/tokens): listed by name and role,
// made (the new token's text in the answer, the only time it is shown) and revoked, by an
// administrator only.
#pragma once

#include "RemoteRequest.h"
#include "controller/Caller.h"

#include <QByteArray>
#include <QByteArrayView>
#include <QJsonObject>
#include <QString>

#include <vector>

class TokenStore;

// GUI thread (the server's).
class TokenRoutes {
public:
    struct Answer {
        int status = 200;
        QJsonObject body;
        QByteArray allow;  // for 405
        bool revoked = false;
    };

    // Whether the path is one of these routes (then serve answers it).
    static bool owns(QByteArrayView path);
    static Answer serve(TokenStore& store, const Caller& caller, QByteArrayView method, QByteArrayView path,
                        QByteArrayView contentType, QByteArrayView body);
    static const std::vector<RemoteRequest::Route>& routes();
};
