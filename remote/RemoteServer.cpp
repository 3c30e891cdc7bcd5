// The remote control interface: a JSON API over HTTP(S) under /api/v1 (remote/openapi.json), an
// event stream over a WebSocket (/api/v1/events) and the routing page on a web channel of its own
// (/api/v1/channel). Changes go through the bridge's own slots, so every rule of the page holds the
// same way.
#include "RemoteServer.h"

#include "RemoteDocuments.h"
#include "RemotePageChannel.h"
#include "ui/QMLWrapper.h"

#include <QAbstractHttpServer>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QHostInfo>
#include <QHttpServerRequest>
#include <QHttpServerResponder>
#include <QHttpServerResponse>
#include <QJsonDocument>
#include <QNetworkRequest>
#include <QRegularExpression>
#include <QSslCertificate>
#include <QSslConfiguration>
#include <QSslKey>
#include <QSslServer>
#include <QTcpServer>
#include <QTcpSocket>
#include <QWebSocket>

#include <QScopeGuard>

#include <algorithm>
#include <functional>

namespace {

using Op = RemoteRequest::Operation;
constexpr const char* kEventsPath = "/api/v1/events";
constexpr const char* kChannelPath = "/api/v1/channel";

// The page's scripts, pictures and fonts come from this origin only, and it talks to nothing else.
// The inline style sheet is the page's own; no script of it is inline.
constexpr const char* kPagePolicy =
    "default-src 'none'; script-src 'self'; style-src 'unsafe-inline'; font-src 'self'; "
    "img-src 'self' data:; connect-src 'self'; base-uri 'none'; form-action 'none'; frame-ancestors 'none'";

// A static file of the page: what the window loads from the resource bundle, at the same place
// under "/", and Qt WebChannel's own script. A name here is a plain file name, never a path.
struct StaticFile {
    QString resource;
    QByteArray contentType;
};
StaticFile staticFileFor(const QString& path)
{
    if (path == QLatin1String("/") || path == QLatin1String("/routing-web-ui.html"))
        return {QStringLiteral(":/routing-web-ui.html"), "text/html; charset=utf-8"};
    if (path == QLatin1String("/routing-web-ui.js"))
        return {QStringLiteral(":/routing-web-ui.js"), "text/javascript; charset=utf-8"};
    if (path == QLatin1String("/favicon.ico"))
        return {QStringLiteral(":/assets/veltrane-small.ico"), "image/vnd.microsoft.icon"};
    if (path == QLatin1String("/qtwebchannel/qwebchannel.js"))
        return {QStringLiteral(":/qtwebchannel/qwebchannel.js"), "text/javascript; charset=utf-8"};
    static const QRegularExpression kBundled(QStringLiteral("^/(assets|fonts)/([A-Za-z0-9_-][A-Za-z0-9._-]*)$"));
    const QRegularExpressionMatch match = kBundled.match(path);
    if (!match.hasMatch())
        return {};
    static const std::pair<const char*, const char*> kTypes[] = {
        {".png", "image/png"}, {".jpg", "image/jpeg"}, {".ico", "image/vnd.microsoft.icon"}, {".ttf", "font/ttf"},
    };
    for (const auto& [suffix, type] : kTypes)
        if (match.captured(2).endsWith(QLatin1String(suffix)))
            return {":/" + match.captured(1) + "/" + match.captured(2), type};
    return {};
}
constexpr const char* kOpenApiResource = ":/veltrane-remote/openapi.json";

QByteArray compact(const QJsonObject& object)
{
    return QJsonDocument(object).toJson(QJsonDocument::Compact);
}

QByteArray headerOf(const QHttpServerRequest& request, QByteArrayView name)
{
    for (const auto& [key, value] : request.headers())
        if (key.compare(name, Qt::CaseInsensitive) == 0)
            return value;
    return {};
}

QByteArray methodText(QHttpServerRequest::Method method)
{
    switch (method) {
    case QHttpServerRequest::Method::Get: return "GET";
    case QHttpServerRequest::Method::Put: return "PUT";
    case QHttpServerRequest::Method::Delete: return "DELETE";
    case QHttpServerRequest::Method::Post: return "POST";
    case QHttpServerRequest::Method::Head: return "HEAD";
    case QHttpServerRequest::Method::Options: return "OPTIONS";
    case QHttpServerRequest::Method::Patch: return "PATCH";
    default: return "UNKNOWN";
    }
}

// The token of "Bearer TOKEN"; empty for any other form.
QByteArray bearerToken(QByteArray value)
{
    value = value.trimmed();
    static constexpr QByteArrayView kScheme("bearer ");
    if (value.size() <= kScheme.size() || !value.left(kScheme.size()).toLower().startsWith(kScheme))
        return {};
    return value.mid(kScheme.size()).trimmed();
}

// A response written on the socket itself, for connections refused before Qt reads a request.
void writeRaw(QTcpSocket* socket, int status, const char* reason, const QString& message)
{
    const QByteArray body = compact(RemoteDocuments::error(message));
    socket->write("HTTP/1.1 " + QByteArray::number(status) + ' ' + reason +
                  "\r\nContent-Type: application/json\r\nConnection: close\r\nContent-Length: " +
                  QByteArray::number(body.size()) + "\r\n\r\n" + body);
    socket->disconnectFromHost();
}

// A TCP (or TLS) server that hands each new connection to `admit` before Qt HttpServer sees it,
// so that its byte count runs before Qt's parser reads a byte.
template <class Base>
class WatchedServer : public Base {
public:
    explicit WatchedServer(std::function<bool(QTcpSocket*)> admit) : admit_(std::move(admit)) {}
    QTcpSocket* nextPendingConnection() override
    {
        while (QTcpSocket* socket = Base::nextPendingConnection())
            if (admit_(socket))
                return socket;
        return nullptr;
    }

private:
    std::function<bool(QTcpSocket*)> admit_;
};

}  // namespace

// Qt HttpServer's front: every request comes to RemoteServer::handle, which answers it.
class RemoteServer::Http : public QAbstractHttpServer {
public:
    explicit Http(RemoteServer& owner) : owner_(owner) {}
    static QHttpServerResponder responder(const QHttpServerRequest& request, QTcpSocket* socket)
    {
        return makeResponder(request, socket);
    }

protected:
    // Qt 6.4 asks here first, then hands a WebSocket upgrade to its WebSocket server: an
    // upgrade gets no answer here, the event stream checks it.
    bool handleRequest(const QHttpServerRequest& request, QTcpSocket* socket) override
    {
        if (isUpgrade(request))
            owner_.upgrading(socket);
        else
            owner_.handle(request, socket);
        return true;
    }
    void missingHandler(const QHttpServerRequest&, QTcpSocket*) override {}

private:
    static bool isUpgrade(const QHttpServerRequest& request)
    {
        return headerOf(request, "upgrade").trimmed().compare("websocket", Qt::CaseInsensitive) == 0;
    }

    RemoteServer& owner_;
};

RemoteServer::RemoteServer(QMLWrapper& bridge, RemoteSettings settings, QObject* parent)
    : QObject(parent), bridge_(bridge), settings_(std::move(settings)), http_(std::make_unique<Http>(*this))
{
    connect(http_.get(), &QAbstractHttpServer::newWebSocketConnection, this, &RemoteServer::takeWebSockets);
    // Several reports in a row make one round of events.
    changesTimer_.setSingleShot(true);
    changesTimer_.setInterval(0);
    connect(&changesTimer_, &QTimer::timeout, this, &RemoteServer::publishChanges);
    levelsTimer_.setInterval(kLevelsIntervalMs);
    connect(&levelsTimer_, &QTimer::timeout, this, &RemoteServer::publishLevels);

    connect(&bridge_, &QMLWrapper::sourcesUpdated, this, &RemoteServer::scheduleChanges);
    connect(&bridge_, &QMLWrapper::sendersUpdated, this, &RemoteServer::scheduleChanges);
    connect(&bridge_, &QMLWrapper::connectionsUpdated, this, &RemoteServer::scheduleChanges);
    connect(&bridge_, &QMLWrapper::senderFailuresUpdated, this, &RemoteServer::scheduleChanges);
    // Changes made on the window's page come through the bridge's slots, which send no document.
    connect(&bridge_, &QMLWrapper::routingChangedHere, this, &RemoteServer::scheduleChanges);
    connect(&bridge_, &QMLWrapper::levelsUpdated, this, &RemoteServer::levelsArrived);
    connect(&bridge_, &QMLWrapper::setAVDelaySignal, this, [this](const QString& text) {
        const QJsonObject document = QJsonDocument::fromJson(text.toUtf8()).object();
        for (const auto& [socket, client] : clients_)
            if (client.authenticated && !client.page)
                send(socket, QStringLiteral("setAVDelaySignal"), document);
        pagesSaw([&](RemotePageChannel& page) {
            page.sawDelay(document.value("senderName").toString(), document.value("senderDelay").toInt());
        });
        scheduleChanges();
    });
    // What the bridge's signals send reaches every page: the pages show it from then on.
    const auto object = [](const QString& text) { return QJsonDocument::fromJson(text.toUtf8()).object(); };
    connect(&bridge_, &QMLWrapper::sendersUpdated, this, [this, object](const QString& text) {
        pagesSaw([&](RemotePageChannel& page) { page.sawSenders(object(text)); });
    });
    connect(&bridge_, &QMLWrapper::senderFailuresUpdated, this, [this, object](const QString& text) {
        pagesSaw([&](RemotePageChannel& page) { page.sawFailures(object(text)); });
    });
    connect(&bridge_, &QMLWrapper::connectionsUpdated, this, [this](const QString& text) {
        const QJsonArray connections = QJsonDocument::fromJson(text.toUtf8()).array();
        pagesSaw([&](RemotePageChannel& page) { page.sawConnections(connections); });
    });
}

RemoteServer::~RemoteServer()
{
    // The sockets go before the server that reports on them, without reporting to this.
    clients_.clear();
    for (QWebSocket* socket : findChildren<QWebSocket*>(Qt::FindDirectChildrenOnly)) {
        socket->disconnect(this);
        delete socket;
    }
    http_.reset();
}

bool RemoteServer::listen(QString* error)
{
    QString ignored;
    if (!error)
        error = &ignored;
    token_ = AccessToken::loadOrCreate(settings_.tokenPath, error);
    if (!token_.isValid()) {
        *error = "Remote access token " + settings_.tokenPath + ": " + *error;
        return false;
    }
    const auto admit = [this](QTcpSocket* socket) { return this->admit(socket); };
    QTcpServer* server = nullptr;
    const bool tls = !settings_.tlsCertificatePath.isEmpty() || !settings_.tlsKeyPath.isEmpty();
    if (tls) {
        // What sslSetup would give Qt HttpServer's own QSslServer, on one that counts bytes.
        QFile certificateFile(settings_.tlsCertificatePath);
        QFile keyFile(settings_.tlsKeyPath);
        if (!certificateFile.open(QIODevice::ReadOnly) || !keyFile.open(QIODevice::ReadOnly)) {
            *error = QStringLiteral("Cannot read the TLS certificate or key");
            return false;
        }
        const QSslCertificate certificate(&certificateFile, QSsl::Pem);
        QSslKey key(&keyFile, QSsl::Rsa, QSsl::Pem);
        if (key.isNull()) {
            keyFile.seek(0);
            key = QSslKey(&keyFile, QSsl::Ec, QSsl::Pem);
        }
        if (certificate.isNull() || key.isNull()) {
            *error = QStringLiteral("The TLS certificate or key is not a PEM certificate or key");
            return false;
        }
        QSslConfiguration configuration = QSslConfiguration::defaultConfiguration();
        configuration.setLocalCertificate(certificate);
        configuration.setPrivateKey(key);
        configuration.setProtocol(QSsl::SecureProtocols);
        auto* sslServer = new WatchedServer<QSslServer>(admit);
        sslServer->setSslConfiguration(configuration);
        server = sslServer;
    } else {
        server = new WatchedServer<QTcpServer>(admit);
    }
    server->setParent(http_.get());
    if (!server->listen(settings_.address, settings_.port)) {
        *error = QStringLiteral("Cannot listen on %1 port %2: %3")
                     .arg(settings_.address.toString())
                     .arg(settings_.port)
                     .arg(server->errorString());
        delete server;
        return false;
    }
    http_->bind(server);
    port_ = server->serverPort();
    scheme_ = tls ? QStringLiteral("https") : QStringLiteral("http");

    // The origins of pages this server itself serves: its address under the names it goes by.
    const QHostAddress& address = settings_.address;
    const auto hostText = [](const QHostAddress& a) {
        return a.protocol() == QAbstractSocket::IPv6Protocol ? "[" + a.toString() + "]" : a.toString();
    };
    originHosts_.insert(hostText(address).toLower());
    if (address.isLoopback() || address == QHostAddress::Any || address == QHostAddress::AnyIPv4 ||
        address == QHostAddress::AnyIPv6) {
        originHosts_ << QStringLiteral("localhost") << QStringLiteral("127.0.0.1") << QStringLiteral("[::1]");
    }
    if (!address.isLoopback()) {
        originHosts_ << QHostInfo::localHostName().toLower();
        originHosts_ << QHostInfo::localHostName().toLower() + QHostInfo::localDomainName().toLower();
    }
    qInfo().noquote() << "Remote control on" << scheme_ + "://" + hostText(address) + ":" + QString::number(port_);
    return true;
}

bool RemoteServer::originAllowed(const QString& origin) const
{
    if (origin.isEmpty())
        return true;  // not a browser
    const QUrl url(origin, QUrl::StrictMode);
    if (!url.isValid() || url.scheme() != scheme_ || !url.path().isEmpty() || url.port(-2) == -2)
        return false;
    const int defaultPort = scheme_ == QLatin1String("https") ? 443 : 80;
    if (url.port(defaultPort) != port_)
        return false;
    QString host = url.host(QUrl::FullyEncoded).toLower();
    if (host.contains(QLatin1Char(':')))
        host = "[" + host + "]";
    return originHosts_.contains(host);
}

// ---- connections ---------------------------------------------------------------------------------

bool RemoteServer::admit(QTcpSocket* socket)
{
    connections_.erase(std::remove_if(connections_.begin(), connections_.end(),
                                      [](const Connection& c) { return c.socket.isNull(); }),
                       connections_.end());
    connect(socket, &QAbstractSocket::disconnected, socket, &QObject::deleteLater);
    if (connections_.size() >= size_t(kMaxConnections)) {
        writeRaw(socket, 503, "Service Unavailable", QStringLiteral("too many open connections"));
        return false;
    }
    // Each request must be whole within the time-out of the connection's start or of the
    // request before: bytes trickling in do not keep a connection.
    auto* idle = new QTimer(socket);
    idle->setSingleShot(true);
    idle->setInterval(std::max(1, settings_.idleTimeoutMs));
    // Closed in order, so a browser does not send its next request down a connection it thinks
    // is still open.
    connect(idle, &QTimer::timeout, socket, [socket] {
        if (socket->bytesToWrite() > 0)
            socket->abort();
        else
            socket->disconnectFromHost();
    });
    idle->start();
    connections_.push_back({socket, 0, idle});
    // Qt's parser keeps the whole request in the socket's buffer: bounded here, a larger request
    // stops arriving at the bound, and the count below sees it pass.
    socket->setReadBufferSize(kMaxRequestBytes + 1);
    connect(socket, &QIODevice::readyRead, this, [this, socket] { countBytes(socket); });
    return true;
}

void RemoteServer::upgrading(QTcpSocket* socket)
{
    const auto it = std::find_if(connections_.begin(), connections_.end(),
                                 [socket](const Connection& c) { return c.socket == socket; });
    if (it == connections_.end())
        return;
    delete it->idle;
    connections_.erase(it);
}

void RemoteServer::countBytes(QTcpSocket* socket)
{
    for (Connection& c : connections_) {
        if (c.socket != socket)
            continue;
        c.bytes += socket->bytesAvailable();
        if (c.bytes <= kMaxRequestBytes)
            return;
        // Qt's parser reads nothing more of it.
        QObject::disconnect(socket, &QIODevice::readyRead, http_.get(), nullptr);
        writeRaw(socket, 413, "Payload Too Large",
                 QStringLiteral("a request is at most %1 bytes").arg(kMaxRequestBytes));
        return;
    }
}

// ---- requests ------------------------------------------------------------------------------------

void RemoteServer::handle(const QHttpServerRequest& request, QTcpSocket* socket)
{
    // The count and the time-out start again with the next request of a kept-alive connection.
    for (Connection& c : connections_) {
        if (c.socket != socket)
            continue;
        c.bytes = 0;
        if (c.idle)
            c.idle->start();
    }
    if (serveStatic(request, socket))
        return;
    const Reply reply = serve(request);
    QHttpServerResponse response = reply.raw.isEmpty()
        ? QHttpServerResponse("application/json", compact(reply.body), QHttpServerResponse::StatusCode(reply.status))
        : QHttpServerResponse("application/json", reply.raw, QHttpServerResponse::StatusCode(reply.status));
    response.addHeader("Cache-Control", "no-store");
    response.addHeader("X-Content-Type-Options", "nosniff");
    if (!reply.retryAfter.isEmpty())
        response.addHeader("Retry-After", reply.retryAfter);
    if (!reply.allow.isEmpty())
        response.addHeader("Allow", reply.allow);
    response.write(Http::responder(request, socket));
}

bool RemoteServer::serveStatic(const QHttpServerRequest& request, QTcpSocket* socket)
{
    const StaticFile file = staticFileFor(request.url().path(QUrl::FullyEncoded));
    if (file.resource.isEmpty())
        return false;
    const QByteArray method = methodText(request.method());
    QFile resource(file.resource);
    QHttpServerResponse response = QHttpServerResponse(QHttpServerResponse::StatusCode::NotFound);
    if (method != "GET" && method != "HEAD") {
        response = QHttpServerResponse("application/json",
                                       compact(RemoteDocuments::error(QStringLiteral("the page's files are read only"))),
                                       QHttpServerResponse::StatusCode::MethodNotAllowed);
        response.addHeader("Allow", "GET, HEAD");
    } else if (!resource.open(QIODevice::ReadOnly)) {
        // Not in the bundle, or a build without the page (the server's own tests).
        response = QHttpServerResponse("application/json",
                                       compact(RemoteDocuments::error(QStringLiteral("no such file in this build"))),
                                       QHttpServerResponse::StatusCode::NotFound);
    } else {
        const QByteArray body = resource.readAll();
        response = QHttpServerResponse(file.contentType, method == "HEAD" ? QByteArray() : body);
        response.addHeader("Content-Security-Policy", kPagePolicy);
        response.addHeader("Referrer-Policy", "no-referrer");
        response.addHeader("X-Frame-Options", "DENY");
        // The page changes with the application: asked again at each load.
        response.addHeader("Cache-Control", "no-cache");
    }
    response.addHeader("X-Content-Type-Options", "nosniff");
    response.write(Http::responder(request, socket));
    return true;
}

RemoteServer::Reply RemoteServer::serve(const QHttpServerRequest& request)
{
    const auto error = [](int status, const QString& message) {
        Reply reply;
        reply.status = status;
        reply.body = RemoteDocuments::error(message);
        return reply;
    };
    const auto now = AuthThrottle::Clock::now();
    const QHostAddress peer = request.remoteAddress();
    if (const auto wait = throttle_.blockedFor(peer, now); wait.count() > 0) {
        Reply reply = error(429, QStringLiteral("too many failed attempts: try again later"));
        reply.retryAfter = QByteArray::number(qint64(wait.count()));
        return reply;
    }
    if (!token_.matches(bearerToken(headerOf(request, "authorization")))) {
        throttle_.failed(peer, now);
        Reply reply = error(401, QStringLiteral("a valid Authorization: Bearer token is needed"));
        return reply;
    }
    const QByteArray method = methodText(request.method());
    if (method != "GET" && !originAllowed(QString::fromUtf8(headerOf(request, "origin"))))
        return error(403, QStringLiteral("requests from this origin are not accepted"));

    const QByteArray path = request.url().path(QUrl::FullyEncoded).toUtf8();
    const QByteArray query = request.url().query(QUrl::FullyEncoded).toUtf8();
    const QByteArray contentType = headerOf(request, "content-type");
    const QByteArray body = request.body();
    RemoteRequest parsed = RemoteRequest::parse({method, path, query, contentType, body});
    if (!parsed.refusal)
        parsed.refusal = RemoteRequest::check(parsed, routing());
    if (parsed.refusal) {
        Reply reply = error(parsed.refusal.status, parsed.refusal.message);
        reply.allow = parsed.refusal.allow;
        return reply;
    }
    if (method != "GET")
        qInfo().noquote() << "Remote" << method << path << "from" << peer.toString();
    const QMLWrapper::CachedDocuments before = method != "GET" ? bridge_.cachedDocuments() : QMLWrapper::CachedDocuments {};
    Reply reply = apply(parsed);
    // The window's page hears of a change made here as of one made on it.
    if (method != "GET") {
        const QMLWrapper::CachedDocuments after = bridge_.cachedDocuments();
        if (after.senders != before.senders || after.connections != before.connections ||
            after.senderFailures != before.senderFailures)
            bridge_.republishRouting();
        if (parsed.operation == RemoteRequest::Operation::SetDelay && reply.status < 300)
            bridge_.setAVDelayInUI(parsed.name.toStdString(), parsed.delayMs);
    }
    publishChanges();
    return reply;
}

RemoteRequest::Routing RemoteServer::routing()
{
    const QMLWrapper::CachedDocuments cached = bridge_.cachedDocuments();
    return {cached.sources, cached.senders, cached.connections};
}

QJsonObject RemoteServer::sourcesDocument(bool withLevels)
{
    return RemoteDocuments::sources(bridge_.cachedDocuments().sources, levels_, withLevels);
}

QJsonObject RemoteServer::sendersDocument()
{
    const QMLWrapper::CachedDocuments cached = bridge_.cachedDocuments();
    return RemoteDocuments::senders(cached.senders, cached.connections, cached.senderFailures, bridge_.senderDelays());
}

QJsonObject RemoteServer::connectionsDocument()
{
    return RemoteDocuments::connections(bridge_.cachedDocuments().connections);
}

RemoteServer::Reply RemoteServer::apply(const RemoteRequest& r)
{
    const auto error = [](int status, const QString& message) {
        Reply reply;
        reply.status = status;
        reply.body = RemoteDocuments::error(message);
        return reply;
    };
    const auto ok = [](const QJsonObject& body) {
        Reply reply;
        reply.body = body;
        return reply;
    };
    // The bridge tells the page of a route it refuses (a source that is one of our own senders).
    QStringList refusals;
    const QMetaObject::Connection listening = connect(&bridge_, &QMLWrapper::connectionRefused, this,
        [&refusals](const QString& text) {
            refusals << QJsonDocument::fromJson(text.toUtf8()).object().value("message").toString();
        });
    const auto stopListening = qScopeGuard([&] { disconnect(listening); });
    const auto inForce = [this](const QJsonObject& connection) {
        return bridge_.cachedDocuments().connections.contains(connection);
    };
    const auto refused = [&](const QString& fallback) {
        return error(409, refusals.isEmpty() ? fallback : refusals.join(QStringLiteral("; ")));
    };

    switch (r.operation) {
    case Op::OpenApi: {
        QFile file(QString::fromLatin1(kOpenApiResource));
        if (!file.open(QIODevice::ReadOnly))
            return error(500, QStringLiteral("the interface's description is missing"));
        Reply reply;
        reply.raw = file.readAll();
        return reply;
    }
    case Op::ListSources:
        return ok(sourcesDocument(r.withLevels));
    case Op::ListSenders:
        return ok(sendersDocument());
    case Op::ListConnections:
        return ok(connectionsDocument());
    case Op::AddConnection: {
        const RemoteRequest::Crosspoint& c = r.crosspoint;
        bridge_.connectionAdded(c.sourceName, c.sourceChannel - 1, c.senderName, c.senderChannel - 1);
        if (!inForce(RemoteRequest::pageConnection(c)))
            return refused(QStringLiteral("the engine refused the connection"));
        return ok(connectionsDocument());
    }
    case Op::RemoveConnection: {
        // What feeds the channel now (check made sure there is one, and the guard holds).
        for (const QJsonValue& element : bridge_.cachedDocuments().connections) {
            const QJsonObject c = element.toObject();
            if (c.value("senderName").toString() == r.crosspoint.senderName &&
                c.value("senderChannel") == QJsonValue(r.crosspoint.senderChannel - 1)) {
                bridge_.connectionRemoved(c.value("sourceName").toString(), c.value("sourceChannel").toInt(),
                                          r.crosspoint.senderName, r.crosspoint.senderChannel - 1);
                break;
            }
        }
        return ok(connectionsDocument());
    }
    case Op::ChangeConnections:
        for (const RemoteRequest::Crosspoint& c : r.removes)
            bridge_.connectionRemoved(c.sourceName, c.sourceChannel - 1, c.senderName, c.senderChannel - 1);
        for (const RemoteRequest::Crosspoint& c : r.adds) {
            bridge_.connectionAdded(c.sourceName, c.sourceChannel - 1, c.senderName, c.senderChannel - 1);
            if (!inForce(RemoteRequest::pageConnection(c)) && refusals.isEmpty())
                refusals << QStringLiteral("the engine refused a connection from \"%1\"").arg(c.sourceName);
        }
        if (!refusals.isEmpty())
            return refused({});
        return ok(connectionsDocument());
    case Op::RemoveAllConnections:
        for (const QJsonValue& element : bridge_.cachedDocuments().connections) {
            const QJsonObject c = element.toObject();
            if (c.value("senderChannel").isString())
                bridge_.videoConnectionRemoved(c.value("sourceName").toString(), c.value("senderName").toString());
            else
                bridge_.connectionRemoved(c.value("sourceName").toString(), c.value("sourceChannel").toInt(),
                                          c.value("senderName").toString(), c.value("senderChannel").toInt());
        }
        return ok(connectionsDocument());
    case Op::AddSender:
        bridge_.senderAdded(r.name, r.channels);
        if (!bridge_.cachedDocuments().senders.contains(r.name))
            return error(409, QStringLiteral("the sender was not made"));
        return ok(sendersDocument());
    case Op::RemoveSender:
        bridge_.senderRemoved(r.name);
        return ok(sendersDocument());
    case Op::SetDelay:
        bridge_.setAVDelay(r.name, r.delayMs);
        if (bridge_.senderDelays().value(r.name) != QJsonValue(r.delayMs))
            return error(409, QStringLiteral("the sender is not in force yet: try again"));
        return ok(sendersDocument());
    case Op::SetVideo: {
        bridge_.videoConnectionAdded(r.sourceName, r.name);
        const QJsonObject video {{"senderChannel", "Video"}, {"senderName", r.name},
                                 {"sourceChannel", "Video"}, {"sourceName", r.sourceName}};
        if (!inForce(video))
            return refused(QStringLiteral("the engine refused the video source"));
        return ok(sendersDocument());
    }
    case Op::RemoveVideo:
        for (const QJsonValue& element : bridge_.cachedDocuments().connections) {
            const QJsonObject c = element.toObject();
            if (c.value("senderName").toString() == r.name && c.value("senderChannel").isString()) {
                bridge_.videoConnectionRemoved(c.value("sourceName").toString(), r.name);
                break;
            }
        }
        return ok(sendersDocument());
    case Op::ListConfigs:
    case Op::LoadConfig:
    case Op::SaveConfig:
        return applyConfig(r);
    }
    return error(500, QStringLiteral("unknown operation"));
}

// ---- named files -------------------------------------------------------------------------------

QString RemoteServer::configPath(const QString& name, bool mustExist, Reply& refusal) const
{
    const auto refuse = [&refusal](int status, const QString& message) {
        refusal.status = status;
        refusal.body = RemoteDocuments::error(message);
        return QString();
    };
    const QString folder = QFileInfo(settings_.dataFolder).canonicalFilePath();
    if (settings_.dataFolder.isEmpty() || folder.isEmpty())
        return refuse(503, QStringLiteral("there is no folder of named files"));
    const QString path = folder + QLatin1Char('/') + name;
    const QFileInfo info(path);
    if (!info.exists() && !info.isSymLink()) {
        if (mustExist)
            return refuse(404, "no file \"" + name + "\"");
        return path;
    }
    // A link is followed only to a file of the folder.
    const QString resolved = info.canonicalFilePath();
    if (resolved.isEmpty() || !resolved.startsWith(folder + QLatin1Char('/')))
        return refuse(403, "\"" + name + "\" leads out of the folder of named files");
    if (!QFileInfo(resolved).isFile())
        return refuse(422, "\"" + name + "\" is not a file");
    return resolved;
}

RemoteServer::Reply RemoteServer::applyConfig(const RemoteRequest& r)
{
    Reply reply;
    if (r.operation == Op::ListConfigs) {
        QJsonArray list;
        const QString folder = settings_.dataFolder;
        if (!folder.isEmpty()) {
            const QFileInfoList files =
                QDir(folder).entryInfoList({QStringLiteral("*.vltrnc")}, QDir::Files | QDir::Readable, QDir::Name);
            for (const QFileInfo& file : files) {
                Reply ignored;
                if (configPath(file.fileName(), true, ignored).isEmpty())
                    continue;
                list.append(QJsonObject {{"name", file.fileName()},
                                         {"size", file.size()},
                                         {"modified", file.lastModified().toUTC().toString(Qt::ISODate)}});
            }
        }
        reply.body = {{"configs", list}};
        return reply;
    }
    const bool load = r.operation == Op::LoadConfig;
    const QString path = configPath(r.name, load, reply);
    if (path.isEmpty())
        return reply;
    MappingSession& session = bridge_.controller().session();
    if (load) {
        QStringList notices;
        const QMetaObject::Connection listening = connect(&bridge_, &QMLWrapper::notice, this,
            [&notices](const QString& text) {
                notices << QJsonDocument::fromJson(text.toUtf8()).object().value("message").toString();
            });
        const bool accepted = session.restoreSavedChannelMappings(path.toStdString());
        disconnect(listening);
        if (!accepted) {
            reply.status = 422;
            reply.body = RemoteDocuments::error(notices.isEmpty() ? "\"" + r.name + "\" cannot be read or was refused"
                                                                   : notices.join(QStringLiteral("; ")));
            return reply;
        }
        // Its senders are made on the housekeeping thread: the events tell when they are in force.
        reply.status = 202;
        reply.body = {{"loading", r.name}};
        return reply;
    }
    const MappingSession::SaveOutcome outcome =
        session.saveChannelMappings(path.toStdString(), MappingSession::SaveKind::SaveAs);
    if (!outcome.ok) {
        reply.status = 500;
        reply.body = RemoteDocuments::error("cannot save \"" + r.name + "\": " + QString::fromStdString(outcome.reason));
        return reply;
    }
    reply.body = {{"saved", r.name}};
    return reply;
}

// ---- the event stream ----------------------------------------------------------------------------

void RemoteServer::takeWebSockets()
{
    while (http_->hasPendingWebSocketConnections()) {
        QWebSocket* socket = http_->nextPendingWebSocketConnection().release();
        if (!socket)
            continue;
        socket->setParent(this);
        socket->setMaxAllowedIncomingMessageSize(kMaxMessageBytes);
        socket->setMaxAllowedIncomingFrameSize(kMaxMessageBytes);
        connect(socket, &QWebSocket::disconnected, this, [this, socket] { dropClient(socket); });
        // Qt 6.4 takes every upgrade before we may look at it: refused ones are closed at once.
        const QNetworkRequest request = socket->request();
        const QString path = request.url().path();
        if (path != QLatin1String(kEventsPath) && path != QLatin1String(kChannelPath)) {
            closeClient(socket, QStringLiteral("no such resource"));
            continue;
        }
        if (!originAllowed(socket->origin())) {
            closeClient(socket, QStringLiteral("origin not accepted"));
            continue;
        }
        const auto now = AuthThrottle::Clock::now();
        if (throttle_.blockedFor(socket->peerAddress(), now).count() > 0) {
            closeClient(socket, QStringLiteral("too many failed attempts"));
            continue;
        }
        if (clients_.size() >= size_t(kMaxEventClients)) {
            closeClient(socket, QStringLiteral("too many event clients"));
            continue;
        }
        Client& client = clients_[socket];
        client.page = path == QLatin1String(kChannelPath);
        connect(socket, &QWebSocket::textMessageReceived, this,
                [this, socket](const QString& text) { clientMessage(socket, text); });
        connect(socket, &QWebSocket::binaryMessageReceived, this,
                [this, socket] { closeClient(socket, QStringLiteral("text messages only")); });
        const QByteArray authorization = request.rawHeader("Authorization");
        if (!authorization.isEmpty()) {
            if (!token_.matches(bearerToken(authorization))) {
                throttle_.failed(socket->peerAddress(), now);
                closeClient(socket, QStringLiteral("unauthorized"));
                continue;
            }
            authenticate(socket);
            continue;
        }
        // A browser cannot set the header: the token may come as the first message instead.
        client.tokenTimer = new QTimer(socket);
        client.tokenTimer->setSingleShot(true);
        connect(client.tokenTimer, &QTimer::timeout, this,
                [this, socket] { closeClient(socket, QStringLiteral("no token")); });
        client.tokenTimer->start(kTokenWaitMs);
    }
}

void RemoteServer::closeClient(QWebSocket* socket, const QString& reason)
{
    const auto it = clients_.find(socket);
    if (it != clients_.end())
        it->second.authenticated = false;
    socket->close(QWebSocketProtocol::CloseCodePolicyViolated, reason);
    // A peer that does not answer the close is not waited for long.
    QTimer::singleShot(2000, socket, [socket] { socket->abort(); });
}

void RemoteServer::dropClient(QWebSocket* socket)
{
    clients_.erase(socket);
    socket->deleteLater();
    if (std::none_of(clients_.begin(), clients_.end(), [](const auto& c) { return c.second.authenticated; })) {
        levelsTimer_.stop();
    }
}

void RemoteServer::authenticate(QWebSocket* socket)
{
    // The others hear what changed; the new client starts from the whole state, as the page does.
    publishChanges();
    Client& client = clients_[socket];
    client.authenticated = true;
    if (client.tokenTimer)
        client.tokenTimer->stop();
    if (client.page) {
        // The page asks for the whole state itself, as it does in the window (uiReady).
        client.channel = std::make_unique<RemotePageChannel>(
            bridge_, *socket, [this] { publishChanges(); },
            [this, socket](const QString& reason) {
                qWarning().noquote() << "Remote page" << socket->peerAddress().toString() << "refused:" << reason;
                closeClient(socket, reason);
            });
        return;
    }
    levelsTimer_.start();
    send(socket, QStringLiteral("ready"), QJsonObject());
    for (const auto& [event, document] : published_)
        send(socket, event, document);
}

void RemoteServer::clientMessage(QWebSocket* socket, const QString& text)
{
    const auto it = clients_.find(socket);
    if (it == clients_.end())
        return;
    Client& client = it->second;
    if (!client.authenticated) {
        if (!client.tokenTimer || !client.tokenTimer->isActive())
            return;  // being closed
        QByteArray candidate = text.toUtf8().trimmed();
        if (const QByteArray bearer = bearerToken(candidate); !bearer.isEmpty())
            candidate = bearer;
        if (!token_.matches(candidate)) {
            throttle_.failed(socket->peerAddress(), AuthThrottle::Clock::now());
            client.tokenTimer->stop();
            // A page sends its channel's first message right behind the token. Closed at once,
            // that message would lie unread and the socket end in a reset, which can lose the
            // close frame and its reason before the browser reads them.
            QTimer::singleShot(200, socket, [this, socket] { closeClient(socket, QStringLiteral("unauthorized")); });
            return;
        }
        authenticate(socket);
        return;
    }
    if (client.page) {
        if (client.channel)
            client.channel->received(text);
        return;
    }
    const QJsonObject message = QJsonDocument::fromJson(text.toUtf8()).object();
    if (message.size() == 1 && message.value("subscribe") == QLatin1String("levels")) {
        client.levels = true;
        return;
    }
    if (message.size() == 1 && message.value("unsubscribe") == QLatin1String("levels")) {
        client.levels = false;
        return;
    }
    send(socket, QStringLiteral("error"),
         RemoteDocuments::error(QStringLiteral("expected {\"subscribe\":\"levels\"} or {\"unsubscribe\":\"levels\"}")));
}

void RemoteServer::send(QWebSocket* socket, const QString& event, const QJsonValue& data)
{
    const QJsonObject message {{"event", event}, {"data", data}};
    socket->sendTextMessage(QString::fromUtf8(compact(message)));
}

void RemoteServer::scheduleChanges()
{
    if (!changesTimer_.isActive())
        changesTimer_.start();
}

void RemoteServer::publishChanges()
{
    if (clients_.empty())
        return;
    const QMLWrapper::CachedDocuments cached = bridge_.cachedDocuments();
    const std::pair<QString, QJsonObject> documents[] = {
        {QStringLiteral("sourcesUpdated"), RemoteDocuments::sources(cached.sources, levels_, false)},
        {QStringLiteral("sendersUpdated"),
         RemoteDocuments::senders(cached.senders, cached.connections, cached.senderFailures, bridge_.senderDelays())},
        {QStringLiteral("connectionsUpdated"), RemoteDocuments::connections(cached.connections)},
        {QStringLiteral("senderFailuresUpdated"), cached.senderFailures},
    };
    for (const auto& [event, document] : documents) {
        auto it = published_.find(event);
        if (it != published_.end() && it->second == document)
            continue;
        published_[event] = document;
        for (const auto& [socket, client] : clients_)
            if (client.authenticated && !client.page)
                send(socket, event, document);
    }
    bool pages = false;
    for (const auto& [socket, client] : clients_)
        pages = pages || client.channel;
    if (!pages)
        return;
    const QJsonObject delays = bridge_.senderDelays();
    for (const auto& [socket, client] : clients_)
        if (client.channel)
            client.channel->catchUp(cached.senders, cached.connections, cached.senderFailures, delays);
}

template <class Seen>
void RemoteServer::pagesSaw(Seen seen)
{
    for (const auto& [socket, client] : clients_)
        if (client.channel)
            seen(*client.channel);
}

void RemoteServer::levelsArrived(const QString& text)
{
    const QJsonObject document = QJsonDocument::fromJson(text.toUtf8()).object();
    // A source's health is part of the sources document: a change of it is an event of its own.
    const auto states = [](const QJsonObject& levels) {
        QJsonObject states;
        const QJsonObject sources = levels.value("sources").toObject();
        for (auto it = sources.begin(); it != sources.end(); ++it)
            states.insert(it.key(), it.value().toObject().value("state"));
        return states;
    };
    const bool healthChanged = states(document) != states(levels_);
    levels_ = document;
    levelsFresh_ = true;
    if (healthChanged)
        scheduleChanges();
}

void RemoteServer::publishLevels()
{
    if (!levelsFresh_)
        return;
    levelsFresh_ = false;
    for (const auto& [socket, client] : clients_)
        if (client.authenticated && client.levels && !client.page)
            send(socket, QStringLiteral("levels"), levels_);
}
