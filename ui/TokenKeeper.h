// The remote-access tokens as the window's administrator sees them: listed by name and role,
// made, revoked. Declared here so that the window's page reaches the store without ui/ knowing
// remote/; the application gives the implementation.
#pragma once

#include <QByteArray>
#include <QString>

#include <vector>

// GUI thread. Errors are a sentence in *error, as the page shows it.
class TokenKeeper {
public:
    struct Listed {
        QString name;
        QString role;  // "view", "operate" or "admin"
    };

    virtual ~TokenKeeper() = default;

    // Every token's name and role, as the file holds them now; never a token or its hash.
    virtual std::vector<Listed> list(QString* error) = 0;
    // A new token's text, for the caller to show once; empty with *error set.
    virtual QByteArray make(const QString& name, const QString& role, QString* error) = 0;
    virtual bool revoke(const QString& name, QString* error) = 0;
};
