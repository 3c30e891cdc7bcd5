// The remote interface's routes for scenes (/api/v1/scenes) and the senders' recall-safe marks:
// listed, kept, renamed, removed, previewed, recalled and the last recall undone, through the
// engine's scene book and so the routing service (the caller's scope is the server's).
#pragma once

#include "RemoteRequest.h"

#include <QByteArray>
#include <QByteArrayView>
#include <QJsonObject>

#include <vector>

class SceneBook;
class SceneSchedule;

// GUI thread (the server's).
class SceneRoutes {
public:
    struct Answer {
        int status = 200;
        QJsonObject body;
        QByteArray allow;
    };

    static bool owns(QByteArrayView path);
    static Answer serve(SceneBook& scenes, SceneSchedule& schedule, QByteArrayView method, QByteArrayView path,
                        QByteArrayView contentType, QByteArrayView body);
    static const std::vector<RemoteRequest::Route>& routes();
};
