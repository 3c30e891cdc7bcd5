// A POST to map/activations, read and checked against the channel map it would change.
#pragma once

#include "ChannelMapModel.h"

#include <QByteArray>
#include <QJsonObject>
#include <QString>

#include <cstdint>
#include <optional>
#include <vector>

// Pure: any thread. Everything a body can be wrong in is a 400 with why, as IS-08 asks, before
// anything changes; the routing service still has the last word when the activation is applied.
class ActivationRequest {
public:
    enum class Mode { Immediate, ScheduledAbsolute, ScheduledRelative };
    // One output channel's new route, by the names the routing knows.
    struct Entry {
        QString output;
        QString senderName;
        int channel = 0;
        QString input;       // empty: the channel falls silent
        QString sourceName;
        int inputChannel = -1;
    };

    Mode mode = Mode::Immediate;
    int64_t requestedNanos = 0;  // scheduled: the TAI time, or the time after receipt
    QJsonValue requestedTime;     // as asked: the string, or null
    QJsonObject action;           // as asked, for the answers
    std::vector<Entry> entries;
    QString error;  // empty: the request holds
    QString debug;

    bool ok() const { return error.isEmpty(); }
    static ActivationRequest parse(const QByteArray& body, const ChannelMapModel& model);
    static QString modeName(Mode mode);
};
