// The remote interface's routes for the senders' locks: PUT /api/v1/senders/{name}/lock with
// {"kind": "locked" | "protected"} and DELETE /api/v1/senders/{name}/lock; read, as a pure
// function of the request, for the server to put through the routing service.
#pragma once

#include "RemoteRequest.h"
#include "controller/SenderLock.h"

#include <QByteArray>
#include <QByteArrayView>
#include <QString>

#include <optional>
#include <vector>

// Any thread: nothing here keeps state.
class LockRoutes {
public:
    struct Request {
        RemoteRequest::Refusal refusal;
        QString sender;
        std::optional<SenderLock::Kind> kind;  // none: take it off
    };

    static bool owns(QByteArrayView path);
    static Request parse(QByteArrayView method, QByteArrayView path, QByteArrayView contentType, QByteArrayView body);
    static const std::vector<RemoteRequest::Route>& routes();
};
