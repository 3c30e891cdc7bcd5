// The window's token keeper on the remote interface's token store (remote/TokenStore).
#pragma once

#include "ui/TokenKeeper.h"

#include <QString>

// GUI thread. Opens the store afresh for each call: the command line and the API change the
// same file, and the server, watching it, closes what a revocation leaves without a token.
class StoreTokenKeeper final : public TokenKeeper {
public:
    StoreTokenKeeper(QString path, QString legacyPath);

    std::vector<Listed> list(QString* error) override;
    QByteArray make(const QString& name, const QString& role, QString* error) override;
    bool revoke(const QString& name, QString* error) override;

private:
    QString path_;
    QString legacyPath_;
};
