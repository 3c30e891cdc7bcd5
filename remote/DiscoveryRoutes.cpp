// The remote interface's route for NDI discovery's settings.
#include "DiscoveryRoutes.h"

#include "RemoteDocuments.h"
#include "ui/DiscoveryPage.h"
#include "ui/DiscoverySettings.h"

#include <QJsonDocument>

namespace {

// Compared whole by owns, so a path with a trailing slash is not this route's. The table in
// routes() spells the same path out again; the two must change together.
constexpr QByteArrayView kPath = "/api/v1/settings/discovery";

DiscoveryRoutes::Answer refuse(int status, const QString& message)
{
    DiscoveryRoutes::Answer answer;
    answer.status = status;
    answer.body = RemoteDocuments::error(message);
    return answer;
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

// The first check that fails decides the answer: method, then role, then whether there are
// settings, then the body. A PUT without the administrator's role thus gets 403 even where there
// are no settings, and nothing is parsed for it.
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
        answer.body = DiscoveryPage::document(*settings);
        return answer;
    }
    // Compared as a lowercase prefix, so "Application/JSON; charset=utf-8" passes too.
    if (!QByteArray(contentType.data(), contentType.size()).toLower().startsWith("application/json"))
        return refuse(415, QStringLiteral("the body must be application/json"));
    // Text that does not parse gives a null document, which is no object either: broken JSON and a
    // JSON array both end in 400.
    const QJsonDocument parsed = QJsonDocument::fromJson(body.toByteArray());
    if (!parsed.isObject())
        return refuse(400, QStringLiteral("the body must be a JSON object"));
    DiscoverySettings::Lists lists;
    // An empty string means the lists were read; otherwise it is the message for the 422, and
    // nothing has been saved.
    if (const QString problem = DiscoveryPage::listsFrom(parsed.object(), lists); !problem.isEmpty())
        return refuse(422, problem);
    const DiscoverySettings::Result result = settings->save(lists);
    // Values that save finds invalid are the client's error, 422; any other outcome but Saved is
    // answered as the server's, 500.
    if (result.outcome != DiscoverySettings::Result::Outcome::Saved)
        return refuse(result.outcome == DiscoverySettings::Result::Outcome::Invalid ? 422 : 500,
                      QString::fromStdString(result.reason));
    Answer answer;
    // Built after the save, from the same settings object as a GET's answer; "saved" is the one
    // member added to it.
    answer.body = DiscoveryPage::document(*settings);
    answer.body.insert("saved", true);
    return answer;
}
