// A POST to map/activations, read and checked.
#include "ActivationRequest.h"

#include "TaiTime.h"

#include <QJsonDocument>
#include <QJsonParseError>
#include <QRegularExpression>

namespace {

// Turns the body of a POST into a list of routes in the names the routing knows, or into a request
// that carries only an error. The checks run from the outside in: the JSON, the top-level members,
// the activation, then each output and channel of the action against the given model. The first
// check that fails ends the parse through the helper here, and entries gathered until then are
// dropped with the local request. The model is only read, and a caller has to look at ok() before
// it uses the entries.
ActivationRequest refused(QString error, QString debug = {})
{
    ActivationRequest request;
    request.error = std::move(error);
    request.debug = std::move(debug);
    return request;
}

}  // namespace

// The one spelling of each mode: parse compares the body with these strings and the answers are
// written with them, so a change here alters both what is accepted and what is served.
QString ActivationRequest::modeName(Mode mode)
{
    switch (mode) {
    case Mode::Immediate: return QStringLiteral("activate_immediate");
    case Mode::ScheduledAbsolute: return QStringLiteral("activate_scheduled_absolute");
    case Mode::ScheduledRelative: return QStringLiteral("activate_scheduled_relative");
    }
    // Reached only by a value outside the enum. The switch has no default, which lets a compiler
    // warn when a mode is added without a name.
    return {};
}

ActivationRequest ActivationRequest::parse(const QByteArray& body, const ChannelMapModel& model)
{
    QJsonParseError parseError {};
    const QJsonDocument document = QJsonDocument::fromJson(body, &parseError);
    if (parseError.error != QJsonParseError::NoError)
        return refused(QStringLiteral("the body is not JSON"), parseError.errorString());
    if (!document.isObject())
        return refused(QStringLiteral("the body is not a JSON object"));
    const QJsonObject root = document.object();
    // An unknown member fails the whole request instead of being skipped, so a misspelt name is
    // reported to the client.
    for (auto it = root.begin(); it != root.end(); ++it)
        if (it.key() != QLatin1String("activation") && it.key() != QLatin1String("action"))
            return refused(QStringLiteral("unknown member \"%1\"").arg(it.key()));
    // value() of an absent key is undefined, which is not an object either, so one test covers
    // both the missing and the mistyped member.
    if (!root.value("activation").isObject())
        return refused(QStringLiteral("\"activation\" is missing or not an object"));
    if (!root.value("action").isObject())
        return refused(QStringLiteral("\"action\" is missing or not an object"));

    ActivationRequest request;
    const QJsonObject activation = root.value("activation").toObject();
    for (auto it = activation.begin(); it != activation.end(); ++it)
        if (it.key() != QLatin1String("mode") && it.key() != QLatin1String("requested_time"))
            return refused(QStringLiteral("unknown member \"%1\" of \"activation\"").arg(it.key()));
    // A missing mode, or one that is not a string, becomes an empty string here, matches no name
    // and ends in the last refusal.
    const QString mode = activation.value("mode").toString();
    if (mode == modeName(Mode::Immediate))
        request.mode = Mode::Immediate;
    else if (mode == modeName(Mode::ScheduledAbsolute))
        request.mode = Mode::ScheduledAbsolute;
    else if (mode == modeName(Mode::ScheduledRelative))
        request.mode = Mode::ScheduledRelative;
    else
        return refused(QStringLiteral("\"mode\" is not activate_immediate, activate_scheduled_absolute or "
                                      "activate_scheduled_relative"));
    const QJsonValue requested = activation.value("requested_time");
    if (request.mode == Mode::Immediate) {
        // Absent and null count as the same for an immediate activation; both are stored as null
        // for the answers.
        if (!requested.isUndefined() && !requested.isNull())
            return refused(QStringLiteral("an immediate activation has no \"requested_time\""));
        request.requestedTime = QJsonValue::Null;
    } else {
        // Only a string is parsed. A number or an absent member becomes nullopt and shares the
        // refusal of a malformed time.
        const std::optional<int64_t> nanos = requested.isString() ? TaiTime::parse(requested.toString()) : std::nullopt;
        if (!nanos)
            return refused(QStringLiteral("a scheduled activation needs \"requested_time\" as \"<seconds>:<nanoseconds>\""));
        request.requestedNanos = *nanos;
        // The client's own text is kept beside the parsed number, so the answers repeat the time
        // as it was asked.
        request.requestedTime = requested;
    }

    // "0" and "12" match, "01" does not. Nine digits at most keep the index below 1e9, so the
    // toInt() further down fits an int.
    static const QRegularExpression kChannelKey(QStringLiteral("^(0|[1-9][0-9]{0,8})$"));
    request.action = root.value("action").toObject();
    for (auto out = request.action.begin(); out != request.action.end(); ++out) {
        const ChannelMapModel::Output* output = model.output(out.key());
        if (!output)
            return refused(QStringLiteral("there is no output \"%1\"").arg(out.key()));
        if (!out.value().isObject())
            return refused(QStringLiteral("output \"%1\" is not an object").arg(out.key()));
        // An output with an empty object adds no entry, yet its id stays in the action, and it is
        // the action that the scheduler's holds() looks at.
        const QJsonObject channels = out.value().toObject();
        for (auto ch = channels.begin(); ch != channels.end(); ++ch) {
            const QString where = QStringLiteral("output \"%1\" channel %2").arg(out.key(), ch.key());
            if (!kChannelKey.match(ch.key()).hasMatch())
                return refused(QStringLiteral("output \"%1\": \"%2\" is not a channel index").arg(out.key(), ch.key()));
            const int channel = ch.key().toInt();
            // There is one label per channel, so the label count is the channel count: with 2
            // labels, channels 0 and 1 pass and 2 is refused.
            if (channel >= int(output->labels.size()))
                return refused(where + QStringLiteral(": the output has %1 channels").arg(output->labels.size()));
            if (!ch.value().isObject())
                return refused(where + QStringLiteral(" is not an object"));
            const QJsonObject entry = ch.value().toObject();
            if (!entry.contains("input") || !entry.contains("channel_index"))
                return refused(where + QStringLiteral(" needs both \"input\" and \"channel_index\""));
            const QJsonValue input = entry.value("input");
            const QJsonValue index = entry.value("channel_index");
            if (input.isNull() != index.isNull())
                return refused(where + QStringLiteral(": \"input\" and \"channel_index\" are null together or not at all"));
            // The entry starts as silence, with an empty input and source name and -1 as the input
            // channel. When both members are null it stays so, and the empty source name later
            // tells apply() to clear the channel.
            Entry parsed {output->id, output->senderName, channel, {}, {}, -1};
            if (!input.isNull()) {
                if (!input.isString())
                    return refused(where + QStringLiteral(": \"input\" is not a string"));
                // A whole number in range, exactly: 1.5 is no channel index (and 1e300 fits no integer).
                const double number = index.toDouble(-1);
                // The range is tested before the cast, so qint64 is only given values from 0 to
                // 1e9 and cannot overflow. 2.0 equals its own cast and passes as 2. A value that
                // is no number reads as -1.
                if (!index.isDouble() || !(number >= 0 && number <= 1e9) || number != double(qint64(number)))
                    return refused(where + QStringLiteral(": \"channel_index\" is not a channel index"));
                const ChannelMapModel::Input* source = model.input(input.toString());
                if (!source)
                    return refused(where + QStringLiteral(": there is no input \"%1\"").arg(input.toString()));
                if (!model.routable(*source, *output))
                    return refused(where + QStringLiteral(": input \"%1\" is not routable to this output (it is one of "
                                                          "this node's own outputs)")
                                               .arg(source->id),
                                   QStringLiteral("routable_inputs of output \"%1\"").arg(output->id));
                if (number >= source->labels.size())
                    return refused(where + QStringLiteral(": input \"%1\" has %2 channels")
                                               .arg(source->id)
                                               .arg(source->labels.size()));
                // The id is what the API shows; the source name beside it is what the routing is
                // given.
                parsed.input = source->id;
                parsed.sourceName = source->sourceName;
                parsed.inputChannel = int(number);
            }
            request.entries.push_back(std::move(parsed));
        }
    }
    return request;
}
