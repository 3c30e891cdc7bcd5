// The channel mapping as IS-08 shows it: inputs (the NDI sources), outputs (the senders) and the
// active map, with the documents of the Channel Mapping API made from them.
#pragma once

#include <QJsonArray>
#include <QJsonObject>
#include <QString>
#include <QStringList>

#include <vector>

// A value, built from one routing snapshot on whichever thread asks; read-only after.
struct ChannelMapModel {
    struct Input {
        QString id;
        QString sourceName;  // the NDI source's full name
        QStringList labels;  // one per channel: at least one
        // The IS-04 source of one of this node's own outputs, when this NDI source is one of its
        // own senders (a re-entrant route, which the routing refuses); empty otherwise.
        QString parentSource;
    };
    struct Route {
        QString input;  // empty: silent
        int channel = -1;
    };
    struct Output {
        QString id;
        QString senderName;
        bool monitor = false;  // plays on the sound card
        QStringList labels;    // one per channel: at least one
        QString sourceId;      // the IS-04 source this output makes
        std::vector<Route> routes;  // one per channel: the channel's first input
    };
    std::vector<Input> inputs;
    std::vector<Output> outputs;

    const Input* input(const QString& id) const;
    const Output* output(const QString& id) const;
    // Whether channels of `input` may be routed to `output`: any input but an own sender's.
    bool routable(const Input& input, const Output& output) const;

    // The documents, each as the API serves it.
    QJsonObject inputProperties(const Input& input) const;
    QJsonObject inputParent(const Input& input) const;
    QJsonArray inputChannels(const Input& input) const;
    QJsonObject inputCaps(const Input& input) const;
    QJsonObject outputProperties(const Output& output) const;
    QJsonValue outputSourceId(const Output& output) const;
    QJsonArray outputChannels(const Output& output) const;
    QJsonObject outputCaps(const Output& output) const;
    QJsonObject outputMap(const Output& output) const;  // {"0": {"input", "channel_index"}, ...}
    QJsonObject map() const;                            // every output's
    QJsonObject io() const;
};
