// The remote interface's route for NDI discovery's settings.
#include "DiscoveryRoutes.h"

#include "RemoteDocuments.h"
#include "ui/DiscoverySettings.h"

#include <QJsonArray>
#include <QJsonDocument>

#include <string>

namespace {

constexpr QByteArrayView kPath = "/api/v1/settings/discovery";
constexpr const char* kRestart = "in force after a restart";
// The body's fields and the lists they fill.
constexpr const char* kFields[] = {"groups", "extraIps", "discoveryServers"};

DiscoveryRoutes::Answer refuse(int status, const QString& message)
{
    DiscoveryRoutes::Answer answer;
    answer.status = status;
    answer.body = RemoteDocuments::error(message);
    return answer;
}

std::vector<std::string>& listOf(DiscoverySettings::Lists& lists, int index)
{
    return index == 0 ? lists.groups : index == 1 ? lists.extraIps : lists.discoveryServers;
}

QJsonObject toJson(DiscoverySettings::Lists lists)
{
    QJsonObject object;
    for (int i = 0; i < 3; ++i) {
        QJsonArray items;
        for (const std::string& item : listOf(lists, i))
            items.append(QString::fromStdString(item));
        object.insert(QLatin1String(kFields[i]), items);
    }
    return object;
}

}  // namespace

bool DiscoveryRoutes::owns(QByteArrayView path)
{
    return path == kPath;
}

const std::vector<RemoteRequest::Route>& DiscoveryRoutes::routes()
{
    static const std::vector<RemoteRequest::Route> all {
        {"GET", "/api/v1/settings/discovery"},
        {"PUT", "/api/v1/settings/discovery"},
    };
    return all;
}

QJsonObject DiscoveryRoutes::document(const DiscoverySettings& settings)
{
    QJsonObject document {{"inForce", toJson(settings.inForce())}, {"note", QLatin1String(kRestart)}};
    DiscoverySettings::Lists saved;
    const DiscoverySettings::Result read = settings.forNextStart(saved);
    if (read.outcome == DiscoverySettings::Result::Outcome::Saved)
        document.insert("nextStart", toJson(saved));
    else
        document.insert("nextStartError", QString::fromStdString(read.reason));
    return document;
}

DiscoveryRoutes::Answer DiscoveryRoutes::serve(DiscoverySettings* settings, const Caller& caller,
                                               QByteArrayView method, QByteArrayView contentType, QByteArrayView body)
{
    if (method != "GET" && method != "PUT") {
        Answer answer = refuse(405, QStringLiteral("method not allowed"));
        answer.allow = "GET, PUT";
        return answer;
    }
    if (method == "PUT" && !caller.mayAtLeast(Caller::Role::Admin))
        return refuse(403, QStringLiteral("only an administrator's token may change the discovery settings"));
    if (!settings)
        return refuse(404, QStringLiteral("this server has no discovery settings"));
    if (method == "GET") {
        Answer answer;
        answer.body = document(*settings);
        return answer;
    }
    if (!QByteArray(contentType.data(), contentType.size()).toLower().startsWith("application/json"))
        return refuse(415, QStringLiteral("the body must be application/json"));
    const QJsonDocument parsed = QJsonDocument::fromJson(body.toByteArray());
    if (!parsed.isObject())
        return refuse(400, QStringLiteral("the body must be a JSON object"));
    const QJsonObject object = parsed.object();
    // All three, and nothing else: a field left out is not taken for "none", nor a misspelt one
    // for a setting.
    for (auto field = object.begin(); field != object.end(); ++field) {
        bool known = false;
        for (const char* name : kFields)
            known = known || field.key() == QLatin1String(name);
        if (!known)
            return refuse(422, QStringLiteral("unknown field \"%1\" (known: groups, extraIps, discoveryServers)")
                                   .arg(field.key()));
    }
    DiscoverySettings::Lists lists;
    for (int i = 0; i < 3; ++i) {
        const QJsonValue value = object.value(QLatin1String(kFields[i]));
        if (!value.isArray())
            return refuse(422, QStringLiteral("\"%1\" must be an array of texts (empty for none)")
                                   .arg(QLatin1String(kFields[i])));
        for (const QJsonValue& item : value.toArray()) {
            if (!item.isString())
                return refuse(422, QStringLiteral("\"%1\" must be an array of texts (empty for none)")
                                       .arg(QLatin1String(kFields[i])));
            listOf(lists, i).push_back(item.toString().toStdString());
        }
    }
    const DiscoverySettings::Result result = settings->save(lists);
    if (result.outcome != DiscoverySettings::Result::Outcome::Saved)
        return refuse(result.outcome == DiscoverySettings::Result::Outcome::Invalid ? 422 : 500,
                      QString::fromStdString(result.reason));
    Answer answer;
    answer.body = document(*settings);
    answer.body.insert("saved", true);
    return answer;
}
