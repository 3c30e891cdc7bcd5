// One request of the remote interface, read: a pure function of the request's text, so that it
// can be fuzzed and tested alone. Whether the routing can take it is the routing service's to say.
#include "RemoteRequest.h"

#include "controller/RoutingRules.h"

#include <QJsonDocument>
#include <QJsonParseError>
#include <QJsonArray>
#include <QJsonObject>
#include <QJsonValue>
#include <QStringList>
#include <QUrlQuery>

#include <cmath>
#include <initializer_list>

namespace {

using Op = RemoteRequest::Operation;
using Refusal = RemoteRequest::Refusal;

constexpr const char* kConfigSuffix = ".vltrnc";

Refusal refuse(int status, const QString& message)
{
    Refusal r;
    r.status = status;
    r.message = message;
    return r;
}

// Path segments after /api/v1/, each percent-decoded; false when one is empty or not UTF-8.
bool segmentsOf(QByteArrayView path, QStringList& segments)
{
    // The prefix must match exactly, letter case included; any other path ends as a 404 in
    // parse().
    static constexpr QByteArrayView kPrefix("/api/v1/");
    if (!path.startsWith(kPrefix))
        return false;
    const QByteArray rest = path.sliced(kPrefix.size()).toByteArray();
    // Split first, decode after: "a%2Fb" stays one segment, with the text "a/b", so a name may
    // hold a slash without changing which route is meant. A trailing slash leaves an empty last
    // segment, which is refused.
    for (const QByteArray& raw : rest.split('/')) {
        const QByteArray decoded = QByteArray::fromPercentEncoding(raw);
        // Tested on the bytes, because fromUtf8() would turn broken sequences into replacement
        // characters, and two different paths could then read as the same name.
        if (decoded.isEmpty() || !decoded.isValidUtf8())
            return false;
        segments.append(QString::fromUtf8(decoded));
    }
    return true;
}

bool hasControlCharacter(const QString& text)
{
    // Besides the ASCII controls this finds Unicode's format characters, such as the left-to-right
    // mark U+200E, which do not show in a name but make it differ from one that looks the same.
    for (QChar c : text)
        if (c.unicode() < 0x20 || c.unicode() == 0x7f || c.category() == QChar::Other_Format)
            return true;
    return false;
}

// Reads the fields of one JSON object, remembering the first fault.
class Fields {
public:
    // The object is copied, so a Fields made before its object is filled does not see the change;
    // parse() makes a new one after reading the body. `where` goes before each message, such as
    // "add[2]", and is empty for the body itself.
    Fields(const QJsonObject& object, QString where) : object_(object), where_(std::move(where)) {}

    // Refuses any field but these.
    void only(std::initializer_list<const char*> names)
    {
        // An unknown field is a fault rather than ignored, so a misspelt optional field such as
        // "gaindb" is reported and not silently dropped.
        for (auto it = object_.begin(); it != object_.end(); ++it) {
            bool known = false;
            for (const char* name : names)
                known = known || it.key() == QLatin1String(name);
            if (!known)
                fail(400, "unknown field \"" + it.key() + "\"");
        }
    }
    bool has(const char* name) const { return object_.contains(QLatin1String(name)); }

    // On a fault the return value is only a filler and `refusal` tells that it must not be used. A
    // missing field or a wrong type is a 400; a proper integer outside the range is a 422.
    int integer(const char* name, int min, int max)
    {
        const QJsonValue value = object_.value(QLatin1String(name));
        if (value.isUndefined()) {
            fail(400, QStringLiteral("field \"%1\" is missing").arg(QLatin1String(name)));
            return min;
        }
        const double number = value.toDouble(std::nan(""));
        // JSON has a single number type, so a whole number written as 3.0 passes while 3.5 does
        // not. The cast at the end relies on this test and on the range test.
        if (!value.isDouble() || !std::isfinite(number) || std::floor(number) != number) {
            fail(400, QStringLiteral("field \"%1\" must be an integer").arg(QLatin1String(name)));
            return min;
        }
        if (number < min || number > max) {
            fail(422, QStringLiteral("field \"%1\" must be from %2 to %3").arg(QLatin1String(name)).arg(min).arg(max));
            return min;
        }
        return int(number);
    }

    // A sender's name is bounded in characters, a source's in bytes of UTF-8, as the routing
    // rules bound them.
    enum class Name { Sender, Source };
    QString name(const char* field, Name kind)
    {
        const QJsonValue value = object_.value(QLatin1String(field));
        if (value.isUndefined()) {
            fail(400, QStringLiteral("field \"%1\" is missing").arg(QLatin1String(field)));
            return {};
        }
        if (!value.isString()) {
            fail(400, QStringLiteral("field \"%1\" must be a string").arg(QLatin1String(field)));
            return {};
        }
        const QString text = value.toString();
        const bool sender = kind == Name::Sender;
        // toUcs4() counts code points, so an emoji outside the basic plane is 1 character in a
        // sender's name, where QString's own size would say 2. In a source's name the same emoji
        // counts as 4 bytes.
        const qsizetype length = sender ? text.toUcs4().size() : text.toUtf8().size();
        const int most = sender ? RoutingRules::kMaxSenderNameLength : RoutingRules::kMaxSourceNameLength;
        // The text is returned even when it breaks the rule; the refusal set here is what stops
        // the request.
        if (text.isEmpty() || length > most || hasControlCharacter(text))
            fail(422, QStringLiteral("field \"%1\" must be 1 to %2 %3, none of them control characters")
                          .arg(QLatin1String(field))
                          .arg(most)
                          .arg(sender ? QStringLiteral("characters") : QStringLiteral("bytes of UTF-8")));
        return text;
    }

    // A gain or fader: a number of dB within the routing's range, or "off".
    double gain(const char* name)
    {
        const QJsonValue value = object_.value(QLatin1String(name));
        // Returned before the range test, which is meant for numbers only. The word must be
        // exactly "off", in lower case.
        if (value.isString() && value.toString() == QLatin1String("off"))
            return RoutingRules::kGainOff;
        const double number = value.toDouble(std::nan(""));
        if (!value.isDouble() || !std::isfinite(number)) {
            fail(400, QStringLiteral("field \"%1\" must be a number of dB or \"off\"").arg(QLatin1String(name)));
            return 0.0;
        }
        if (number < RoutingRules::kGainMinDb || number > RoutingRules::kGainMaxDb) {
            fail(422, QStringLiteral("field \"%1\" must be from %2 to %3 dB, or \"off\"")
                          .arg(QLatin1String(name))
                          .arg(RoutingRules::kGainMinDb)
                          .arg(RoutingRules::kGainMaxDb));
            return 0.0;
        }
        return number;
    }

    bool boolean(const char* name)
    {
        const QJsonValue value = object_.value(QLatin1String(name));
        // A missing field fails here too, so callers with an optional field ask has() first.
        if (!value.isBool())
            fail(400, QStringLiteral("field \"%1\" must be true or false").arg(QLatin1String(name)));
        return value.toBool();
    }

    // A channel's label: up to the routing's length in characters, no control characters; ""
    // clears it.
    QString label(const char* name)
    {
        const QJsonValue value = object_.value(QLatin1String(name));
        // A missing label and a null are refused alike; clearing a label takes an explicit "".
        if (!value.isString()) {
            fail(400, QStringLiteral("field \"%1\" must be a string").arg(QLatin1String(name)));
            return {};
        }
        const QString text = value.toString();
        // The routing's own rule (C1 controls and direction marks too): a label read here is
        // one the routing takes, so a fader sent with it is never changed under a refusal.
        if (!text.isValidUtf16() || !RoutingRules::labelProblem(text.toStdString()).empty() ||
            hasControlCharacter(text))
            fail(422, QStringLiteral("field \"%1\" must be at most %2 characters, none of them control characters")
                          .arg(QLatin1String(name))
                          .arg(RoutingRules::kMaxLabelLength));
        return text;
    }

    void fail(int status, const QString& message)
    {
        // The first fault is kept and later ones are dropped. Callers can therefore read all their
        // fields in a row without testing after each one, and the client hears of the earliest
        // problem.
        if (!refusal)
            refusal = refuse(status, where_.isEmpty() ? message : where_ + ": " + message);
    }

    // Open to the callers, which read it once they are done; batchOf() also copies an item's
    // refusal into the body's.
    Refusal refusal;

private:
    QJsonObject object_;
    QString where_;
};

// What a crosspoint of a request may carry beyond its two ends.
enum class Extras { None, Addition, Change };

RemoteRequest::Crosspoint crosspointOf(Fields& fields, Extras extras = Extras::None)
{
    // The allowed names are checked before any value, so an unknown field is reported ahead of a
    // bad one. With Change, "add" is not a known field.
    switch (extras) {
    case Extras::None: fields.only({"sourceName", "sourceChannel", "senderName", "senderChannel"}); break;
    case Extras::Addition:
        fields.only({"sourceName", "sourceChannel", "senderName", "senderChannel", "add", "gainDb", "inverted"});
        break;
    case Extras::Change:
        fields.only({"sourceName", "sourceChannel", "senderName", "senderChannel", "gainDb", "inverted"});
        break;
    }
    RemoteRequest::Crosspoint c;
    // The two ends are required whatever the extras, and channels count from 1 as the client sees
    // them. The source's channel has the same upper bound as the sender's.
    c.sourceName = fields.name("sourceName", Fields::Name::Source);
    c.sourceChannel = fields.integer("sourceChannel", 1, RoutingRules::kMaxSenderChannels);
    c.senderName = fields.name("senderName", Fields::Name::Sender);
    c.senderChannel = fields.integer("senderChannel", 1, RoutingRules::kMaxSenderChannels);
    // Without extras the optional members keep their defaults, as in the "remove" list of a batch.
    if (extras == Extras::None)
        return c;
    if (fields.has("add"))
        c.add = fields.boolean("add");
    if (fields.has("gainDb"))
        c.gainDb = fields.gain("gainDb");
    if (fields.has("inverted"))
        c.inverted = fields.boolean("inverted");
    // A change that names neither value would do nothing, so it is refused instead of being
    // answered as if it had worked.
    if (extras == Extras::Change && !c.gainDb && !c.inverted)
        fields.fail(400, QStringLiteral("give \"gainDb\", \"inverted\" or both"));
    return c;
}

// A channel number of the path, from 1; 0 when it is none.
int pathChannel(const QString& segment)
{
    // 0 can stand for "none" because valid channels begin at 1. "abc", "0" and a number over the
    // limit all give 0, which the caller answers with 404: the channel is part of the resource's
    // path, not a field.
    bool number = false;
    const int channel = segment.toInt(&number);
    return number && channel >= 1 && channel <= RoutingRules::kMaxSenderChannels ? channel : 0;
}

bool isJson(QByteArrayView contentType)
{
    // Parameters after ";" and letter case do not matter: "Application/JSON; charset=utf-8" is
    // taken.
    const QByteArray type = contentType.toByteArray().split(';').first().trimmed().toLower();
    return type == "application/json";
}

// The body as one JSON object; an empty body is {} when `optional`.
bool bodyObject(const RemoteRequest::Input& input, bool optional, QJsonObject& object, Refusal& refusal)
{
    // Tested before the content type, so a request that may go without a body needs no
    // Content-Type either. White space alone counts as empty. With `optional` the object is left
    // as the caller passed it.
    if (input.body.trimmed().isEmpty()) {
        if (optional)
            return true;
        refusal = refuse(400, QStringLiteral("the request needs a JSON body"));
        return false;
    }
    if (!isJson(input.contentType)) {
        refusal = refuse(415, QStringLiteral("the body must be application/json"));
        return false;
    }
    // The parser gives a position and a reason, which are passed on so that the client can find
    // the mistake. Valid JSON that is an array gets the separate message below.
    QJsonParseError error {};
    const QJsonDocument document = QJsonDocument::fromJson(input.body.toByteArray(), &error);
    if (error.error != QJsonParseError::NoError) {
        refusal = refuse(400, "malformed JSON at offset " + QString::number(error.offset) + ": " + error.errorString());
        return false;
    }
    if (!document.isObject()) {
        refusal = refuse(400, QStringLiteral("the body must be a JSON object"));
        return false;
    }
    object = document.object();
    return true;
}

bool noBody(const RemoteRequest::Input& input, Refusal& refusal)
{
    if (input.body.trimmed().isEmpty())
        return true;
    refusal = refuse(400, QStringLiteral("this request takes no body"));
    return false;
}

// Gives the first fault as text, or an empty string for a name that may be used. The name is the
// decoded path segment, so a "%2F" in the request is a real slash by now and is caught here.
QString configNameFault(const QString& name)
{
    const QByteArray bytes = name.toUtf8();
    if (bytes.size() > RemoteRequest::kMaxConfigNameBytes)
        return QStringLiteral("the name is too long");
    if (name.contains(QLatin1Char('/')) || name.contains(QLatin1Char('\\')))
        return QStringLiteral("the name may not hold a path separator");
    // Refused anywhere in the name, so "a..b.vltrnc" is turned down as well as a leading "..".
    if (name.contains(QLatin1String("..")))
        return QStringLiteral("the name may not hold \"..\"");
    if (name.startsWith(QLatin1Char('.')) || hasControlCharacter(name))
        return QStringLiteral("the name may not start with a dot nor hold control characters");
    // The ending must match in case, and something must stand before it.
    if (!name.endsWith(QLatin1String(kConfigSuffix)) || name.size() <= int(qstrlen(kConfigSuffix)))
        return QStringLiteral("the name must end in .vltrnc");
    return {};
}

}  // namespace

// A list apart from the chain of tests in parse(), which does not read it. A new route has to be
// added in both places, or the list and what is really taken drift apart.
const std::vector<RemoteRequest::Route>& RemoteRequest::routes()
{
    static const std::vector<Route> all = {
        {"GET", "/api/v1/openapi.json"},
        {"GET", "/api/v1/sources"},
        {"GET", "/api/v1/senders"},
        {"POST", "/api/v1/senders"},
        {"DELETE", "/api/v1/senders/{name}"},
        {"PUT", "/api/v1/senders/{name}/delay"},
        {"PUT", "/api/v1/senders/{name}/video"},
        {"DELETE", "/api/v1/senders/{name}/video"},
        {"GET", "/api/v1/connections"},
        {"POST", "/api/v1/connections"},
        {"DELETE", "/api/v1/connections"},
        {"POST", "/api/v1/connections/batch"},
        {"DELETE", "/api/v1/connections/{senderName}/{senderChannel}"},
        {"GET", "/api/v1/configs"},
        {"POST", "/api/v1/configs/{name}/load"},
        {"POST", "/api/v1/configs/{name}/save"},
        {"PATCH", "/api/v1/crosspoints"},
        {"PATCH", "/api/v1/senders/{name}/channels/{channel}"},
        {"PATCH", "/api/v1/sources/{name}/channels/{channel}"},
        {"GET", "/api/v1/listen"},
        {"PUT", "/api/v1/listen"},
        {"DELETE", "/api/v1/listen"},
    };
    return all;
}

// Both lists are read before anything is decided. On a refusal `removes` and `adds` may hold some
// entries already, the faulty one included, so the caller must look at the refusal before using
// them.
RemoteRequest::Refusal RemoteRequest::batchOf(const QJsonObject& body, std::vector<Crosspoint>& removes,
                                              std::vector<Crosspoint>& adds)
{
    Fields fields(body, QString());
    fields.only({"add", "remove"});
    qsizetype total = 0;
    // Removes are read first, so with a fault in both lists the one in "remove" is reported.
    for (const char* key : {"remove", "add"}) {
        const QJsonValue list = body.value(QLatin1String(key));
        // Either list may be left out; the test after the loop refuses a batch in which both are
        // missing or empty.
        if (list.isUndefined())
            continue;
        if (!list.isArray()) {
            fields.fail(400, QStringLiteral("field \"%1\" must be an array").arg(QLatin1String(key)));
            break;
        }
        const QJsonArray items = list.toArray();
        // The sum runs over both lists and is tested before the items are read, so two lists that
        // would each fit can still be too many together, and an oversized list costs no further
        // reading.
        total += items.size();
        if (total > kMaxBatch) {
            fields.fail(413, QStringLiteral("a batch holds at most %1 crosspoints").arg(kMaxBatch));
            break;
        }
        auto& into = key == QByteArrayView("add") ? adds : removes;
        // Stops at the first faulty item. It also reads no items when the body already had an
        // unknown field, since the refusal is then set from the start.
        for (qsizetype i = 0; i < items.size() && !fields.refusal; ++i) {
            const QString where = QStringLiteral("%1[%2]").arg(QLatin1String(key)).arg(i);
            if (!items.at(i).isObject()) {
                fields.fail(400, where + ": must be an object");
                break;
            }
            // Each item gets its own reader with its place in the list, counted from 0, so a fault
            // reads like "add[3]: field ...". The refusal is copied as it is, since it already
            // carries that place.
            Fields item(items.at(i).toObject(), where);
            into.push_back(crosspointOf(item, &into == &adds ? Extras::Addition : Extras::None));
            if (item.refusal)
                fields.refusal = item.refusal;
        }
    }
    // An empty object and {"add": []} both end here, as a batch without a single crosspoint.
    if (!fields.refusal && total == 0)
        fields.fail(400, QStringLiteral("the batch is empty"));
    return fields.refusal;
}

// Works in stages, each of which ends the request on a fault: body size, path, method, query, the
// name in the path, then the body. The order decides the answer when several things are wrong: an
// unknown path is a 404 whatever its method or body. The result may be partly filled, so the
// refusal is to be read first.
RemoteRequest RemoteRequest::parse(const Input& input)
{
    RemoteRequest r;
    // The size is tested before anything else, so no stage below handles a longer body, including
    // for requests that ignore theirs.
    if (input.body.size() > kMaxBodyBytes) {
        r.refusal = refuse(413, QStringLiteral("the body is over %1 bytes").arg(kMaxBodyBytes));
        return r;
    }
    QStringList s;
    if (!segmentsOf(input.path, s) || s.isEmpty()) {
        r.refusal = refuse(404, QStringLiteral("no such resource"));
        return r;
    }
    const QByteArray method = input.method.toByteArray();

    // The operation the path and method name, or the methods the path takes.
    QByteArray allow;
    // Notes each method it is asked about and stores the operation on a match. The chains of ||
    // stop at a match, so `allow` is complete only when none matched, which is the one case that
    // uses it: PUT on /senders tries both and leaves "GET, POST".
    const auto is = [&](const char* m, Op op) {
        allow += allow.isEmpty() ? QByteArray(m) : ", " + QByteArray(m);
        if (method != m)
            return false;
        r.operation = op;
        return true;
    };
    const int n = int(s.size());
    const QString& first = s[0];
    bool found = false;
    // Kept apart from `found` to tell two answers from each other: a path nobody knows is a 404, a
    // known path with the wrong method a 405.
    bool matched = false;  // the path is one of the interface's
    if (n == 1 && first == "openapi.json") {
        matched = true;
        found = is("GET", Op::OpenApi);
    } else if (n == 1 && first == "sources") {
        matched = true;
        found = is("GET", Op::ListSources);
    } else if (n == 1 && first == "senders") {
        matched = true;
        found = is("GET", Op::ListSenders) || is("POST", Op::AddSender);
    } else if (n == 2 && first == "senders") {
        matched = true;
        found = is("DELETE", Op::RemoveSender);
    } else if (n == 3 && first == "senders" && s[2] == "delay") {
        matched = true;
        found = is("PUT", Op::SetDelay);
    } else if (n == 3 && first == "senders" && s[2] == "video") {
        matched = true;
        found = is("PUT", Op::SetVideo) || is("DELETE", Op::RemoveVideo);
    } else if (n == 1 && first == "connections") {
        matched = true;
        found = is("GET", Op::ListConnections) || is("POST", Op::AddConnection) ||
                is("DELETE", Op::RemoveAllConnections);
    } else if (n == 2 && first == "connections" && s[1] == "batch") {
        matched = true;
        found = is("POST", Op::ChangeConnections);
    } else if (n == 3 && first == "connections") {
        matched = true;
        found = is("DELETE", Op::RemoveConnection);
    } else if (n == 4 && (first == "senders" || first == "sources") && s[2] == "channels") {
        matched = true;
        // Both kinds of channel share the path's shape; the first segment alone decides which
        // operation it is, and with it which fields the body may have.
        found = is("PATCH", first == "senders" ? Op::SetSenderChannel : Op::SetSourceChannel);
    } else if (n == 1 && first == "crosspoints") {
        matched = true;
        found = is("PATCH", Op::SetCrosspoint);
    } else if (n == 1 && first == "listen") {
        matched = true;
        found = is("GET", Op::GetListen) || is("PUT", Op::SetListen) || is("DELETE", Op::StopListening);
    } else if (n == 1 && first == "configs") {
        matched = true;
        found = is("GET", Op::ListConfigs);
    } else if (n == 3 && first == "configs" && (s[2] == "load" || s[2] == "save")) {
        matched = true;
        found = is("POST", s[2] == "load" ? Op::LoadConfig : Op::SaveConfig);
    }
    if (!matched) {
        r.refusal = refuse(404, QStringLiteral("no such resource"));
        return r;
    }
    if (!found) {
        r.refusal = refuse(405, QStringLiteral("this resource takes ") + QString::fromLatin1(allow));
        r.refusal.allow = allow;
        return r;
    }

    // The query: only ?levels= on the sources.
    const QUrlQuery query(QString::fromUtf8(input.query.toByteArray()));
    // A parameter on any other operation is refused rather than ignored. Once one "levels" has
    // turned levels on, a second one falls to the else branch and is refused too.
    for (const auto& [key, value] : query.queryItems(QUrl::FullyDecoded)) {
        if (r.operation == Op::ListSources && key == "levels" && !r.withLevels) {
            if (value == "1" || value == "true")
                r.withLevels = true;
            else if (value != "0" && value != "false")
                r.refusal = refuse(400, QStringLiteral("levels must be 1 or 0"));
        } else {
            r.refusal = refuse(400, "unknown query parameter \"" + key + "\"");
        }
        if (r.refusal)
            return r;
    }

    // The second segment is a name on these paths. For "connections" it is the sender's, which
    // RemoveConnection also copies into its crosspoint.
    if (n >= 2 && (first == "senders" || first == "sources" || first == "configs" || first == "connections")) {
        r.name = s[1];
        // No name the interface makes or lists holds one: refused before it reaches a log line.
        if (hasControlCharacter(r.name)) {
            r.refusal = refuse(400, QStringLiteral("a name may not hold control characters"));
            return r;
        }
    }

    QJsonObject body;
    // Starts over the empty body, so operations that read none leave it without a refusal.
    // readBody replaces it, since it holds a copy of the object.
    Fields fields(body, QString());
    const auto readBody = [&](bool optional) {
        // bodyObject() has set r.refusal when it fails, so the cases below return `r` at once on
        // false.
        if (!bodyObject(input, optional, body, r.refusal))
            return false;
        fields = Fields(body, QString());
        return true;
    };

    // Two ways out: a case that reads fields ends in break, so that the fault held by `fields` is
    // copied after the switch, while one that sets r.refusal itself returns. Returning after a
    // field was read would lose its fault.
    switch (r.operation) {
    case Op::OpenApi:
    case Op::ListSources:
    case Op::ListSenders:
    case Op::ListConnections:
    case Op::ListConfigs:
    case Op::GetListen:
        // A body sent with these is not looked at beyond its size.
        return r;
    case Op::StopListening:
        // The result is not needed: on a body the refusal is already in `r`, and the request ends
        // here either way.
        noBody(input, r.refusal);
        return r;
    case Op::RemoveAllConnections:
        // A body here is most likely one crosspoint meant for its own path: not all of them.
        noBody(input, r.refusal);
        return r;
    case Op::AddSender:
        if (!readBody(false))
            return r;
        fields.only({"name", "channels"});
        r.name = fields.name("name", Fields::Name::Sender);
        // 0 is allowed, so a sender can be added without channels.
        r.channels = fields.integer("channels", 0, RoutingRules::kMaxSenderChannels);
        break;
    case Op::RemoveSender:
        noBody(input, r.refusal);
        return r;
    case Op::SetDelay:
        if (!readBody(false))
            return r;
        fields.only({"ms"});
        // The range is the same on both sides of 0, so a negative delay is a valid request.
        r.delayMs = fields.integer("ms", -RoutingRules::kMaxDelayMs, RoutingRules::kMaxDelayMs);
        break;
    case Op::SetVideo:
        if (!readBody(false))
            return r;
        fields.only({"sourceName"});
        r.sourceName = fields.name("sourceName", Fields::Name::Source);
        break;
    case Op::RemoveVideo:
        if (!readBody(true))
            return r;
        fields.only({"sourceName"});
        // Tells whether the client named the source it means. No body and {} both leave it false,
        // and sourceName is then not filled.
        r.guarded = fields.has("sourceName");
        if (r.guarded)
            r.sourceName = fields.name("sourceName", Fields::Name::Source);
        break;
    case Op::AddConnection:
        if (!readBody(false))
            return r;
        r.crosspoint = crosspointOf(fields, Extras::Addition);
        break;
    case Op::SetCrosspoint:
        if (!readBody(false))
            return r;
        r.crosspoint = crosspointOf(fields, Extras::Change);
        break;
    case Op::SetSenderChannel:
    case Op::SetSourceChannel: {
        const bool sender = r.operation == Op::SetSenderChannel;
        // Measured as Fields::name() measures it: characters for a sender, bytes of UTF-8 for a
        // source. A name over the limit cannot belong to anything the routing holds, hence a 404
        // and not a 422.
        const qsizetype nameLength = sender ? r.name.toUcs4().size() : r.name.toUtf8().size();
        r.channel = pathChannel(s[3]);
        if (r.channel == 0 || nameLength > (sender ? RoutingRules::kMaxSenderNameLength : RoutingRules::kMaxSourceNameLength)) {
            r.refusal = refuse(404, sender ? QStringLiteral("no such sender channel") : QStringLiteral("no such source channel"));
            return r;
        }
        if (!readBody(false))
            return r;
        // A source's channel has only its label to set, so the field is required: label() refuses
        // it when missing. Of a sender's three fields each may be left out, but not all of them.
        if (!sender) {
            fields.only({"label"});
            r.label = fields.label("label");
            break;
        }
        fields.only({"faderDb", "muted", "label"});
        if (fields.has("faderDb"))
            r.faderDb = fields.gain("faderDb");
        if (fields.has("muted"))
            r.muted = fields.boolean("muted");
        if (fields.has("label"))
            r.label = fields.label("label");
        // Asked only without an earlier fault, though fail() would keep the first one in any case.
        if (!fields.refusal && !r.faderDb && !r.muted && !r.label)
            fields.fail(400, QStringLiteral("give \"faderDb\", \"muted\", \"label\" or several"));
        break;
    }
    case Op::SetListen: {
        if (!readBody(false))
            return r;
        fields.only({"kind", "name", "channel"});
        const QJsonValue kind = body.value(QLatin1String("kind"));
        // A missing kind is undefined and equals neither word. The break leads to the end of the
        // function, where an unknown field found just before still wins over this fault.
        if (kind != QLatin1String("source") && kind != QLatin1String("sender")) {
            fields.fail(400, QStringLiteral("field \"kind\" must be \"source\" or \"sender\""));
            break;
        }
        // Set before the name is read, because the kind decides whether its length is counted in
        // bytes or in characters.
        r.listenToSource = kind == QLatin1String("source");
        r.name = fields.name("name", r.listenToSource ? Fields::Name::Source : Fields::Name::Sender);
        r.channel = fields.integer("channel", 1, RoutingRules::kMaxSenderChannels);
        break;
    }
    case Op::RemoveConnection: {
        r.crosspoint.senderName = s[1];
        bool number = false;
        // A channel that is no number or out of range is answered before the body is read, so such
        // a path is a 404 even when the body is malformed.
        r.crosspoint.senderChannel = s[2].toInt(&number);
        if (!number || r.crosspoint.senderChannel < 1 || r.crosspoint.senderChannel > RoutingRules::kMaxSenderChannels) {
            r.refusal = refuse(404, QStringLiteral("no such sender channel"));
            return r;
        }
        if (!readBody(true))
            return r;
        fields.only({"sourceName", "sourceChannel"});
        // Either field is enough to set it, and both are then required: {"sourceName": "A"} alone
        // is refused for its missing "sourceChannel". An empty body names only the sender's
        // channel.
        r.guarded = fields.has("sourceName") || fields.has("sourceChannel");
        if (r.guarded) {
            r.crosspoint.sourceName = fields.name("sourceName", Fields::Name::Source);
            r.crosspoint.sourceChannel = fields.integer("sourceChannel", 1, RoutingRules::kMaxSenderChannels);
        }
        break;
    }
    case Op::ChangeConnections: {
        if (!readBody(false))
            return r;
        // Replaces the refusal of `fields`, which is still empty here: batchOf() checks the body's
        // field names with a reader of its own.
        fields.refusal = batchOf(body, r.removes, r.adds);
        break;
    }
    case Op::LoadConfig:
    case Op::SaveConfig: {
        if (!noBody(input, r.refusal))
            return r;
        // This stricter rule holds only for loading and saving; names in other paths have had just
        // the test for control characters above.
        const QString fault = configNameFault(r.name);
        if (!fault.isEmpty())
            r.refusal = refuse(400, fault);
        return r;
    }
    }
    // Reached by the cases that ended in break. r.refusal is still unset there, so nothing is
    // overwritten.
    if (fields.refusal)
        r.refusal = fields.refusal;
    return r;
}
