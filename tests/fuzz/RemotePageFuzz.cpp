// Feeds arbitrary bytes to the page channel's check as one web channel message: nothing may
// crash, and a call it lets through to the bridge must be one of the page's own, with a new
// sender's name that the routing rules take.
#include "RemotePageChannel.h"

#include "controller/RoutingRules.h"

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
    // Let through: a new sender's name must meet the one rule.
    if (message.value("type").toInt() == 6 && message.value("method") == QLatin1String("senderAdded")) {
        const QString name = message.value("args").toArray().at(0).toString();
        if (!RoutingRules::senderNameProblem(name.toStdString()).empty()) {
            std::fprintf(stderr, "remote page: a new sender's name the routing rules refuse\n");
            std::abort();
        }
    }
    return 0;
}
