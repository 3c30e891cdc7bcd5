// A token of the remote interface made in the store its settings name, as the command line
// makes one: for the tests that talk to a real server.
#pragma once

#include "RemoteSettings.h"
#include "TokenStore.h"

#include <QByteArray>
#include <QString>

inline QByteArray makeRemoteToken(const RemoteSettings& settings, const QString& name = QStringLiteral("admin"),
                                  Caller::Role role = Caller::Role::Admin)
{
    TokenStore store(settings.tokenStorePath.isEmpty() ? settings.tokenPath + QLatin1Char('s')
                                                       : settings.tokenStorePath);
    QString error;
    if (!store.open(&error))
        return {};
    return store.make(name, role, &error);
}
