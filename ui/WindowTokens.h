// The window's token management: the calls its page makes to list, make and revoke the remote
// interface's tokens. Published on the window's own web channel only, never on a browser page's
// (RemotePageChannel publishes RoutingPage alone), so no token reaches a browser.
#pragma once

#include <QJsonObject>
#include <QObject>
#include <QString>

class TokenKeeper;

// GUI thread (the web channel calls the slots there). Each call answers {"ok":true,...} or
// {"ok":false,"reason":text}.
class WindowTokens : public QObject {
    Q_OBJECT
public:
    static constexpr const char* kChannelName = "windowTokens";

    explicit WindowTokens(TokenKeeper& keeper, QObject* parent = nullptr);

public slots:
    // {"ok":true,"tokens":[{"name","role"}]}, by name.
    QJsonObject tokens();
    // {"ok":true,"name","role","token"}: the token's text in this answer alone; it is kept as a
    // hash only, so the page shows it once and cannot ask for it again.
    QJsonObject makeToken(const QString& name, const QString& role);
    // Its open event streams and pages are closed by the server, which rereads the store.
    QJsonObject revokeToken(const QString& name);

private:
    TokenKeeper& keeper_;
};
