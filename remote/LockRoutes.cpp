// The remote interface's routes for the senders' locks.
#include "LockRoutes.h"

#include <QJsonDocument>
#include <QJsonObject>

namespace {

constexpr QByteArrayView kPrefix = "/api/v1/senders/";
constexpr QByteArrayView kSuffix = "/lock";

RemoteRequest::Refusal refuse(int status, const QString& message, QByteArray allow = {})
{
    return RemoteRequest::Refusal {status, message, std::move(allow)};
}

}  // namespace

bool LockRoutes::owns(QByteArrayView path)
{
    if (!path.startsWith(kPrefix) || !path.endsWith(kSuffix))
        return false;
    const QByteArrayView name = path.sliced(kPrefix.size(), path.size() - kPrefix.size() - kSuffix.size());
    // The name is still percent-encoded here: a plain slash means a deeper path and is not owned,
    // while "cam%2F1" passes and parse decodes it to "cam/1".
    return !name.isEmpty() && !name.contains('/');
}

const std::vector<RemoteRequest::Route>& LockRoutes::routes()
{
    static const std::vector<RemoteRequest::Route> all {
        {"PUT", "/api/v1/senders/{name}/lock"},
        {"DELETE", "/api/v1/senders/{name}/lock"},
    };
    return all;
}

// Call it only for a path that owns accepted: the prefix and suffix are cut off by length, without
// being looked at again. The caller must look at refusal first, since sender is already filled in
// when a later check refuses.
LockRoutes::Request LockRoutes::parse(QByteArrayView method, QByteArrayView path, QByteArrayView contentType,
                                      QByteArrayView body)
{
    Request r;
    const QByteArray raw = path.sliced(kPrefix.size(), path.size() - kPrefix.size() - kSuffix.size()).toByteArray();
    // Decoded only after the cut, so an encoded slash becomes part of the name and cannot shift
    // where the name ends.
    const QByteArray decoded = QByteArray::fromPercentEncoding(raw);
    // A name such as "%FF" decodes to a byte that is not UTF-8; it is refused here rather than
    // turned into replacement characters that name some other sender.
    if (decoded.isEmpty() || !decoded.isValidUtf8()) {
        r.refusal = refuse(404, QStringLiteral("no such resource"));
        return r;
    }
    r.sender = QString::fromUtf8(decoded);
    // Done before the content type is checked, as a request without a body need not have one. kind
    // stays empty, which asks for the lock's removal.
    if (method == "DELETE") {
        if (!body.isEmpty())
            r.refusal = refuse(400, QStringLiteral("DELETE takes no body"));
        return r;
    }
    if (method != "PUT") {
        r.refusal = refuse(405, QStringLiteral("method not allowed"), "PUT, DELETE");
        return r;
    }
    // Checked before the parse, so an oversized body costs no JSON work; one of exactly the limit
    // is accepted.
    if (body.size() > RemoteRequest::kMaxBodyBytes) {
        r.refusal = refuse(413, QStringLiteral("the body is over %1 bytes").arg(RemoteRequest::kMaxBodyBytes));
        return r;
    }
    if (!QByteArray(contentType.data(), contentType.size()).toLower().startsWith("application/json")) {
        r.refusal = refuse(415, QStringLiteral("the body must be application/json"));
        return r;
    }
    const QJsonDocument document = QJsonDocument::fromJson(body.toByteArray());
    if (!document.isObject()) {
        r.refusal = refuse(400, QStringLiteral("the body must be a JSON object"));
        return r;
    }
    const QJsonObject object = document.object();
    const QString kind = object.value("kind").toString();
    // kind must be the sole member: {"kind": "locked", "x": 1} gets 422. A missing kind, or one
    // that is not a string, reads as empty text and fails here too.
    if (object.size() != 1 || (kind != QLatin1String("locked") && kind != QLatin1String("protected"))) {
        r.refusal = refuse(422, QStringLiteral("the body is {\"kind\": \"locked\"} or {\"kind\": \"protected\"}"));
        return r;
    }
    r.kind = kind == QLatin1String("locked") ? SenderLock::Kind::Locked : SenderLock::Kind::Protected;
    return r;
}
