// The remote interface's documents: the routing as its clients read it, made from the bridge's
// cached documents. Channels count from 1 here, as the page shows them.
#include "RemoteDocuments.h"

#include <QJsonValue>
#include <QString>

namespace RemoteDocuments {

QJsonObject sources(const QJsonObject& cachedSources, const QJsonObject& levels, bool withLevels)
{
    const QJsonObject received = levels.value("sources").toObject();
    QJsonArray list;
    for (auto it = cachedSources.begin(); it != cachedSources.end(); ++it) {
        QJsonObject source;
        source.insert("name", it.key());
        const int channels = it.value().toInt(-1);
        source.insert("channels", channels < 0 ? QJsonValue(QJsonValue::Null) : QJsonValue(channels));
        const QJsonObject state = received.value(it.key()).toObject();
        source.insert("health", state.isEmpty() ? QStringLiteral("not received") : state.value("state").toString());
        if (withLevels && !state.isEmpty()) {
            source.insert("levels", state.value("levels").toArray());
            source.insert("dropped", state.value("dropped"));
        }
        list.append(source);
    }
    return {{"sources", list}};
}

QJsonObject senders(const QJsonObject& cachedSenders, const QJsonArray& cachedConnections,
                    const QJsonObject& failures, const QJsonObject& delays)
{
    QJsonObject video;
    for (const QJsonValue& element : cachedConnections) {
        const QJsonObject c = element.toObject();
        if (c.value("senderChannel").isString())
            video.insert(c.value("senderName").toString(), c.value("sourceName"));
    }
    QJsonArray list;
    for (auto it = cachedSenders.begin(); it != cachedSenders.end(); ++it) {
        QJsonObject sender;
        sender.insert("name", it.key());
        sender.insert("channels", it.value().toInt());
        sender.insert("delay", delays.value(it.key()).toInt(0));
        sender.insert("videoSource", video.contains(it.key()) ? video.value(it.key()) : QJsonValue(QJsonValue::Null));
        sender.insert("failure", failures.contains(it.key()) ? failures.value(it.key()) : QJsonValue(QJsonValue::Null));
        list.append(sender);
    }
    return {{"senders", list}};
}

QJsonObject connections(const QJsonArray& cachedConnections)
{
    QJsonArray audio;
    QJsonArray video;
    for (const QJsonValue& element : cachedConnections) {
        const QJsonObject c = element.toObject();
        if (c.value("senderChannel").isString()) {
            video.append(QJsonObject {{"sourceName", c.value("sourceName")}, {"senderName", c.value("senderName")}});
            continue;
        }
        audio.append(QJsonObject {{"sourceName", c.value("sourceName")},
                                  {"sourceChannel", c.value("sourceChannel").toInt() + 1},
                                  {"senderName", c.value("senderName")},
                                  {"senderChannel", c.value("senderChannel").toInt() + 1}});
    }
    return {{"connections", audio}, {"video", video}};
}

QJsonObject error(const QString& message)
{
    return {{"error", message}};
}

}  // namespace RemoteDocuments
