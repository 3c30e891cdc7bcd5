// The window's token keeper on the token store.
#include "StoreTokenKeeper.h"

#ifdef VELTRANE_WITH_REMOTE

#include "remote/TokenStore.h"

#include <utility>

// Lists, makes and revokes tokens through a TokenStore opened anew on the two kept paths in each
// call, so nothing read from it carries over to the next.
StoreTokenKeeper::StoreTokenKeeper(QString path, QString legacyPath)
    : path_(std::move(path)), legacyPath_(std::move(legacyPath))
{
}

std::vector<TokenKeeper::Listed> StoreTokenKeeper::list(QString* error)
{
    TokenStore store(path_, legacyPath_);
    std::vector<Listed> listed;
    if (!store.open(error))
        return listed;
    for (const TokenStore::Entry& entry : store.entries())
        listed.push_back({entry.name, QLatin1String(Caller::roleName(entry.role))});
    // An empty list also comes from a failed open, so the list alone does not tell the two apart.
    return listed;
}

QByteArray StoreTokenKeeper::make(const QString& name, const QString& role, QString* error)
{
    // Checked before the store is opened; error must not be null, since a refused role writes
    // through it.
    const std::optional<Caller::Role> chosen = TokenStore::roleOf(role);
    if (!chosen) {
        *error = QStringLiteral("a token's role is view, operate or admin");
        return {};
    }
    TokenStore store(path_, legacyPath_);
    if (!store.open(error))
        return {};
    return store.make(name, *chosen, error);
}

bool StoreTokenKeeper::revoke(const QString& name, QString* error)
{
    TokenStore store(path_, legacyPath_);
    return store.open(error) && store.revoke(name, error);
}

#endif
