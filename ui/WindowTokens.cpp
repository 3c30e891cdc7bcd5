// The window's token management, over the application's token keeper.
#include "WindowTokens.h"

#include "TokenKeeper.h"

#include <QJsonArray>

#include <algorithm>

namespace {

// Shared by the three slots, so a failure has the same shape whichever call it answers.
QJsonObject refusal(const QString& reason)
{
    return {{QStringLiteral("ok"), false}, {QStringLiteral("reason"), reason}};
}

}  // namespace

WindowTokens::WindowTokens(TokenKeeper& keeper, QObject* parent) : QObject(parent), keeper_(keeper) {}

QJsonObject WindowTokens::tokens()
{
    QString error;
    std::vector<TokenKeeper::Listed> listed = keeper_.list(&error);
    // Failure is told by the error text, not by an empty list: with no tokens and no error the
    // page gets "ok":true and an empty "tokens" array.
    if (!error.isEmpty())
        return refusal(error);
    // QString's < compares UTF-16 code units, so case counts: "Zoe" comes before "adam".
    std::sort(listed.begin(), listed.end(),
              [](const TokenKeeper::Listed& a, const TokenKeeper::Listed& b) { return a.name < b.name; });
    QJsonArray rows;
    for (const TokenKeeper::Listed& token : listed)
        rows.append(QJsonObject{{QStringLiteral("name"), token.name}, {QStringLiteral("role"), token.role}});
    return {{QStringLiteral("ok"), true}, {QStringLiteral("tokens"), rows}};
}

QJsonObject WindowTokens::makeToken(const QString& name, const QString& role)
{
    QString error;
    const QByteArray token = keeper_.make(name, role, &error);
    // An empty token means failure even if the keeper gave no sentence; the fallback keeps the
    // reason from being empty.
    if (token.isEmpty())
        return refusal(error.isEmpty() ? QStringLiteral("the token was not made") : error);
    return {{QStringLiteral("ok"), true},
            {QStringLiteral("name"), name},
            {QStringLiteral("role"), role},
            {QStringLiteral("token"), QString::fromLatin1(token)}};
}

QJsonObject WindowTokens::revokeToken(const QString& name)
{
    QString error;
    // Here the returned bool decides, and error only supplies the reason.
    if (!keeper_.revoke(name, &error))
        return refusal(error);
    return {{QStringLiteral("ok"), true}};
}
