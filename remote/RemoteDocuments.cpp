// The remote interface's documents: the routing as its clients read it, made from one snapshot of
// the routing state. Channels count from 1 here, as the page shows them.
#include "RemoteDocuments.h"

#include "controller/RoutingSnapshot.h"

#include <QJsonValue>
#include <QString>

namespace RemoteDocuments {

namespace {

QJsonValue textOrNull(const std::string& text)
{
    return text.empty() ? QJsonValue(QJsonValue::Null) : QJsonValue(QString::fromStdString(text));
}

// {"kind": "locked"|"protected", "holder": user}, or null.
QJsonValue lockOf(const RoutingSnapshot::Sender& sender)
{
    if (!sender.lock)
        return QJsonValue::Null;
    return QJsonObject {{"kind", QLatin1String(SenderLock::kindName(sender.lock->kind))},
                        {"holder", QString::fromStdString(sender.lock->holder)}};
}

}  // namespace

QJsonObject sources(const RoutingSnapshot& snapshot, const QJsonObject& levels, bool withLevels)
{
    const QJsonObject received = levels.value("sources").toObject();
    QJsonArray list;
    for (const auto& [key, source] : snapshot.sources) {
        const QString name = QString::fromStdString(key);
        QJsonObject entry;
        entry.insert("name", name);
        entry.insert("channels", source.channels < 0 ? QJsonValue(QJsonValue::Null) : QJsonValue(source.channels));
        const QJsonObject state = received.value(name).toObject();
        entry.insert("health", state.isEmpty() ? QStringLiteral("not received") : state.value("state").toString());
        if (withLevels && !state.isEmpty()) {
            entry.insert("levels", state.value("levels").toArray());
            entry.insert("dropped", state.value("dropped"));
        }
        list.append(entry);
    }
    return {{"sources", list}};
}

QJsonObject senders(const RoutingSnapshot& snapshot)
{
    QJsonArray list;
    for (const auto& [name, sender] : snapshot.senders) {
        list.append(QJsonObject {{"name", QString::fromStdString(name)},
                                 {"channels", int(sender.channels.size())},
                                 {"delay", sender.delayMs},
                                 {"videoSource", textOrNull(sender.videoSource)},
                                 {"failure", textOrNull(sender.failure)},
                                 {"lock", lockOf(sender)}});
    }
    return {{"senders", list}};
}

QJsonObject connections(const RoutingSnapshot& snapshot)
{
    QJsonArray audio;
    QJsonArray video;
    for (const auto& [key, sender] : snapshot.senders) {
        const QString name = QString::fromStdString(key);
        for (size_t channel = 0; channel < sender.channels.size(); ++channel) {
            for (const Crosspoint& m : sender.channels[channel].inputs)
                audio.append(QJsonObject {{"sourceName", QString::fromStdString(m.sourceName)},
                                          {"sourceChannel", m.sourceChannel + 1},
                                          {"senderName", name},
                                          {"senderChannel", int(channel) + 1}});
        }
        if (!sender.videoSource.empty())
            video.append(QJsonObject {{"sourceName", QString::fromStdString(sender.videoSource)}, {"senderName", name}});
    }
    return {{"connections", audio}, {"video", video}};
}

QJsonObject failures(const RoutingSnapshot& snapshot)
{
    QJsonObject failures;
    for (const auto& [name, sender] : snapshot.senders)
        if (!sender.failure.empty())
            failures.insert(QString::fromStdString(name), QString::fromStdString(sender.failure));
    return failures;
}

QJsonObject error(const QString& message)
{
    return {{"error", message}};
}

}  // namespace RemoteDocuments
