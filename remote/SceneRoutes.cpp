// The remote interface's routes for scenes.
#include "SceneRoutes.h"

#include "RemoteDocuments.h"
#include "controller/RoutingRules.h"
#include "controller/SceneBook.h"
#include "controller/SceneSchedule.h"

#include <QDateTime>
#include <QRegularExpression>

#include <cmath>

#include <QJsonArray>
#include <QJsonDocument>
#include <QString>
#include <QStringList>

namespace {

using Refusal = RoutingResult::Refusal;

// The scenes and schedule paths carry no closing slash because the collection itself is a
// resource; owns adds the slash when it looks for what lies below them. The senders path has its
// slash, since nothing here answers for the senders collection.
constexpr QByteArrayView kScenes = "/api/v1/scenes";
constexpr QByteArrayView kSenders = "/api/v1/senders/";
constexpr QByteArrayView kSafe = "/recall-safe";
constexpr QByteArrayView kSchedule = "/api/v1/schedule";

// Builds each refusal of these routes, with the message in the remote interface's common error
// document. `allow` names the methods a path does take, and each 405 here passes it; the other
// refusals leave it empty.
SceneRoutes::Answer refuse(int status, const QString& message, QByteArray allow = {})
{
    SceneRoutes::Answer answer;
    answer.status = status;
    answer.body = RemoteDocuments::error(message);
    answer.allow = std::move(allow);
    return answer;
}

// Callers look at applied() first, so a result that comes here was turned down. Failed and None
// share the 500 after the switch; with no default label, a compiler that checks switches over
// enums can point out a Refusal added later.
int statusOf(const RoutingResult& result)
{
    switch (result.refusal) {
    case Refusal::Invalid: return 422;
    case Refusal::NotFound: return 404;
    case Refusal::Conflict: return 409;
    case Refusal::Forbidden: return 403;
    case Refusal::Locked: return 423;
    case Refusal::Failed:
    case Refusal::None: break;
    }
    return 500;
}

// Turns the service's refusal into an answer, with its reason as the message. A locked one (423)
// also says who holds the lock, as a field of its own, so that a client need not read it out of
// the text.
SceneRoutes::Answer refused(const RoutingResult& result)
{
    SceneRoutes::Answer answer = refuse(statusOf(result), QString::fromStdString(result.reason));
    if (result.refusal == Refusal::Locked)
        answer.body.insert("heldBy", QString::fromStdString(result.heldBy));
    return answer;
}

// The path's segments after /api/v1/, percent-decoded; false when one is not UTF-8 text.
bool segmentsOf(QByteArrayView path, QStringList& out)
{
    // The cut drops the 8 characters of "/api/v1/", so the path must be at least that long; owns
    // sees to it. Splitting comes before decoding, so an encoded slash stays inside its name:
    // scenes/A%2FB/recall gives "scenes", "A/B" and "recall", three segments and not four.
    for (const QByteArray& raw : path.sliced(8).toByteArray().split('/')) {
        const QByteArray decoded = QByteArray::fromPercentEncoding(raw);
        // An empty segment fails the whole path, so /api/v1/scenes/ with its closing slash is not
        // the scenes list. It also means that a true result leaves at least one segment in `out`,
        // which serve relies on when it reads s[0].
        if (decoded.isEmpty() || !decoded.isValidUtf8())
            return false;
        out.append(QString::fromUtf8(decoded));
    }
    return true;
}

// The body as an object of only these fields (none: an empty body is an empty object).
bool bodyOf(QByteArrayView contentType, QByteArrayView body, std::initializer_list<const char*> fields,
            QJsonObject& out, SceneRoutes::Answer& refusal)
{
    // With no body the content type is not looked at and `out` stays as the caller made it. Fields
    // a route needs are therefore checked by the route itself, after this returns true.
    if (body.isEmpty())
        return true;
    // A prefix test on the lowered text, so "Application/JSON; charset=utf-8" passes too.
    if (!QByteArray(contentType.data(), contentType.size()).toLower().startsWith("application/json")) {
        refusal = refuse(415, QStringLiteral("the body must be application/json"));
        return false;
    }
    // Text that does not parse gives a null document, which is no object either: broken JSON and a
    // bare array get the same 400.
    const QJsonDocument document = QJsonDocument::fromJson(body.toByteArray());
    if (!document.isObject()) {
        refusal = refuse(400, QStringLiteral("the body must be a JSON object"));
        return false;
    }
    out = document.object();
    // An unknown field is refused and not skipped: a misspelt "preveiw" would otherwise go
    // unnoticed, and the recall would be asked for in earnest.
    for (const QString& key : out.keys())
        if (std::none_of(fields.begin(), fields.end(), [&](const char* f) { return key == QLatin1String(f); })) {
            refusal = refuse(400, QStringLiteral("unknown field \"%1\"").arg(key));
            return false;
        }
    return true;
}

// Reads an optional list of sender names. A missing field and an empty list both leave `names`
// empty, so callers cannot tell them apart; an explicit null counts as given and is refused. Names
// are kept as they come, in order and with any duplicates. On a refusal `names` may already hold
// the entries before the bad one.
bool namesOf(const QJsonValue& value, std::vector<std::string>& names, SceneRoutes::Answer& refusal)
{
    if (value.isUndefined())
        return true;
    if (!value.isArray()) {
        refusal = refuse(400, QStringLiteral("\"senders\" is a list of sender names"));
        return false;
    }
    for (const QJsonValue& name : value.toArray()) {
        if (!name.isString()) {
            refusal = refuse(400, QStringLiteral("\"senders\" is a list of sender names"));
            return false;
        }
        names.push_back(name.toString().toStdString());
    }
    return true;
}

// "crossfadeMs", when given: a whole number of milliseconds up to RoutingRules::kMaxCrossfadeMs.
bool crossfadeOf(const QJsonValue& value, int& crossfadeMs, SceneRoutes::Answer& refusal)
{
    // Left out, the caller's own value stands; both callers start from 0.
    if (value.isUndefined())
        return true;
    // JSON numbers arrive as doubles, so 250.0 is taken and 250.5 is refused by the comparison
    // with its floor. The range is checked before the cast to int below, which would be undefined
    // for a value that does not fit.
    if (!value.isDouble() || value.toDouble() < 0 || value.toDouble() > RoutingRules::kMaxCrossfadeMs ||
        value.toDouble() != std::floor(value.toDouble())) {
        refusal = refuse(400, QStringLiteral("\"crossfadeMs\" is a whole number of milliseconds, 0 to %1")
                                  .arg(RoutingRules::kMaxCrossfadeMs));
        return false;
    }
    crossfadeMs = int(value.toDouble());
    return true;
}

// The answer to a recall, a preview and an undo alike: what changed, the notes and the revision,
// all taken from the one outcome.
QJsonObject outcomeDocument(const SceneBook::Outcome& outcome)
{
    QJsonArray changes;
    // The service counts channels from 0 and uses a negative channel for video, while clients
    // count from 1: -1 is shown as "video", 0 as 1 and 7 as 8.
    for (const RoutingService::Change& change : outcome.changes)
        changes.append(QJsonObject {{"senderName", QString::fromStdString(change.sender)},
                                    {"senderChannel", change.channel < 0 ? QJsonValue("video")
                                                                         : QJsonValue(change.channel + 1)}});
    QJsonArray notes;
    for (const std::string& note : outcome.notes)
        notes.append(QString::fromStdString(note));
    return QJsonObject {{"changes", changes}, {"notes", notes}, {"revision", qint64(outcome.result.revision)}};
}

}  // namespace

namespace {

// What the schedule keeps counts channels from 0, as the service (and the server's batch route).
std::vector<RoutingService::Crosspoint> forService(const std::vector<RemoteRequest::Crosspoint>& crosspoints)
{
    std::vector<RoutingService::Crosspoint> out;
    for (const RemoteRequest::Crosspoint& c : crosspoints) {
        RoutingService::Crosspoint crosspoint;
        crosspoint.sourceName = c.sourceName.toStdString();
        // Channel 3 of a request is channel 2 from here on, for source and sender alike;
        // scheduling a request's own numbers would address the neighbouring channel.
        crosspoint.sourceChannel = c.sourceChannel - 1;
        crosspoint.senderName = c.senderName.toStdString();
        crosspoint.senderChannel = c.senderChannel - 1;
        // The optional fields end here: a gain that was not given and one of 0 dB reach the
        // schedule alike, as do a missing "inverted" and false.
        crosspoint.gainDb = c.gainDb.value_or(0.0);
        crosspoint.inverted = c.inverted.value_or(false);
        crosspoint.add = c.add;
        out.push_back(std::move(crosspoint));
    }
    return out;
}

static_assert(size_t(RemoteRequest::kMaxBatch) <= SceneSchedule::kMaxBatch,
              "a batch the route takes is one the schedule keeps");

QJsonObject scheduleDocument(const SceneSchedule& schedule)
{
    QJsonArray list;
    for (const SceneSchedule::Entry& entry : schedule.list()) {
        QJsonArray senders;
        for (const std::string& sender : entry.senders)
            senders.append(QString::fromStdString(sender));
        // The time is cut to whole milliseconds and written in UTC with a closing Z, a form that
        // the "at" of a new entry accepts back.
        const qint64 ms = std::chrono::duration_cast<std::chrono::milliseconds>(entry.at.time_since_epoch()).count();
        QJsonObject item {{"id", qint64(entry.id)},
                          {"at", QDateTime::fromMSecsSinceEpoch(ms, Qt::UTC).toString(Qt::ISODateWithMs)},
                          {"user", QString::fromStdString(entry.caller.user)},
                          {"state", QLatin1String(SceneSchedule::stateName(entry.state))},
                          {"outcome", QString::fromStdString(entry.outcome)}};
        // The two kinds of entry show different fields. A batch gives the number of its removes
        // and adds, not the crosspoints themselves, and its revision once that is not 0; a recall
        // gives its scene, senders and crossfade.
        if (entry.batch) {
            item.insert("batch", QJsonObject {{"removes", qint64(entry.removes.size())},
                                              {"adds", qint64(entry.adds.size())}});
            if (entry.revision != 0)
                item.insert("revision", qint64(entry.revision));
        } else {
            item.insert("scene", QString::fromStdString(entry.scene));
            item.insert("senders", senders);
            item.insert("crossfadeMs", entry.crossfadeMs);
        }
        list.append(item);
    }
    return QJsonObject {{"recalls", list}};
}

// Answers for /api/v1/schedule, one segment, and /api/v1/schedule/{id}, two. `s` still begins with
// "schedule", so the id is s[1]. A POST is checked in full before the schedule is called, so a
// refused request leaves it untouched.
SceneRoutes::Answer serveSchedule(SceneSchedule& schedule, QByteArrayView method, const QStringList& s,
                                  QByteArrayView contentType, QByteArrayView body)
{
    if (s.size() == 1 && method == "GET") {
        SceneRoutes::Answer answer;
        answer.body = scheduleDocument(schedule);
        return answer;
    }
    if (s.size() == 1 && method == "POST") {
        QJsonObject fields;
        SceneRoutes::Answer refusal;
        if (!bodyOf(contentType, body, {"scene", "senders", "at", "afterMs", "crossfadeMs", "batch"}, fields, refusal))
            return refusal;
        // Equal means both or neither, so this one comparison refuses the two together and the two
        // missing. An empty body, which bodyOf lets through, ends here as well.
        if (fields.contains("scene") == fields.contains("batch"))
            return refuse(400, QStringLiteral("a scheduled entry has a \"scene\" or a \"batch\": one of them"));
        int crossfadeMs = 0;
        std::vector<std::string> senders;
        std::vector<RemoteRequest::Crosspoint> removes;
        std::vector<RemoteRequest::Crosspoint> adds;
        if (fields.contains("batch")) {
            // Refused rather than ignored, so that a client does not believe its batch will be
            // crossfaded or held to some senders.
            if (fields.contains("senders") || fields.contains("crossfadeMs"))
                return refuse(400, QStringLiteral("\"senders\" and \"crossfadeMs\" are a scene's, not a batch's"));
            if (!fields.value("batch").isObject())
                return refuse(400, QStringLiteral("\"batch\" is an object as POST /api/v1/connections/batch takes"));
            // The parser's refusal keeps its own status; the "batch: " in front tells the client
            // that the fault lies inside the nested object.
            const RemoteRequest::Refusal bad = RemoteRequest::batchOf(fields.value("batch").toObject(), removes, adds);
            if (bad)
                return refuse(bad.status, "batch: " + bad.message);
        } else {
            if (!crossfadeOf(fields.value("crossfadeMs"), crossfadeMs, refusal))
                return refusal;
            // The test above asked whether "scene" is there, not what it holds: a null or a number
            // gets as far as this line.
            if (!fields.value("scene").isString())
                return refuse(400, QStringLiteral("a recall names its \"scene\""));
            if (!namesOf(fields.value("senders"), senders, refusal))
                return refusal;
        }
        SceneSchedule::Clock::time_point at;
        // Exactly one of the two again, by the same comparison as for scene and batch.
        if (fields.contains("at") == fields.contains("afterMs"))
            return refuse(400, QStringLiteral("a recall has an \"at\" time or an \"afterMs\" delay"));
        if (fields.contains("at")) {
            // An absolute time says its offset from UTC: a bare local time means another moment
            // on another machine.
            const QString text = fields.value("at").toString();
            const QDateTime when = QDateTime::fromString(text, Qt::ISODateWithMs);
            // Qt reads a time without an offset as valid local time, so validity alone is not
            // enough and the text is looked at too. 2027-01-04T20:00:00+01:00 passes and means
            // 19:00 UTC; the same text without +01:00 is refused. A value that is no string reads
            // as empty text, which is not a valid time.
            if (!when.isValid() || !(text.endsWith('Z') || text.contains(QRegularExpression("[+-]\\d\\d:?\\d\\d$"))))
                return refuse(400, QStringLiteral("\"at\" is an ISO 8601 time with its offset, such as "
                                                  "2027-01-04T20:00:00Z"));
            at = SceneSchedule::Clock::time_point(std::chrono::milliseconds(when.toMSecsSinceEpoch()));
        } else {
            const QJsonValue delay = fields.value("afterMs");
            // At least 1 ms and at most 366 days, which is 31,622,400,000 ms. That is beyond a
            // 32-bit int, hence the 366.0 that makes the product a double and the qint64 in the
            // conversion below.
            if (!delay.isDouble() || delay.toDouble() < 1 || delay.toDouble() > 366.0 * 24 * 3600 * 1000 ||
                delay.toDouble() != std::floor(delay.toDouble()))
                return refuse(400, QStringLiteral("\"afterMs\" is a whole number of milliseconds to come"));
            // The delay runs from the moment this request is handled and is turned into a fixed
            // time here, so both forms reach the schedule as the same kind of value.
            at = SceneSchedule::Clock::now() + std::chrono::milliseconds(qint64(delay.toDouble()));
        }
        uint64_t id = 0;
        const RoutingResult result =
            fields.contains("batch")
                ? schedule.addBatch(forService(removes), forService(adds), at, &id)
                : schedule.add(fields.value("scene").toString().toStdString(), senders, at, &id, crossfadeMs);
        if (!result.applied())
            return refused(result);
        SceneRoutes::Answer answer;
        // The id in this answer is what DELETE /api/v1/schedule/{id} takes to cancel the entry.
        answer.status = 201;
        answer.body = QJsonObject {{"id", qint64(id)}};
        return answer;
    }
    if (s.size() == 2 && method == "DELETE") {
        bool ok = false;
        const qulonglong id = s[1].toULongLong(&ok);
        // Text that is no number cannot name an entry, so it is answered as an unknown one, with
        // 404 and not 400.
        if (!ok)
            return refuse(404, QStringLiteral("there is no such scheduled recall"));
        const RoutingResult result = schedule.cancel(id);
        if (!result.applied())
            return refused(result);
        SceneRoutes::Answer answer;
        answer.body = QJsonObject {{"cancelled", qint64(id)}};
        return answer;
    }
    // Reached when no pair of path and method above matched. A path that exists gets 405 with the
    // methods it takes; a deeper one does not exist and gets 404.
    return s.size() == 1 ? refuse(405, QStringLiteral("method not allowed"), "GET, POST")
                         : s.size() == 2 ? refuse(405, QStringLiteral("method not allowed"), "DELETE")
                                         : refuse(404, QStringLiteral("no such resource"));
}

}  // namespace

// Tells whether a path belongs to these routes, by its text alone and still percent-encoded. The
// slash is part of the prefix tests so that /api/v1/scenesX is not claimed. A true answer does not
// promise a resource: serve may still answer 404.
bool SceneRoutes::owns(QByteArrayView path)
{
    if (path == kSchedule || path.startsWith(QByteArray(kSchedule.data(), kSchedule.size()) + '/'))
        return true;
    if (path == kScenes || path.startsWith(QByteArray(kScenes.data(), kScenes.size()) + '/'))
        return true;
    // The prefix and the suffix can share a slash: /api/v1/senders/recall-safe passes both tests
    // with 27 characters where they add up to 28. Asking for more than the sum leaves at least one
    // character for the sender's name.
    return path.startsWith(kSenders) && path.endsWith(kSafe) && path.size() > kSenders.size() + kSafe.size();
}

// The list is built at the first call and lives as long as the program, so the reference stays
// good. serve does not read it: a route or method changed there must be changed here by hand. The
// {name} of a schedule entry is its id.
const std::vector<RemoteRequest::Route>& SceneRoutes::routes()
{
    static const std::vector<RemoteRequest::Route> all {
        {"GET", "/api/v1/scenes"},
        {"POST", "/api/v1/scenes/undo"},
        {"PUT", "/api/v1/scenes/{name}"},
        {"DELETE", "/api/v1/scenes/{name}"},
        {"POST", "/api/v1/scenes/{name}/rename"},
        {"POST", "/api/v1/scenes/{name}/recall"},
        {"PUT", "/api/v1/senders/{name}/recall-safe"},
        {"DELETE", "/api/v1/senders/{name}/recall-safe"},
        {"GET", "/api/v1/schedule"},
        {"POST", "/api/v1/schedule"},
        {"DELETE", "/api/v1/schedule/{name}"},
    };
    return all;
}

// Answers one request whose path owns has accepted; that matters, because a first segment other
// than "schedule" or "senders" is taken to be "scenes" without a further look. Paths and bodies
// are checked first, then the scene book or the schedule is called, and its refusal becomes the
// status.
SceneRoutes::Answer SceneRoutes::serve(SceneBook& scenes, SceneSchedule& schedule, QByteArrayView method,
                                       QByteArrayView path, QByteArrayView contentType, QByteArrayView body)
{
    if (body.size() > RemoteRequest::kMaxBodyBytes)
        return refuse(413, QStringLiteral("the body is over %1 bytes").arg(RemoteRequest::kMaxBodyBytes));
    QStringList s;
    if (!segmentsOf(path, s))
        return refuse(404, QStringLiteral("no such resource"));
    if (s[0] == QLatin1String("schedule"))
        return serveSchedule(schedule, method, s, contentType, body);
    Answer refusal;
    QJsonObject fields;
    // The answer to a change that has no more to tell than the revision it gave.
    const auto ok = [](const RoutingResult& result) {
        Answer answer;
        answer.body = QJsonObject {{"revision", qint64(result.revision)}};
        return answer;
    };

    if (s[0] == QLatin1String("senders")) {  // senders/{name}/recall-safe
        // Three segments make s[1] the sender. s[2] needs no test, since owns asked for the ending
        // /recall-safe; senders/a/b/recall-safe passes owns too, and is turned away here.
        if (s.size() != 3)
            return refuse(404, QStringLiteral("no such resource"));
        if (method != "PUT" && method != "DELETE")
            return refuse(405, QStringLiteral("method not allowed"), "PUT, DELETE");
        if (!body.isEmpty())
            return refuse(400, QStringLiteral("this request takes no body"));
        // The method is the value: PUT sets the mark and DELETE clears it, which is why a body has
        // nothing to say.
        const RoutingResult result = scenes.setRecallSafe(s[1].toStdString(), method == "PUT");
        return result.applied() ? ok(result) : refused(result);
    }
    if (s.size() == 1) {
        if (method != "GET")
            return refuse(405, QStringLiteral("method not allowed"), "GET");
        QJsonArray list;
        for (const SceneBook::Entry& entry : scenes.list()) {
            QJsonArray senders;
            for (const std::string& sender : entry.senders)
                senders.append(QString::fromStdString(sender));
            list.append(QJsonObject {{"name", QString::fromStdString(entry.name)}, {"senders", senders}});
        }
        QJsonArray safe;
        for (const std::string& sender : scenes.recallSafe())
            safe.append(QString::fromStdString(sender));
        Answer answer;
        answer.body = QJsonObject {{"scenes", list}, {"recallSafe", safe}};
        return answer;
    }
    // This has to come before s[1] is taken as a scene's name. It holds for POST alone: a PUT or
    // DELETE of scenes/undo goes on below, where "undo" is a name like another.
    if (s.size() == 2 && s[1] == QLatin1String("undo") && method == "POST") {
        const SceneBook::Outcome outcome = scenes.undo();
        if (!outcome.result.applied())
            return refused(outcome.result);
        Answer answer;
        answer.body = outcomeDocument(outcome);
        return answer;
    }
    const std::string name = s[1].toStdString();
    if (s.size() == 2) {
        if (method == "PUT") {
            if (!bodyOf(contentType, body, {"senders", "replace"}, fields, refusal))
                return refusal;
            std::vector<std::string> senders;
            if (!namesOf(fields.value("senders"), senders, refusal))
                return refusal;
            // toBool(false) turns whatever is not a boolean into false, so "replace": "yes" would
            // quietly become a save without replacing. The type is checked first for that reason;
            // an absent field does mean false.
            if (!fields.value("replace").isUndefined() && !fields.value("replace").isBool())
                return refuse(400, QStringLiteral("\"replace\" is true or false"));
            const RoutingResult result = scenes.save(name, senders, fields.value("replace").toBool(false));
            return result.applied() ? ok(result) : refused(result);
        }
        if (method == "DELETE") {
            const RoutingResult result = scenes.remove(name);
            return result.applied() ? ok(result) : refused(result);
        }
        return refuse(405, QStringLiteral("method not allowed"), "PUT, DELETE");
    }
    // One and two segments have been answered above, so s[2] is there whenever it is read. The
    // path is judged before the method: an unknown action is 404 even for a GET, and a known one
    // with the wrong method is 405.
    if (s.size() != 3 || (s[2] != QLatin1String("rename") && s[2] != QLatin1String("recall")))
        return refuse(404, QStringLiteral("no such resource"));
    if (method != "POST")
        return refuse(405, QStringLiteral("method not allowed"), "POST");
    if (s[2] == QLatin1String("rename")) {
        if (!bodyOf(contentType, body, {"name"}, fields, refusal))
            return refusal;
        // Also catches the empty body, which bodyOf accepts as an object without fields.
        if (!fields.value("name").isString())
            return refuse(400, QStringLiteral("a rename needs the new \"name\""));
        const RoutingResult result = scenes.rename(name, fields.value("name").toString().toStdString());
        return result.applied() ? ok(result) : refused(result);
    }
    if (!bodyOf(contentType, body, {"senders", "preview", "crossfadeMs"}, fields, refusal))
        return refusal;
    std::vector<std::string> only;
    if (!namesOf(fields.value("senders"), only, refusal))
        return refusal;
    // As with "replace", but more is at stake: "preview": "true" is a string, would read as false,
    // and would ask for the recall itself instead of a look at it.
    if (!fields.value("preview").isUndefined() && !fields.value("preview").isBool())
        return refuse(400, QStringLiteral("\"preview\" is true or false"));
    int crossfadeMs = 0;
    if (!crossfadeOf(fields.value("crossfadeMs"), crossfadeMs, refusal))
        return refusal;
    // A preview takes the same call and gets the same document as a recall, so a client can
    // compare the two field by field.
    const SceneBook::Outcome outcome =
        scenes.recall(name, only, fields.value("preview").toBool(false), crossfadeMs);
    if (!outcome.result.applied())
        return refused(outcome.result);
    Answer answer;
    answer.body = outcomeDocument(outcome);
    return answer;
}
