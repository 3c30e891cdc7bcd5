// A request to one of the NMOS APIs, as the remote server hands it over once its token is taken.
#pragma once

#include <QByteArray>
#include <QStringList>

struct NmosRequest {
    QByteArray method;
    QStringList segments;  // the path's segments after /x-nmos/, decoded, without empty ones
    QByteArray body;
};
