// The web channel that carries the bridge to the routing page.
#include "WebUIControllerWebChannel.h"

#include <QHash>

WebUIControllerWebChannel::WebUIControllerWebChannel() : QQmlWebChannel(nullptr) {}

WebUIControllerWebChannel::~WebUIControllerWebChannel()
{
    const QHash<QString, QObject*> objects = QWebChannel::registeredObjects();
    for (QObject* object : objects)
        deregisterObject(object);
}
