// The remote control interface: a JSON API over HTTP(S) under /api/v1 (remote/openapi.json), an
// event stream over a WebSocket (/api/v1/events) and the routing page itself, on the bridge over
// a web channel of its own (/api/v1/channel); all but the page's static files behind the access
// token. Changes go through the bridge's own slots, so every rule of the page holds the same way.
#pragma once

#include "AccessToken.h"
#include "AuthThrottle.h"
#include "RemoteRequest.h"
#include "RemoteSettings.h"

#include <QHostAddress>
#include <QJsonObject>
#include <QObject>
#include <QPointer>
#include <QSet>
#include <QString>
#include <QTimer>

#include <map>
#include <memory>
#include <vector>

class QHttpServerRequest;
class QMLWrapper;
class RemotePageChannel;
class QTcpServer;
class QTcpSocket;
class QWebSocket;

// GUI thread, all of it: the bridge's thread. The bridge's signals from other threads arrive
// queued.
class RemoteServer : public QObject {
    Q_OBJECT
public:
    RemoteServer(QMLWrapper& bridge, RemoteSettings settings, QObject* parent = nullptr);
    ~RemoteServer() override;

    // Reads or makes the token, then listens; false with *error set when either fails.
    bool listen(QString* error);
    // The port listened on (the one chosen when the settings asked for 0).
    quint16 port() const { return port_; }

    // Open TCP connections (HTTP and WebSocket together) beyond this are answered 503 and closed.
    static constexpr int kMaxConnections = 64;
    // WebSocket clients (event streams and pages together) beyond this are closed at once.
    static constexpr int kMaxEventClients = 16;
    // A request's line, headers and body together; past it the connection is answered 413 and
    // closed (Qt HttpServer 6.4 keeps whatever arrives).
    static constexpr qint64 kMaxRequestBytes = RemoteRequest::kMaxBodyBytes + 16 * 1024;
    static constexpr int kMaxMessageBytes = 4096;
    static constexpr int kTokenWaitMs = 5000;
    static constexpr int kLevelsIntervalMs = 100;
    static constexpr int kMaxAuthFailures = 10;
    static constexpr int kAuthWindowSeconds = 60;

private:
    class Http;
    struct Connection {
        QPointer<QTcpSocket> socket;
        qint64 bytes = 0;
        QTimer* idle = nullptr;  // the socket's own: closes it when no whole request comes
    };
    struct Client {
        bool authenticated = false;
        bool levels = false;
        QTimer* tokenTimer = nullptr;
        // A browser page's web channel (/api/v1/channel), made once its token is taken; none for
        // an event stream.
        bool page = false;
        std::unique_ptr<RemotePageChannel> channel;
    };
    struct Reply {
        int status = 200;
        QJsonObject body;
        QByteArray retryAfter;
        QByteArray allow;
        QByteArray raw;  // sent as is (openapi.json) when not empty
    };

    bool admit(QTcpSocket* socket);
    void countBytes(QTcpSocket* socket);
    // An upgrade to an event stream: the connection leaves the HTTP connections' count and
    // their idle time-out.
    void upgrading(QTcpSocket* socket);
    void handle(const QHttpServerRequest& request, QTcpSocket* socket);
    // The page's static files; false when the path is not one of them.
    bool serveStatic(const QHttpServerRequest& request, QTcpSocket* socket);
    Reply serve(const QHttpServerRequest& request);
    Reply apply(const RemoteRequest& request);
    Reply applyConfig(const RemoteRequest& request);
    bool originAllowed(const QString& origin) const;
    QString configPath(const QString& name, bool mustExist, Reply& refusal) const;

    void takeWebSockets();
    void clientMessage(QWebSocket* socket, const QString& text);
    void authenticate(QWebSocket* socket);
    void closeClient(QWebSocket* socket, const QString& reason);
    void dropClient(QWebSocket* socket);
    void send(QWebSocket* socket, const QString& event, const QJsonValue& data);
    // Tells every page what the bridge's signal sent them all.
    template <class Seen>
    void pagesSaw(Seen seen);

    // Sends every event client the documents that changed since they were last sent.
    void publishChanges();
    void scheduleChanges();
    void publishLevels();
    void levelsArrived(const QString& text);

    QJsonObject sourcesDocument(bool withLevels);
    QJsonObject sendersDocument();
    QJsonObject connectionsDocument();
    RemoteRequest::Routing routing();

    QMLWrapper& bridge_;
    const RemoteSettings settings_;
    AccessToken token_;
    AuthThrottle throttle_ {kMaxAuthFailures, std::chrono::seconds(kAuthWindowSeconds)};
    std::unique_ptr<Http> http_;
    quint16 port_ = 0;
    QString scheme_;
    QSet<QString> originHosts_;
    std::vector<Connection> connections_;
    std::map<QWebSocket*, Client> clients_;

    // What the event clients were last sent, by event name.
    std::map<QString, QJsonObject> published_;
    QTimer changesTimer_;
    QTimer levelsTimer_;
    QJsonObject levels_;
    bool levelsFresh_ = false;
};
