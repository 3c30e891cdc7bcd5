// The remote interface's documents: the routing as its clients read it, made from one snapshot of
// the routing state. Channels count from 1 here, as the page shows them.
#include "RemoteDocuments.h"

#include "controller/RoutingSnapshot.h"
#include "ui/RoutingPage.h"

#include <QJsonValue>
#include <QString>

#include <algorithm>

namespace RemoteDocuments {

namespace {

// An empty string in the snapshot means there is none, and goes out as JSON null. The sender's
// video source and failure both pass through here.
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
    // A levels document without a "sources" object gives an empty object here, so the loop below
    // still lists each source, as "not received", instead of failing.
    const QJsonObject received = levels.value("sources").toObject();
    QJsonArray list;
    for (const auto& [key, source] : snapshot.sources) {
        const QString name = QString::fromStdString(key);
        QJsonObject entry;
        entry.insert("name", name);
        // A negative count means the channels are not known yet, which is null to the client; 0
        // stays a real 0.
        entry.insert("channels", source.channels < 0 ? QJsonValue(QJsonValue::Null) : QJsonValue(source.channels));
        QJsonArray labels;
        // The longer of the two, so that no stored label is lost: 4 channels with 1 label give
        // that label and three "", while 2 channels with 3 labels give all 3. The inner max turns
        // an unknown count of -1 into 0 first, since as a size_t it would become a huge number and
        // the loop would run on.
        const size_t count = std::max(size_t(std::max(source.channels, 0)), source.labels.size());
        for (size_t k = 0; k < count; ++k)
            labels.append(k < source.labels.size() ? QString::fromStdString(source.labels[k]) : QString());
        entry.insert("labels", labels);
        const QJsonObject state = received.value(name).toObject();
        // The bridge's entry is found by the source's name; no entry, or an empty one, counts as
        // not received, and such a source gets no "levels" or "dropped" below.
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
        QJsonArray strips;
        for (size_t k = 0; k < sender.channels.size(); ++k) {
            const SenderChannel& channel = sender.channels[k];
            // Both labels go out: the one stored on the channel, which may be empty, and the one
            // the page shows, which is worked out from the whole snapshot.
            strips.append(QJsonObject {{"channel", int(k) + 1},
                                       {"faderDb", RoutingPage::gainValue(channel.faderDb)},
                                       {"muted", channel.muted},
                                       {"label", QString::fromStdString(channel.label)},
                                       {"shownLabel", QString::fromStdString(RoutingPage::shownLabel(snapshot, channel))}});
        }
        list.append(QJsonObject {{"name", QString::fromStdString(name)},
                                 {"channels", int(sender.channels.size())},
                                 {"delay", sender.delayMs},
                                 {"videoSource", textOrNull(sender.videoSource)},
                                 {"failure", textOrNull(sender.failure)},
                                 {"channelStrips", strips},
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
            // One entry for each input, so a channel with three inputs gives three entries and one
            // without inputs gives none. Both channel numbers are stored from 0: an input from
            // source channel 0 into sender channel 1 goes out as 1 and 2.
            for (const Crosspoint& input : sender.channels[channel].inputs)
                audio.append(QJsonObject {{"sourceName", QString::fromStdString(input.sourceName)},
                                          {"sourceChannel", input.sourceChannel + 1},
                                          {"senderName", name},
                                          {"senderChannel", int(channel) + 1},
                                          {"gainDb", RoutingPage::gainValue(input.gainDb)},
                                          {"inverted", input.inverted}});
        }
        if (!sender.videoSource.empty())
            video.append(QJsonObject {{"sourceName", QString::fromStdString(sender.videoSource)}, {"senderName", name}});
    }
    return {{"connections", audio}, {"video", video}};
}

QJsonObject listen(const RoutingSnapshot& snapshot)
{
    using Kind = RoutingSnapshot::Listen::Kind;
    const RoutingSnapshot::Listen& listen = snapshot.listen;
    if (listen.kind == Kind::None)
        return {{"listen", QJsonValue::Null}};
    // None has returned above, so a kind other than SourceChannel is told as "sender".
    return {{"listen", QJsonObject {{"kind", listen.kind == Kind::SourceChannel ? "source" : "sender"},
                                    {"name", QString::fromStdString(listen.name)},
                                    {"channel", listen.channel + 1}}}};
}

// Unlike the other documents this one has no outer key: the sender names are the keys themselves,
// and the object is empty when no sender has a failure.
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
