// An answer of the NMOS APIs: at once, or once a routing revision is in force.
#pragma once

#include <QByteArray>
#include <QJsonObject>
#include <QJsonValue>
#include <QString>

#include <cstdint>
#include <functional>

struct NmosReply {
    int status = 200;
    QJsonValue body;   // undefined: no body (204)
    QByteArray allow;  // with 405
    // Not 0: answered by `inForce` once the routing state's revision has reached this.
    uint64_t waitFor = 0;
    std::function<NmosReply()> inForce;

    // The error body every NMOS API uses.
    static NmosReply error(int status, const QString& message, const QString& debug = {})
    {
        NmosReply reply;
        reply.status = status;
        reply.body = QJsonObject {{"code", status},
                                  {"error", message},
                                  {"debug", debug.isEmpty() ? QJsonValue(QJsonValue::Null) : QJsonValue(debug)}};
        return reply;
    }
    static NmosReply of(const QJsonValue& body, int status = 200)
    {
        NmosReply reply;
        reply.status = status;
        reply.body = body;
        return reply;
    }
};
