// Feeds arbitrary bytes to the page channel's check as one web channel message: nothing may
// crash, and a call it lets through must name a method the page object declares itself (what it
// asks is checked by the routing service, like every other front end's request).
#include "RemotePageChannel.h"

#include "RoutingPage.h"

#include <QMetaMethod>
#include <QMetaObject>

#include <QJsonArray>
#include <QJsonDocument>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const QJsonDocument document =
        QJsonDocument::fromJson(QByteArray::fromRawData(reinterpret_cast<const char*>(data), qsizetype(size)));
    if (!document.isObject())
        return 0;
    const QJsonObject message = document.object();
    if (!RemotePageChannel::refusalOf(message).isEmpty())
        return 0;
    // Let through: an invocation names one of the page object's own methods, never one it
    // inherits (deleteLater, destroyed, ...).
    if (message.value("type").toInt() == 6) {
        const QJsonValue method = message.value("method");
        const QMetaObject& meta = RoutingPage::staticMetaObject;
        bool own = false;
        if (method.isString()) {
            for (int i = meta.methodOffset(); i < meta.methodCount(); ++i)
                own = own || meta.method(i).name() == method.toString().toUtf8();
        } else if (method.isDouble()) {
            const int index = method.toInt();
            own = index >= meta.methodOffset() && index < meta.methodCount();
        }
        if (!own) {
            std::fprintf(stderr, "remote page: a call to a method the page object does not declare\n");
            std::abort();
        }
    }
    return 0;
}
