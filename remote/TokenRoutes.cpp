// The remote interface's routes for its access tokens.
#include "TokenRoutes.h"

#include "RemoteDocuments.h"
#include "TokenStore.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QUrl>

namespace {

// Answers the requests that list, make and revoke access tokens, turning them into calls on a
// TokenStore and its results into status codes and JSON. A path must have passed owns before it
// goes to serve, which cuts the token's name out of it. There the method is checked before the
// caller's role, and the role before the body is read or the store is touched. The table that
// routes returns names the same paths and methods that serve accepts, so the two change together.
constexpr QByteArrayView kPrefix = "/api/v1/tokens";

TokenRoutes::Answer refuse(int status, const QString& message)
{
    TokenRoutes::Answer answer;
    answer.status = status;
    answer.body = RemoteDocuments::error(message);
    return answer;
}

}  // namespace

bool TokenRoutes::owns(QByteArrayView path)
{
    // The character after the prefix must be a slash: "/api/v1/tokens/desk" is taken,
    // "/api/v1/tokensX" is not.
    return path == kPrefix || (path.startsWith(kPrefix) && path.size() > kPrefix.size() && path[kPrefix.size()] == '/');
}

const std::vector<RemoteRequest::Route>& TokenRoutes::routes()
{
    static const std::vector<RemoteRequest::Route> all {
        {"GET", "/api/v1/tokens"},
        {"POST", "/api/v1/tokens"},
        {"DELETE", "/api/v1/tokens/{name}"},
    };
    return all;
}

TokenRoutes::Answer TokenRoutes::serve(TokenStore& store, const Caller& caller, QByteArrayView method,
                                       QByteArrayView path, QByteArrayView contentType, QByteArrayView body)
{
    const bool collection = path == kPrefix;
    if (collection && method != "GET" && method != "POST") {
        Answer answer = refuse(405, QStringLiteral("method not allowed"));
        answer.allow = "GET, POST";
        return answer;
    }
    if (!collection && method != "DELETE") {
        Answer answer = refuse(405, QStringLiteral("method not allowed"));
        answer.allow = "DELETE";
        return answer;
    }
    if (!caller.mayAtLeast(Caller::Role::Admin))
        return refuse(403, QStringLiteral("only an administrator's token may see or change the tokens"));

    if (method == "GET") {
        // Names and roles only: a token's text is never kept, and its hash is no one's business.
        QJsonArray tokens;
        for (const TokenStore::Entry& entry : store.entries())
            tokens.append(QJsonObject {{"name", entry.name}, {"role", QLatin1String(Caller::roleName(entry.role))}});
        Answer answer;
        answer.body = QJsonObject {{"tokens", tokens}};
        return answer;
    }
    if (method == "POST") {
        // Compared in lower case and by its start alone, so "Application/JSON; charset=utf-8" is
        // taken too.
        if (!QByteArray(contentType.data(), contentType.size()).toLower().startsWith("application/json"))
            return refuse(415, QStringLiteral("the body must be application/json"));
        QJsonParseError error {};
        const QJsonDocument document = QJsonDocument::fromJson(body.toByteArray(), &error);
        if (!document.isObject())
            return refuse(400, QStringLiteral("the body must be a JSON object"));
        const QJsonObject object = document.object();
        if (!object.value("name").isString() || !object.value("role").isString())
            return refuse(422, QStringLiteral("a token needs a \"name\" and a \"role\" (view, operate or admin)"));
        const std::optional<Caller::Role> role = TokenStore::roleOf(object.value("role").toString());
        if (!role)
            return refuse(422, QStringLiteral("a token's role is view, operate or admin"));
        const QString name = object.value("name").toString();
        if (const QString problem = TokenStore::nameProblem(name); !problem.isEmpty())
            return refuse(422, problem);
        QString why;
        const QByteArray token = store.make(name, *role, &why);
        // The status hangs on the wording of TokenStore::make: "already" stands in its reason for
        // a name in use, and rewording that text would turn the 409 into a 500.
        if (token.isEmpty())
            return refuse(why.contains(QLatin1String("already")) ? 409 : 500, why);
        Answer answer;
        answer.status = 201;
        answer.body = QJsonObject {{"name", name}, {"role", object.value("role")}, {"token", QString::fromLatin1(token)}};
        return answer;
    }
    // owns has seen the slash after the prefix, so the slice is in range even for
    // "/api/v1/tokens/", which gives an empty name and so a 404. Escapes are decoded before the
    // name is checked: "a%40b" means the token "a@b".
    const QString name = QUrl::fromPercentEncoding(path.sliced(kPrefix.size() + 1).toByteArray());
    if (!TokenStore::nameProblem(name).isEmpty())
        return refuse(404, QStringLiteral("there is no such token"));
    QString why;
    // As with make, the 404 rests on how the reason from TokenStore::revoke begins.
    if (!store.revoke(name, &why))
        return refuse(why.startsWith(QLatin1String("there is no token")) ? 404 : 500, why);
    Answer answer;
    answer.body = QJsonObject {{"revoked", name}};
    // Set in this answer alone, which lets the server tell a revocation from any other 200.
    answer.revoked = true;
    return answer;
}
