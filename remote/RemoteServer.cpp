// The remote control interface: a JSON API over HTTP(S) under /api/v1 (remote/openapi.json), an
// event stream over a WebSocket (/api/v1/events) and the routing page on a web channel of its own
// (/api/v1/channel). Changes go through the routing service, the one way in for every front end;
// what the clients are told comes from the routing state alone.
#include "RemoteServer.h"

#include "RemoteAdmission.h"
#include "RemoteDocuments.h"
#include "RemotePageChannel.h"
#include "DiscoveryRoutes.h"
#include "LockRoutes.h"
#include "SceneRoutes.h"
#include "TokenRoutes.h"
#include "controller/RoutingResult.h"
#include "controller/RoutingRules.h"
#include "controller/RoutingService.h"
#include "controller/RoutingSnapshot.h"
#include "controller/RoutingState.h"
#include "ui/EngineBridge.h"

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
#include <QNetworkInterface>
#include <QNetworkRequest>
#include <QRegularExpression>
#include <QSslCertificate>
#include <QSslConfiguration>
#include <QSslKey>
#include <QSslServer>
#include <QNetworkProxy>
#include <QSslSocket>
#include <QEventLoop>
#include <QTcpServer>
#include <QTcpSocket>
#include <QWebSocket>

#include <algorithm>
#include <functional>

#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

using Op = RemoteRequest::Operation;
constexpr const char* kEventsPath = "/api/v1/events";
constexpr const char* kChannelPath = "/api/v1/channel";

// The page's scripts, pictures and fonts come from this origin only, and it talks to nothing else.
// The inline style sheet is the page's own, the matrix's is a file; no script of it is inline.
constexpr const char* kPagePolicy =
    "default-src 'none'; script-src 'self'; style-src 'self' 'unsafe-inline'; font-src 'self'; "
    "img-src 'self' data:; connect-src 'self'; base-uri 'none'; form-action 'none'; frame-ancestors 'none'";

// A static file of the page: what the window loads from the resource bundle, at the same place
// under "/", and Qt WebChannel's own script (taken from Qt's library when the service is built, so
// that the browser runs the same one as the window). A name here is a plain file name, never a path.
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
    if (path == QLatin1String("/routing-browser.js"))
        return {QStringLiteral(":/routing-browser.js"), "text/javascript; charset=utf-8"};
    if (path == QLatin1String("/routing-mixer.js"))
        return {QStringLiteral(":/routing-mixer.js"), "text/javascript; charset=utf-8"};
    if (path == QLatin1String("/routing-matrix.js"))
        return {QStringLiteral(":/routing-matrix.js"), "text/javascript; charset=utf-8"};
    if (path == QLatin1String("/routing-matrix.css"))
        return {QStringLiteral(":/routing-matrix.css"), "text/css; charset=utf-8"};
    if (path == QLatin1String("/routing-scenes.js"))
        return {QStringLiteral(":/routing-scenes.js"), "text/javascript; charset=utf-8"};
    if (path == QLatin1String("/routing-scenes.css"))
        return {QStringLiteral(":/routing-scenes.css"), "text/css; charset=utf-8"};
    // The tokens' script draws nothing in a browser (its channel has no token calls); served so
    // that the page loads the same files everywhere.
    if (path == QLatin1String("/routing-tokens.js"))
        return {QStringLiteral(":/routing-tokens.js"), "text/javascript; charset=utf-8"};
    if (path == QLatin1String("/routing-tokens.css"))
        return {QStringLiteral(":/routing-tokens.css"), "text/css; charset=utf-8"};
    // Loaded by every page; a browser's draws nothing of it (its channel has no discovery object).
    if (path == QLatin1String("/routing-discovery.js"))
        return {QStringLiteral(":/routing-discovery.js"), "text/javascript; charset=utf-8"};
    if (path == QLatin1String("/favicon.ico"))
        return {QStringLiteral(":/assets/veltrane-small.ico"), "image/vnd.microsoft.icon"};
    if (path == QLatin1String("/qtwebchannel/qwebchannel.js"))
        return {QStringLiteral(":/veltrane-remote/qwebchannel.js"), "text/javascript; charset=utf-8"};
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
// so that its byte count runs before Qt's parser reads a byte; over TLS, `mayStart` is asked
// before the handshake, which would otherwise hold the descriptor for its whole time-out.
template <class Base>
class WatchedServer : public Base {
public:
    WatchedServer(std::function<bool(QTcpSocket*)> admit, std::function<bool(const QHostAddress&)> mayStart = {})
        : admit_(std::move(admit)), mayStart_(std::move(mayStart))
    {
    }
    QTcpSocket* nextPendingConnection() override
    {
        while (QTcpSocket* socket = Base::nextPendingConnection())
            if (admit_(socket))
                return socket;
        return nullptr;
    }

protected:
    void incomingConnection(qintptr descriptor) override
    {
        if (mayStart_) {
            sockaddr_storage peer {};
            socklen_t length = sizeof peer;
            QHostAddress address;
            if (::getpeername(int(descriptor), reinterpret_cast<sockaddr*>(&peer), &length) == 0)
                address.setAddress(reinterpret_cast<const sockaddr*>(&peer));
            if (!mayStart_(address)) {
                ::close(int(descriptor));
                return;
            }
        }
        Base::incomingConnection(descriptor);
    }

private:
    std::function<bool(QTcpSocket*)> admit_;
    std::function<bool(const QHostAddress&)> mayStart_;
};

// One handshake with the configuration over the loopback, at the start: whether the key and the
// certificate work together (TLS checks that the key signs for the certificate's public key).
bool handshakes(const QSslConfiguration& configuration)
{
    QSslServer server;
    server.setSslConfiguration(configuration);
    if (!server.listen(QHostAddress::LocalHost, 0))
        return true;  // nothing to try it on: the real handshakes will tell
    QSslSocket client;
    // Straight to our own port: a proxy the system names has nothing to do with it.
    client.setProxy(QNetworkProxy::NoProxy);
    client.setPeerVerifyMode(QSslSocket::VerifyNone);
    QEventLoop loop;
    bool encrypted = false;
    QObject::connect(&client, &QSslSocket::encrypted, &loop, [&] {
        encrypted = true;
        loop.quit();
    });
    QObject::connect(&client, &QAbstractSocket::errorOccurred, &loop, &QEventLoop::quit);
    QObject::connect(&client, &QAbstractSocket::disconnected, &loop, &QEventLoop::quit);
    QObject::connect(&server, &QSslServer::errorOccurred, &loop, &QEventLoop::quit);
    QTimer::singleShot(5000, &loop, &QEventLoop::quit);
    client.connectToHostEncrypted(QStringLiteral("127.0.0.1"), server.serverPort());
    loop.exec();
    return encrypted;
}

QString hostText(const QHostAddress& a)
{
    if (a.protocol() != QAbstractSocket::IPv6Protocol)
        return a.toString();
    QHostAddress bare = a;
    bare.setScopeId(QString());
    return "[" + bare.toString() + "]";
}

// "scheme://host:port" with the port always written, or empty for anything else.
QString originKey(const QString& origin)
{
    const QUrl url(origin, QUrl::StrictMode);
    if (!url.isValid() || (url.scheme() != QLatin1String("http") && url.scheme() != QLatin1String("https")) ||
        !url.path().isEmpty() || url.host().isEmpty() || !url.userInfo().isEmpty() || url.hasQuery() ||
        url.hasFragment())
        return {};
    QString host = url.host(QUrl::FullyEncoded).toLower();
    if (host.contains(QLatin1Char(':')))
        host = "[" + host + "]";
    const int port = url.port(url.scheme() == QLatin1String("https") ? 443 : 80);
    return url.scheme() + "://" + host + ":" + QString::number(port);
}

std::string text(const QString& value)
{
    return value.toStdString();
}

QString text(const std::string& value)
{
    return QString::fromStdString(value);
}

// The service counts channels from 0; the interface from 1. Without a gain or polarity asked for,
// an input comes at unity, normal.
RoutingService::Crosspoint crosspointOf(const RemoteRequest::Crosspoint& c)
{
    RoutingService::Crosspoint crosspoint;
    crosspoint.sourceName = text(c.sourceName);
    crosspoint.sourceChannel = c.sourceChannel - 1;
    crosspoint.senderName = text(c.senderName);
    crosspoint.senderChannel = c.senderChannel - 1;
    crosspoint.gainDb = c.gainDb.value_or(0.0);
    crosspoint.inverted = c.inverted.value_or(false);
    crosspoint.add = c.add;
    return crosspoint;
}

// Whether the inputs of every channel are the same (what the connections document shows).
bool sameRoutes(const std::vector<SenderChannel>& a, const std::vector<SenderChannel>& b)
{
    return std::equal(a.begin(), a.end(), b.begin(), b.end(),
                      [](const SenderChannel& x, const SenderChannel& y) { return x.inputs == y.inputs; });
}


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
    // Only a whole WebSocket handshake leaves the HTTP connections; a request that names an
    // upgrade otherwise is refused, so that no half of one escapes the count and the time-out.
    bool handleRequest(const QHttpServerRequest& request, QTcpSocket* socket) override
    {
        const RemoteAdmission::Verdict verdict = RemoteAdmission::judge(request.headers(), owner_.http10(socket));
        switch (verdict.upgrade) {
        case RemoteAdmission::Upgrade::WebSocket:
            owner_.upgrading(socket, owner_.tokenEntry(bearerToken(headerOf(request, "authorization"))).has_value());
            break;
        case RemoteAdmission::Upgrade::Refused: owner_.refuseUpgrade(socket, verdict.reason); break;
        case RemoteAdmission::Upgrade::None:
            owner_.judged(socket, verdict.keepAlive);
            owner_.handle(request, socket);
            break;
        }
        return true;
    }
    void missingHandler(const QHttpServerRequest&, QTcpSocket*) override {}

private:

    RemoteServer& owner_;
};

RemoteServer::RemoteServer(EngineBridge& bridge, RemoteSettings settings, QObject* parent)
    : QObject(parent),
      bridge_(bridge),
      routing_(bridge.controller().routing()),
      state_(bridge.controller().state()),
      settings_(std::move(settings)),
      http_(std::make_unique<Http>(*this)),
      shown_(state_.snapshot()),
      shownSenders_(RemoteDocuments::senders(*shown_))
{
    connect(http_.get(), &QAbstractHttpServer::newWebSocketConnection, this, &RemoteServer::takeWebSockets);
    // Answers wait for the state's next revision (stateMoved); this times out the first to wait.
    waitingTimer_.setSingleShot(true);
    waitingTimer_.setTimerType(Qt::PreciseTimer);
    connect(&waitingTimer_, &QTimer::timeout, this, &RemoteServer::answerWaiting);
    queueTimer_.setInterval(500);
    connect(&queueTimer_, &QTimer::timeout, this, &RemoteServer::checkQueues);
    connect(&bridge_, &EngineBridge::levelsUpdated, this, &RemoteServer::levelsArrived);
    // The bridge hears the state on the GUI thread and says so once a burst.
    connect(&bridge_, &EngineBridge::routingChanged, this, &RemoteServer::stateMoved);
}

RemoteServer::~RemoteServer()
{
    if (levelsWanted_)
        bridge_.wantLevels(this, false);
    // Answers still waiting are dropped with their connections.
    backlog_.clear();
    waiting_.clear();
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
    const QString storePath =
        settings_.tokenStorePath.isEmpty() ? settings_.tokenPath + QLatin1Char('s') : settings_.tokenStorePath;
    tokens_ = TokenStore(storePath, settings_.tokenPath);
    if (!tokens_.open(error)) {
        *error = "Remote access tokens " + storePath + ": " + *error;
        return false;
    }
    if (tokens_.entries().empty())
        qWarning().noquote() << "There is no remote access token yet: make one with veltrane --make-token NAME";
    // Watched from the start, also while the store is still to be made.
    const QString tokenFolder = QFileInfo(storePath).absolutePath();
    if (!QDir().mkpath(tokenFolder) || !tokenWatcher_.addPath(tokenFolder))
        qWarning().noquote() << "Cannot watch" << tokenFolder << ": a token revoked by another process closes its open"
                             << "WebSockets only at their next message";
    connect(&tokenWatcher_, &QFileSystemWatcher::directoryChanged, this, [this] {
        if (tokens_.refresh())
            tokensMoved();
    });
    for (const QString& origin : settings_.origins) {
        const QString key = originKey(origin.trimmed());
        if (key.isEmpty()) {
            *error = "Not an origin (scheme://host[:port]): " + origin;
            return false;
        }
        origins_.insert(key);
    }
    const auto admit = [this](QTcpSocket* socket) { return this->admit(socket); };
    // Every socket the interface holds is a descriptor: below the process's limit, with room
    // left for the engine, accept() never fails for want of one (and never spins on it).
    rlimit files {};
    const long long softLimit = ::getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur != RLIM_INFINITY
        ? (long long)files.rlim_cur
        : 0;
    descriptorCap_ = RemoteAdmission::descriptorCap(
        softLimit, kMaxConnections + kMaxEventClients + kMaxEventClients * kMaxUnauthenticatedPerAddress,
        kReservedDescriptors);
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
        if (certificate.isNull()) {
            *error = "The TLS certificate " + settings_.tlsCertificatePath + " is not a PEM certificate";
            return false;
        }
        if (key.isNull()) {
            keyFile.seek(0);
            const QByteArray pem = keyFile.read(64 * 1024);
            *error = "The TLS key " + settings_.tlsKeyPath +
                     (pem.contains("ENCRYPTED")
                          ? QStringLiteral(" is encrypted: give it without a passphrase (the service starts unattended)")
                          : QStringLiteral(" is not an RSA or EC private key in PEM"));
            return false;
        }
        QSslConfiguration configuration = QSslConfiguration::defaultConfiguration();
        configuration.setLocalCertificate(certificate);
        configuration.setPrivateKey(key);
        configuration.setProtocol(QSsl::SecureProtocols);
        // A key of another certificate would start the service and fail every handshake unseen.
        if (!handshakes(configuration)) {
            *error = "The TLS key " + settings_.tlsKeyPath + " does not belong to the certificate " +
                     settings_.tlsCertificatePath;
            return false;
        }
        auto* sslServer =
            new WatchedServer<QSslServer>(admit, [this](const QHostAddress& peer) { return mayHandshake(peer); });
        sslServer->setSslConfiguration(configuration);
        sslServer->setHandshakeTimeout(kHandshakeTimeoutMs);
        // QSslServer stops accepting while this many handshakes are under way (30 by default):
        // the bound is mayHandshake's, per address.
        sslServer->setMaxPendingConnections(descriptorCap_);
        connect(sslServer, &QSslServer::startedEncryptionHandshake, this,
                [this](QSslSocket* socket) { handshakes_.push_back({socket, socket->peerAddress()}); });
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
    updateLevelsWanted();
    scheme_ = tls ? QStringLiteral("https") : QStringLiteral("http");

    // The origins of pages this server itself serves: its address under the names it goes by;
    // on every address, each of the machine's.
    const QHostAddress& address = settings_.address;
    const bool everywhere =
        address == QHostAddress::Any || address == QHostAddress::AnyIPv4 || address == QHostAddress::AnyIPv6;
    originHosts_.insert(hostText(address).toLower());
    if (address.isLoopback() || everywhere)
        originHosts_ << QStringLiteral("localhost") << QStringLiteral("127.0.0.1") << QStringLiteral("[::1]");
    if (everywhere) {
        for (const QHostAddress& own : QNetworkInterface::allAddresses())
            originHosts_.insert(hostText(own).toLower());
    }
    if (!address.isLoopback()) {
        const QString host = QHostInfo::localHostName().toLower();
        const QString domain = QHostInfo::localDomainName().toLower();
        if (!host.isEmpty()) {
            originHosts_ << host << host + QStringLiteral(".local");
            if (!domain.isEmpty())
                originHosts_ << host + QLatin1Char('.') + domain;
        }
    }

    qInfo().noquote() << "Remote control on" << scheme_ + "://" + hostText(address) + ":" + QString::number(port_);
    return true;
}

bool RemoteServer::originAllowed(const QString& origin) const
{
    if (origin.isEmpty())
        return true;  // not a browser
    if (!origins_.isEmpty())
        return origins_.contains(originKey(origin));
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

int RemoteServer::socketsHeld()
{
    const auto gone = [](const auto& c) {
        return c.socket.isNull() || c.socket->state() == QAbstractSocket::UnconnectedState;
    };
    connections_.erase(std::remove_if(connections_.begin(), connections_.end(), gone), connections_.end());
    upgrades_.erase(std::remove_if(upgrades_.begin(), upgrades_.end(), gone), upgrades_.end());
    handshakes_.erase(std::remove_if(handshakes_.begin(), handshakes_.end(),
                                     [gone](const Handshake& h) {
                                         return gone(h) || static_cast<QSslSocket*>(h.socket.data())->isEncrypted();
                                     }),
                      handshakes_.end());
    const auto authenticated = std::count_if(clients_.begin(), clients_.end(),
                                             [](const auto& c) { return c.second.authenticated; });
    return int(connections_.size() + upgrades_.size() + handshakes_.size()) + int(authenticated);
}

int RemoteServer::heldBy(const QHostAddress& peer)
{
    socketsHeld();
    const auto mine = [&peer](const auto& c) { return c.peer.isEqual(peer, QHostAddress::TolerantConversion); };
    return int(std::count_if(connections_.begin(), connections_.end(), mine) +
               std::count_if(upgrades_.begin(), upgrades_.end(), mine));
}

bool RemoteServer::mayHandshake(const QHostAddress& peer)
{
    if (socketsHeld() >= descriptorCap_)
        return false;
    const auto mine = [&peer](const Handshake& h) { return h.peer.isEqual(peer, QHostAddress::TolerantConversion); };
    return std::count_if(handshakes_.begin(), handshakes_.end(), mine) < kMaxHandshakesPerAddress;
}

bool RemoteServer::admit(QTcpSocket* socket)
{
    int held = socketsHeld();
    connect(socket, &QAbstractSocket::disconnected, socket, &QObject::deleteLater);
    // What it asked behind an answer that waits goes with it.
    connect(socket, &QObject::destroyed, this, [this, socket] { backlog_.erase(socket); });
    const QHostAddress peer = socket->peerAddress();
    // Full: the oldest connection that has sent nothing and never the token, if it had its
    // chance, makes room. Silent connections from many addresses then keep no one out for
    // their whole time-out.
    if (connections_.size() >= size_t(kMaxConnections) || held >= descriptorCap_) {
        const auto silent = std::find_if(connections_.begin(), connections_.end(), [](const Connection& c) {
            return !c.trusted && c.bytes == 0 && c.opened.elapsed() >= kSilentEvictMs;
        });
        if (silent != connections_.end()) {
            QTcpSocket* old = silent->socket;
            connections_.erase(silent);
            old->abort();
            --held;
        }
    }
    if (connections_.size() >= size_t(kMaxConnections) || held >= descriptorCap_) {
        writeRaw(socket, 503, "Service Unavailable", QStringLiteral("too many open connections"));
        return false;
    }
    if (heldBy(peer) >= settings_.connectionsPerAddress) {
        writeRaw(socket, 503, "Service Unavailable", QStringLiteral("too many open connections from this address"));
        return false;
    }
    // Each request must be whole within the time-out of the connection's start or of the
    // request before: bytes trickling in do not keep a connection.
    auto* idle = new QTimer(socket);
    idle->setSingleShot(true);
    idle->setInterval(std::max(1, std::min(settings_.idleTimeoutMs, settings_.firstRequestTimeoutMs)));
    // Closed in order, so a browser does not send its next request down a connection it thinks
    // is still open.
    connect(idle, &QTimer::timeout, socket, [socket] {
        if (socket->bytesToWrite() > 0)
            socket->abort();
        else
            socket->disconnectFromHost();
    });
    idle->start();
    connections_.push_back({socket, peer, 0, idle});
    connections_.back().opened.start();
    // Qt's parser keeps the whole request in the socket's buffer: bounded here, a larger request
    // stops arriving at the bound, and the count below sees it pass.
    socket->setReadBufferSize(kMaxRequestBytes + 1);
    connect(socket, &QIODevice::readyRead, this, [this, socket] { countBytes(socket); });
    return true;
}

void RemoteServer::upgrading(QTcpSocket* socket, bool authorized)
{
    const auto it = std::find_if(connections_.begin(), connections_.end(),
                                 [socket](const Connection& c) { return c.socket == socket; });
    if (it == connections_.end())
        return;
    const QHostAddress peer = it->peer;
    delete it->idle;
    connections_.erase(it);
    socketsHeld();
    const auto mine = [&peer](const Upgrading& u) {
        return !u.authorized && u.peer.isEqual(peer, QHostAddress::TolerantConversion);
    };
    if (!authorized && std::count_if(upgrades_.begin(), upgrades_.end(), mine) >= kMaxUnauthenticatedPerAddress) {
        // Qt takes the socket for its handshake right after this: closed once it has.
        QMetaObject::invokeMethod(socket, &QAbstractSocket::abort, Qt::QueuedConnection);
        return;
    }
    // Its handshake, then the token, within the token's time and a margin; then it is aborted.
    auto* deadline = new QTimer(socket);
    deadline->setSingleShot(true);
    connect(deadline, &QTimer::timeout, socket, &QAbstractSocket::abort);
    deadline->start(kTokenWaitMs + 2000);
    upgrades_.push_back({socket, peer, socket->peerPort(), deadline, authorized});
}

void RemoteServer::refuseUpgrade(QTcpSocket* socket, const char* reason)
{
    // Not from within Qt's reading of the request, which the close would delete.
    QPointer<QTcpSocket> guarded(socket);
    const QString why = QString::fromLatin1(reason);
    QMetaObject::invokeMethod(
        socket,
        [guarded, why] {
            if (guarded)
                writeRaw(guarded, 400, "Bad Request", why);
        },
        Qt::QueuedConnection);
}

void RemoteServer::judged(QTcpSocket* socket, bool keepAlive)
{
    for (Connection& c : connections_)
        if (c.socket == socket)
            c.closeAfter = c.closeAfter || !keepAlive;
}

bool RemoteServer::http10(QTcpSocket* socket) const
{
    for (const Connection& c : connections_)
        if (c.socket == socket)
            return c.http10;
    return false;
}

void RemoteServer::answered(QTcpSocket* socket)
{
    if (!socket)
        return;
    for (const Connection& c : connections_) {
        if (c.socket != socket || !c.closeAfter || waitsOn(socket))
            continue;
        // After what is written has gone; not from within Qt's reading of the request.
        QMetaObject::invokeMethod(socket, &QAbstractSocket::disconnectFromHost, Qt::QueuedConnection);
    }
}

void RemoteServer::countBytes(QTcpSocket* socket)
{
    for (Connection& c : connections_) {
        if (c.socket != socket)
            continue;
        // Qt's parser has not read the request yet (this runs first): its line says the version.
        if (c.bytes == 0 && socket->isOpen())
            c.http10 = RemoteAdmission::isHttp10(socket->peek(512));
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
    // The count and the time-out start again with the next request of a kept-alive connection;
    // the longer time-out once it brought the token.
    const bool trusted = tokenEntry(bearerToken(headerOf(request, "authorization"))).has_value();
    for (Connection& c : connections_) {
        if (c.socket != socket)
            continue;
        c.bytes = 0;
        if (trusted && !c.trusted) {
            c.trusted = true;
            if (c.idle)
                c.idle->setInterval(std::max(1, settings_.idleTimeoutMs));
        }
        if (c.idle)
            c.idle->start();
    }
    Incoming incoming {methodText(request.method()),
                       request.url().path(QUrl::FullyEncoded).toUtf8(),
                       request.url().query(QUrl::FullyEncoded).toUtf8(),
                       headerOf(request, "content-type"),
                       headerOf(request, "origin"),
                       headerOf(request, "authorization"),
                       request.body(),
                       request.remoteAddress()};
    QHttpServerResponder responder = Http::responder(request, socket);
    // Answers go out in the order their requests came, as HTTP/1.1 asks.
    if (waitsOn(socket)) {
        std::deque<Queued>& queued = backlog_[socket];
        // A client that only piles requests up behind one answer is not kept.
        if (queued.size() >= size_t(kMaxQueuedRequests)) {
            // Not from within Qt's reading of the request, which the close would delete.
            QMetaObject::invokeMethod(socket, &QAbstractSocket::abort, Qt::QueuedConnection);
            return;
        }
        queued.push_back({std::move(incoming), std::move(responder)});
        return;
    }
    respond(incoming, std::move(responder), socket);
}

void RemoteServer::respond(const Incoming& request, QHttpServerResponder&& responder, QTcpSocket* socket)
{
    if (serveStatic(request, responder))
        return;
    const Reply reply = serve(request);
    if (reply.answer != Answer::None) {
        waiting_.push_back({socket, std::move(responder), reply.answer, reply.revision, {}, reply.later});
        waiting_.back().since.start();
        if (!waitingTimer_.isActive())
            timeWaiting();
        return;
    }
    write(reply, std::move(responder));
}

void RemoteServer::write(const Reply& reply, QHttpServerResponder&& responder)
{
    QHttpServerResponse response = reply.status == 204 ? QHttpServerResponse(QHttpServerResponse::StatusCode::NoContent)
        : reply.raw.isEmpty()
        ? QHttpServerResponse("application/json", compact(reply.body), QHttpServerResponse::StatusCode(reply.status))
        : QHttpServerResponse("application/json", reply.raw, QHttpServerResponse::StatusCode(reply.status));
    response.addHeader("Cache-Control", "no-store");
    response.addHeader("X-Content-Type-Options", "nosniff");
    if (!reply.retryAfter.isEmpty())
        response.addHeader("Retry-After", reply.retryAfter);
    if (!reply.allow.isEmpty())
        response.addHeader("Allow", reply.allow);
    QTcpSocket* socket = responder.socket();
    response.write(std::move(responder));
    answered(socket);
}

bool RemoteServer::serveStatic(const Incoming& request, QHttpServerResponder& responder)
{
    const StaticFile file = staticFileFor(QString::fromUtf8(request.path));
    if (file.resource.isEmpty())
        return false;
    const QByteArray& method = request.method;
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
        const std::pair<QByteArray, QByteArray> headers[] = {
            {"Content-Type", file.contentType},
            {"Content-Security-Policy", kPagePolicy},
            {"Referrer-Policy", "no-referrer"},
            {"X-Frame-Options", "DENY"},
            // The page changes with the application: asked again at each load.
            {"Cache-Control", "no-cache"},
            {"X-Content-Type-Options", "nosniff"},
        };
        QTcpSocket* socket = responder.socket();
        if (method == "HEAD") {
            // The GET's length, and no body: Qt's response would say 0.
            responder.writeStatusLine(QHttpServerResponder::StatusCode::Ok);
            for (const auto& [name, value] : headers)
                responder.writeHeader(name, value);
            responder.writeHeader("Content-Length", QByteArray::number(body.size()));
            responder.writeBody("", 0);
        } else {
            response = QHttpServerResponse(file.contentType, body);
            for (const auto& [name, value] : headers)
                if (name != "Content-Type")
                    response.addHeader(name, value);
            response.write(std::move(responder));
        }
        answered(socket);
        return true;
    }
    response.addHeader("X-Content-Type-Options", "nosniff");
    QTcpSocket* socket = responder.socket();
    response.write(std::move(responder));
    answered(socket);
    return true;
}

RemoteServer::Reply RemoteServer::errorReply(int status, const QString& message)
{
    Reply reply;
    reply.status = status;
    reply.body = RemoteDocuments::error(message);
    return reply;
}

RemoteServer::Reply RemoteServer::serve(const Incoming& request)
{
    const auto now = AuthThrottle::Clock::now();
    const QHostAddress& peer = request.peer;
    // A request without a token is no guess (any web page can make a browser send one): it
    // counts for nothing. Only wrong tokens are counted and, past the limit, refused; the
    // right one is served whatever its address tried before, so that a flood from the address
    // the owner shares (a proxy, a page in their own browser) cannot lock them out. 128 bits
    // leave nothing to guess by the answers.
    const MountedHandler* mounted = nullptr;
    for (const auto& [prefix, handler] : mounts_)
        if (request.path == prefix.chopped(1) || request.path.startsWith(prefix))
            mounted = &handler;
    // A mounted interface's clients read its own error form too (NMOS: a code and a debug text).
    const auto refuse = [mounted](int status, const QString& message) {
        Reply reply = errorReply(status, message);
        if (mounted) {
            reply.body.insert("code", status);
            reply.body.insert("debug", QJsonValue::Null);
        }
        return reply;
    };
    const QByteArray presented = bearerToken(request.authorization);
    if (presented.isEmpty())
        return refuse(401, QStringLiteral("a valid Authorization: Bearer token is needed"));
    const std::optional<TokenStore::Entry> token = tokenEntry(presented);
    if (!token) {
        if (const auto wait = throttle_.blockedFor(peer, now); wait.count() > 0) {
            Reply reply = refuse(429, QStringLiteral("too many failed attempts: try again later"));
            reply.retryAfter = QByteArray::number(qint64(wait.count()));
            return reply;
        }
        throttle_.failed(peer, now);
        return refuse(401, QStringLiteral("a valid Authorization: Bearer token is needed"));
    }
    const QByteArray& method = request.method;
    if (method != "GET" && !originAllowed(QString::fromUtf8(request.origin)))
        return refuse(403, QStringLiteral("requests from this origin are not accepted"));

    const Caller caller {token->name.toStdString(), token->role};
    if (TokenRoutes::owns(request.path)) {
        const TokenRoutes::Answer answer =
            TokenRoutes::serve(tokens_, caller, method, request.path, request.contentType, request.body);
        if (answer.revoked)
            tokensMoved();
        Reply reply;
        reply.status = answer.status;
        reply.body = answer.body;
        reply.allow = answer.allow;
        return reply;
    }
    if (DiscoveryRoutes::owns(request.path)) {
        if (method != "GET")
            qInfo().noquote() << "Remote" << method << request.path << "from" << peer.toString() << "by" << token->name;
        const DiscoveryRoutes::Answer answer =
            DiscoveryRoutes::serve(discovery_, caller, method, request.contentType, request.body);
        Reply reply;
        reply.status = answer.status;
        reply.body = answer.body;
        reply.allow = answer.allow;
        return reply;
    }
    // A view token reads, meters and listens; everything else it asks is refused here, before
    // any of it is looked at (the service refuses its routing changes too), on every interface.
    if (method != "GET" && method != "HEAD" && !caller.mayAtLeast(Caller::Role::Operate) &&
        !request.path.startsWith("/api/v1/listen"))
        return refuse(403, QStringLiteral("a view token may read and listen, not change"));
    const RoutingService::ActingAs acting(caller);
    if (mounted) {
        if (method != "GET" && method != "HEAD")
            qInfo().noquote() << "Remote" << method << request.path << "from" << peer.toString() << "by" << token->name;
        return mountedReply((*mounted)({method, request.path, request.body}));
    }
    if (SceneRoutes::owns(request.path)) {
        if (method != "GET")
            qInfo().noquote() << "Remote" << method << request.path << "from" << peer.toString() << "by" << token->name;
        const SceneRoutes::Answer answer = SceneRoutes::serve(bridge_.controller().scenes(),
                                                              bridge_.controller().schedule(), method, request.path,
                                                              request.contentType, request.body);
        Reply reply;
        reply.status = answer.status;
        reply.body = answer.body;
        reply.allow = answer.allow;
        return reply;
    }
    if (LockRoutes::owns(request.path)) {
        const LockRoutes::Request lock =
            LockRoutes::parse(method, request.path, request.contentType, request.body);
        if (lock.refusal) {
            Reply reply = errorReply(lock.refusal.status, lock.refusal.message);
            reply.allow = lock.refusal.allow;
            return reply;
        }
        qInfo().noquote() << "Remote" << method << request.path << "from" << peer.toString() << "by" << token->name;
        return replyTo(routing_.setSenderLock(text(lock.sender), lock.kind), Answer::Senders);
    }

    const RemoteRequest parsed =
        RemoteRequest::parse({method, request.path, request.query, request.contentType, request.body});
    if (parsed.refusal) {
        Reply reply = errorReply(parsed.refusal.status, parsed.refusal.message);
        reply.allow = parsed.refusal.allow;
        return reply;
    }
    if (method != "GET")
        qInfo().noquote() << "Remote" << method << request.path << "from" << peer.toString() << "by"
                          << token->name;
    return apply(parsed);
}

void RemoteServer::mount(const QByteArray& prefix, MountedHandler handler)
{
    mounts_.emplace_back(prefix.endsWith('/') ? prefix : prefix + '/', std::move(handler));
}

RemoteServer::Reply RemoteServer::mountedReply(const MountedReply& mounted)
{
    Reply reply;
    reply.status = mounted.status;
    reply.raw = mounted.body;
    reply.allow = mounted.allow;
    if (mounted.waitFor != 0 && mounted.inForce) {
        reply.answer = Answer::Mounted;
        reply.revision = mounted.waitFor;
        reply.later = [inForce = mounted.inForce] { return mountedReply(inForce()); };
    }
    return reply;
}

RemoteServer::Reply RemoteServer::replyTo(const RoutingResult& result, Answer answer, bool guarded, int failedStatus)
{
    if (!result.applied()) {
        // A name or channel that is not there is 404, whether the path or the body names it; a
        // guard that no longer holds is 409, as the interface has always answered it.
        int status = 500;
        switch (result.refusal) {
        case RoutingResult::Refusal::Invalid: status = 422; break;
        case RoutingResult::Refusal::NotFound: status = guarded ? 409 : 404; break;
        case RoutingResult::Refusal::Conflict: status = 409; break;
        case RoutingResult::Refusal::Forbidden: status = 403; break;
        case RoutingResult::Refusal::Locked: status = 423; break;
        case RoutingResult::Refusal::Failed: status = failedStatus; break;
        case RoutingResult::Refusal::None: status = 500; break;
        }
        const QString reason = result.reason.empty() ? QStringLiteral("refused") : text(result.reason);
        Reply reply = errorReply(status, reason);
        if (result.refusal == RoutingResult::Refusal::Locked)
            reply.body.insert("heldBy", text(result.heldBy));
        return reply;
    }
    if (state_.revision() >= result.revision)
        return inForce(answer, result.revision);
    Reply reply;
    reply.answer = answer;
    reply.revision = result.revision;
    return reply;
}

RemoteServer::Reply RemoteServer::inForce(Answer answer, uint64_t revision)
{
    // The engine may still refuse what the service accepted (a sender that lost the channel
    // meanwhile): then nothing changed.
    const std::string refusal = state_.refusalOf(revision);
    if (!refusal.empty())
        return errorReply(409, text(refusal));
    const std::shared_ptr<const RoutingSnapshot> snapshot = state_.snapshot();
    Reply reply;
    switch (answer) {
    case Answer::Senders: reply.body = RemoteDocuments::senders(*snapshot); break;
    case Answer::Sources: reply.body = RemoteDocuments::sources(*snapshot, levels_, false); break;
    case Answer::Listen: reply.body = RemoteDocuments::listen(*snapshot); break;
    case Answer::None:
    case Answer::Mounted:  // answered by its own `later`, never here
    case Answer::Connections: reply.body = RemoteDocuments::connections(*snapshot); break;
    }
    reply.body.insert("revision", qint64(snapshot->revision));
    return reply;
}

bool RemoteServer::guardOnly(const QString& sender, int channel) const
{
    const std::shared_ptr<const RoutingSnapshot> snapshot = state_.snapshot();
    const auto it = snapshot->senders.find(text(sender));
    return it != snapshot->senders.end() && channel < int(it->second.channels.size());
}

bool RemoteServer::waitsOn(QTcpSocket* socket) const
{
    return backlog_.count(socket) > 0 ||
           std::any_of(waiting_.begin(), waiting_.end(), [socket](const Waiting& w) { return w.socket == socket; });
}

void RemoteServer::answerWaiting()
{
    const uint64_t revision = state_.revision();
    std::vector<QTcpSocket*> freed;
    for (auto it = waiting_.begin(); it != waiting_.end();) {
        // A connection that went meanwhile takes its answer with it.
        if (it->socket.isNull() || it->socket->state() != QAbstractSocket::ConnectedState) {
            it = waiting_.erase(it);
            continue;
        }
        if (it->revision <= revision) {
            write(it->later ? it->later() : inForce(it->answer, it->revision), std::move(it->responder));
        } else if (it->since.elapsed() >= settings_.inForceWaitMs) {
            Reply reply = errorReply(504, QStringLiteral("accepted, but not in force within %1 ms: the routing may "
                                                         "still change")
                                              .arg(settings_.inForceWaitMs));
            reply.body.insert("revision", qint64(it->revision));
            write(reply, std::move(it->responder));
        } else {
            ++it;
            continue;
        }
        freed.push_back(it->socket);
        it = waiting_.erase(it);
    }
    for (QTcpSocket* socket : freed)
        answerBacklog(socket);
    for (QTcpSocket* socket : freed)
        answered(socket);
    timeWaiting();
}

void RemoteServer::timeWaiting()
{
    // The list is in the order the answers began to wait: the first is the next to time out.
    if (waiting_.empty()) {
        waitingTimer_.stop();
        return;
    }
    waitingTimer_.start(int(std::max<qint64>(0, settings_.inForceWaitMs - waiting_.front().since.elapsed())));
}

void RemoteServer::answerBacklog(QTcpSocket* socket)
{
    auto it = backlog_.find(socket);
    while (it != backlog_.end() && !it->second.empty()) {
        Queued next = std::move(it->second.front());
        it->second.pop_front();
        if (it->second.empty())
            backlog_.erase(it);
        respond(next.request, std::move(next.responder), socket);
        if (waitsOn(socket)) {
            // respond made it wait again; what is left stays behind it.
            return;
        }
        it = backlog_.find(socket);
    }
}

RemoteServer::Reply RemoteServer::apply(const RemoteRequest& r)
{
    const auto ok = [](const QJsonObject& body, uint64_t revision) {
        Reply reply;
        reply.body = body;
        reply.body.insert("revision", qint64(revision));
        return reply;
    };
    const Answer senders = Answer::Senders;
    const Answer connections = Answer::Connections;

    switch (r.operation) {
    case Op::OpenApi: {
        QFile file(QString::fromLatin1(kOpenApiResource));
        if (!file.open(QIODevice::ReadOnly))
            return errorReply(500, QStringLiteral("the interface's description is missing"));
        Reply reply;
        reply.raw = file.readAll();
        return reply;
    }
    case Op::ListSources: {
        const auto snapshot = state_.snapshot();
        return ok(RemoteDocuments::sources(*snapshot, levels_, r.withLevels), snapshot->revision);
    }
    case Op::ListSenders: {
        const auto snapshot = state_.snapshot();
        return ok(RemoteDocuments::senders(*snapshot), snapshot->revision);
    }
    case Op::ListConnections: {
        const auto snapshot = state_.snapshot();
        return ok(RemoteDocuments::connections(*snapshot), snapshot->revision);
    }
    case Op::AddConnection: {
        const RoutingService::Crosspoint c = crosspointOf(r.crosspoint);
        if (c.add)
            return replyTo(routing_.addInput(c.sourceName, c.sourceChannel, c.senderName, c.senderChannel, c.gainDb,
                                             c.inverted),
                           connections);
        // A replacement at another gain or polarity is one change, never a route at unity first.
        if (r.crosspoint.gainDb || r.crosspoint.inverted)
            return replyTo(routing_.change({}, {c}), connections);
        return replyTo(routing_.connect(c.sourceName, c.sourceChannel, c.senderName, c.senderChannel), connections);
    }
    case Op::RemoveConnection: {
        const RoutingService::Crosspoint c = crosspointOf(r.crosspoint);
        if (!r.guarded)
            return replyTo(routing_.disconnect(c.senderName, c.senderChannel), connections);
        return replyTo(routing_.disconnect(c.senderName, c.senderChannel, c.sourceName, c.sourceChannel), connections,
                       guardOnly(r.crosspoint.senderName, r.crosspoint.senderChannel - 1));
    }
    case Op::ChangeConnections: {
        std::vector<RoutingService::Crosspoint> removes;
        std::vector<RoutingService::Crosspoint> adds;
        std::transform(r.removes.begin(), r.removes.end(), std::back_inserter(removes), crosspointOf);
        std::transform(r.adds.begin(), r.adds.end(), std::back_inserter(adds), crosspointOf);
        return replyTo(routing_.change(removes, adds), connections);
    }
    case Op::RemoveAllConnections:
        return replyTo(routing_.disconnectAll(), connections);
    case Op::AddSender:
        return replyTo(routing_.addSender(text(r.name), r.channels), senders);
    case Op::RemoveSender:
        return replyTo(routing_.removeSender(text(r.name)), senders);
    case Op::SetDelay:
        return replyTo(routing_.setDelay(text(r.name), r.delayMs), senders);
    case Op::SetVideo:
        return replyTo(routing_.setVideo(text(r.name), text(r.sourceName)), senders);
    case Op::RemoveVideo:
        if (!r.guarded)
            return replyTo(routing_.clearVideo(text(r.name)), senders);
        return replyTo(routing_.clearVideo(text(r.name), text(r.sourceName)), senders, guardOnly(r.name, -1));
    case Op::ListConfigs:
    case Op::LoadConfig:
    case Op::SaveConfig:
        return applyConfig(r);
    case Op::SetCrosspoint:
    case Op::SetSenderChannel:
    case Op::SetSourceChannel:
    case Op::GetListen:
    case Op::SetListen:
    case Op::StopListening:
        return applyMixer(r);
    }
    return errorReply(500, QStringLiteral("unknown operation"));
}

RemoteServer::Reply RemoteServer::applyMixer(const RemoteRequest& r)
{
    // Listening without a sound card to play it on cannot be had as things stand.
    constexpr int kNoSoundCard = 409;
    switch (r.operation) {
    case Op::SetCrosspoint: {
        const RemoteRequest::Crosspoint& c = r.crosspoint;
        return replyTo(routing_.setCrosspoint(text(c.senderName), c.senderChannel - 1, text(c.sourceName),
                                              c.sourceChannel - 1, c.gainDb, c.inverted),
                       Answer::Connections);
    }
    case Op::SetSenderChannel: {
        // The level first, then the label: each is whole, and one refused leaves the rest as
        // it was (the label's own text was read already).
        RoutingResult result;
        // A label the routing would refuse is refused before the level moves: a refusal
        // leaves the channel as it was.
        if (r.label) {
            if (const std::string problem = RoutingRules::labelProblem(text(*r.label)); !problem.empty())
                return errorReply(422, text(problem));
        }
        if (r.faderDb || r.muted) {
            result = routing_.setChannelLevel(text(r.name), r.channel - 1, r.faderDb, r.muted);
            if (!result.applied() || !r.label)
                return replyTo(result, Answer::Senders);
        }
        return replyTo(routing_.setSenderChannelLabel(text(r.name), r.channel - 1, text(*r.label)), Answer::Senders);
    }
    case Op::SetSourceChannel:
        return replyTo(routing_.setSourceChannelLabel(text(r.name), r.channel - 1, text(r.label.value_or(QString()))),
                       Answer::Sources);
    case Op::GetListen: {
        const auto snapshot = state_.snapshot();
        Reply reply;
        reply.body = RemoteDocuments::listen(*snapshot);
        reply.body.insert("revision", qint64(snapshot->revision));
        return reply;
    }
    case Op::SetListen: {
        RoutingSnapshot::Listen listen;
        listen.kind = r.listenToSource ? RoutingSnapshot::Listen::Kind::SourceChannel
                                       : RoutingSnapshot::Listen::Kind::SenderChannel;
        listen.name = text(r.name);
        listen.channel = r.channel - 1;
        return replyTo(routing_.setListen(listen), Answer::Listen, false, kNoSoundCard);
    }
    case Op::StopListening: return replyTo(routing_.clearListen(), Answer::Listen, false, kNoSoundCard);
    default: break;
    }
    return errorReply(500, QStringLiteral("unknown operation"));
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
    if (load) {
        const RoutingResult result = routing_.loadFile(path.toStdString());
        if (!result.applied()) {
            reply.status = result.refusal == RoutingResult::Refusal::Failed ? 422 : replyTo(result, Answer::None).status;
            reply.body = RemoteDocuments::error(result.reason.empty() ? "\"" + r.name + "\" cannot be read or was refused"
                                                                      : text(result.reason));
            return reply;
        }
        // Its senders are made on the housekeeping thread: the events tell when they are in force.
        reply.status = 202;
        reply.body = {{"loading", r.name}};
        return reply;
    }
    MappingSession& session = bridge_.controller().session();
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
        if (clients_.size() >= size_t(kMaxEventClients)) {
            closeClient(socket, QStringLiteral("too many event clients"));
            continue;
        }
        // Those still to give their token take half the slots at most: the rest are kept for
        // clients that have it.
        const auto waiting = std::count_if(clients_.begin(), clients_.end(), [](const auto& c) {
            return !c.second.authenticated && c.second.tokenTimer && c.second.tokenTimer->isActive();
        });
        if (waiting >= kMaxEventClients / 2 && socket->request().rawHeader("Authorization").isEmpty()) {
            closeClient(socket, QStringLiteral("too many clients waiting to give their token"));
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
            // The right token is taken from any address; a wrong one counts, and past the limit
            // is refused without a look.
            const std::optional<TokenStore::Entry> token = tokenEntry(bearerToken(authorization));
            if (!token) {
                const bool blocked = throttle_.blockedFor(socket->peerAddress(), now).count() > 0;
                if (!blocked)
                    throttle_.failed(socket->peerAddress(), now);
                closeClient(socket, blocked ? QStringLiteral("too many failed attempts") : QStringLiteral("unauthorized"));
                continue;
            }
            authenticate(socket, *token);
            continue;
        }
        // A browser cannot set the header: the token may come as the first message instead.
        // One that gives none in time held a slot for nothing: that counts as a failure.
        client.tokenTimer = new QTimer(socket);
        client.tokenTimer->setSingleShot(true);
        connect(client.tokenTimer, &QTimer::timeout, this, [this, socket] {
            throttle_.failed(socket->peerAddress(), AuthThrottle::Clock::now());
            closeClient(socket, QStringLiteral("no token"));
        });
        client.tokenTimer->start(kTokenWaitMs);
    }
}

std::optional<TokenStore::Entry> RemoteServer::tokenEntry(QByteArrayView token)
{
    if (token.isEmpty())
        return std::nullopt;
    // A token revoked by another process a moment ago is refused now, not once the folder's
    // watcher is heard.
    if (tokens_.refresh())
        tokensMoved();
    return tokens_.entryOf(token);
}

void RemoteServer::tokensMoved()
{
    std::vector<QWebSocket*> revoked;
    for (const auto& [socket, client] : clients_)
        if (client.authenticated && !tokens_.holds(client.tokenName, client.tokenHash))
            revoked.push_back(socket);
    for (QWebSocket* socket : revoked) {
        qInfo().noquote() << "Remote client" << socket->peerAddress().toString() << "closed: its token"
                          << clients_[socket].tokenName << "was revoked";
        closeClient(socket, QStringLiteral("token revoked"));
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
    updateLevelsWanted();
}

void RemoteServer::authenticate(QWebSocket* socket, const TokenStore::Entry& token)
{
    Client& client = clients_[socket];
    client.authenticated = true;
    client.tokenName = token.name;
    client.tokenHash = token.hash;
    client.caller = Caller {token.name.toStdString(), token.role};
    if (client.tokenTimer)
        client.tokenTimer->stop();
    // Its connection has done with the limits of the unauthenticated.
    const auto upgrade = std::find_if(upgrades_.begin(), upgrades_.end(), [socket](const Upgrading& u) {
        return u.port == socket->peerPort() && u.peer.isEqual(socket->peerAddress(), QHostAddress::TolerantConversion);
    });
    if (upgrade != upgrades_.end()) {
        delete upgrade->deadline;
        upgrades_.erase(upgrade);
    }
    if (!queueTimer_.isActive())
        queueTimer_.start();
    if (client.page) {
        // The page asks for the whole state itself, as it does in the window (uiReady).
        RemotePageChannel::Peer peer;
        peer.send = [socket](const QString& message) { socket->sendTextMessage(message); };
        peer.behind = [socket] { return socket->bytesToWrite() > kLevelsQueuedBytes; };
        peer.refused = [this, socket](const QString& reason) {
            qWarning().noquote() << "Remote page" << socket->peerAddress().toString() << "refused:" << reason;
            closeClient(socket, reason);
        };
        client.channel = std::make_unique<RemotePageChannel>(bridge_, std::move(peer));
        return;
    }
    // The others hear what moved first; the new client starts from the whole state they now
    // hold, as the page does.
    publish(state_.snapshot());
    updateLevelsWanted();
    const RoutingSnapshot& shown = *shown_;
    const QJsonValue revision = qint64(shown.revision);
    send(socket, QStringLiteral("ready"), QJsonObject(), revision);
    send(socket, QStringLiteral("sourcesUpdated"), RemoteDocuments::sources(shown, levels_, false), revision);
    send(socket, QStringLiteral("sendersUpdated"), RemoteDocuments::senders(shown), revision);
    send(socket, QStringLiteral("connectionsUpdated"), RemoteDocuments::connections(shown), revision);
    send(socket, QStringLiteral("senderFailuresUpdated"), RemoteDocuments::failures(shown), revision);
    send(socket, QStringLiteral("listenUpdated"), RemoteDocuments::listen(shown), revision);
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
        const std::optional<TokenStore::Entry> token = tokenEntry(candidate);
        if (!token) {
            const auto now = AuthThrottle::Clock::now();
            if (throttle_.blockedFor(socket->peerAddress(), now).count() == 0)
                throttle_.failed(socket->peerAddress(), now);
            client.tokenTimer->stop();
            // A page sends its channel's first message right behind the token. Closed at once,
            // that message would lie unread and the socket end in a reset, which can lose the
            // close frame and its reason before the browser reads them.
            QTimer::singleShot(200, socket, [this, socket] { closeClient(socket, QStringLiteral("unauthorized")); });
            return;
        }
        authenticate(socket, *token);
        return;
    }
    // A token revoked meanwhile asks nothing more.
    if (tokens_.refresh())
        tokensMoved();
    if (!client.authenticated)
        return;
    if (client.page) {
        // What the page asks is its token's: a view page reads and listens only.
        const Caller caller = client.caller;
        const RoutingService::ActingAs acting(caller);
        if (client.channel)
            client.channel->received(text);
        return;
    }
    const QJsonObject message = QJsonDocument::fromJson(text.toUtf8()).object();
    if (message.size() == 1 && message.value("subscribe") == QLatin1String("levels")) {
        client.levels = true;
        updateLevelsWanted();
        return;
    }
    if (message.size() == 1 && message.value("unsubscribe") == QLatin1String("levels")) {
        client.levels = false;
        updateLevelsWanted();
        return;
    }
    send(socket, QStringLiteral("error"),
         RemoteDocuments::error(QStringLiteral("expected {\"subscribe\":\"levels\"} or {\"unsubscribe\":\"levels\"}")));
}

void RemoteServer::send(QWebSocket* socket, const QString& event, const QJsonValue& data, const QJsonValue& revision)
{
    // A client that does not read is not let to pile up the service's memory: it loses its
    // levels first (the next ones say the same), and past the limit the connection.
    const qint64 queued = socket->bytesToWrite();
    if (queued > kMaxQueuedBytes) {
        closeClient(socket, QStringLiteral("too far behind: %1 bytes unread").arg(queued));
        return;
    }
    if (queued > kLevelsQueuedBytes && event == QLatin1String("levels"))
        return;
    QJsonObject message {{"event", event}, {"data", data}};
    if (!revision.isUndefined())
        message.insert("revision", revision);
    socket->sendTextMessage(QString::fromUtf8(compact(message)));
}

void RemoteServer::checkQueues()
{
    std::vector<QWebSocket*> behind;
    for (const auto& [socket, client] : clients_)
        if (client.authenticated && socket->bytesToWrite() > kMaxQueuedBytes)
            behind.push_back(socket);
    for (QWebSocket* socket : behind)
        closeClient(socket, QStringLiteral("too far behind: %1 bytes unread").arg(socket->bytesToWrite()));
    if (clients_.empty())
        queueTimer_.stop();
}

void RemoteServer::broadcast(const QString& event, const QJsonValue& data, const QJsonValue& revision)
{
    for (const auto& [socket, client] : clients_)
        if (client.authenticated && !client.page)
            send(socket, event, data, revision);
}

void RemoteServer::stateMoved()
{
    publish(state_.snapshot());
    if (!waiting_.empty())
        answerWaiting();
}

void RemoteServer::publish(const std::shared_ptr<const RoutingSnapshot>& now)
{
    if (!now || now == shown_)
        return;
    const std::shared_ptr<const RoutingSnapshot> before = std::exchange(shown_, now);
    const RoutingSnapshot::Changes changes = RoutingSnapshot::changes(*before, *now);
    if (changes.empty())
        return;
    // Which of the documents moved: each sender's fields are in one or two of them.
    bool connections = false;
    bool failures = false;
    QJsonArray delays;
    for (const std::string& name : changes.sendersRemoved) {
        const RoutingSnapshot::Sender& gone = before->senders.at(name);
        connections = connections || !gone.videoSource.empty() ||
                      std::any_of(gone.channels.begin(), gone.channels.end(),
                                  [](const SenderChannel& c) { return !c.inputs.empty(); });
        failures = failures || !gone.failure.empty();
    }
    for (const std::string& name : changes.sendersChanged) {
        const RoutingSnapshot::Sender& after = now->senders.at(name);
        const auto old = before->senders.find(name);
        const RoutingSnapshot::Sender fresh;
        const RoutingSnapshot::Sender& was = old == before->senders.end() ? fresh : old->second;
        const bool isNew = old == before->senders.end();
        connections = connections || !sameRoutes(was.channels, after.channels) || was.videoSource != after.videoSource;
        failures = failures || was.failure != after.failure;
        if (!isNew && was.delayMs != after.delayMs)
            delays.append(QJsonObject {{"senderName", text(name)}, {"senderDelay", after.delayMs}});
    }
    const bool sources = !changes.sourcesChanged.empty() || !changes.sourcesRemoved.empty();
    // The senders document shows each channel's label, or that of what feeds it: a source's
    // label moves it too. Sent when it reads otherwise than the one sent last.
    bool senders = false;
    if (!changes.sendersChanged.empty() || !changes.sendersRemoved.empty() || sources) {
        QJsonObject document = RemoteDocuments::senders(*now);
        senders = document != shownSenders_;
        shownSenders_ = std::move(document);
    }
    const QJsonValue revision = qint64(now->revision);
    if (sources)
        broadcast(QStringLiteral("sourcesUpdated"), RemoteDocuments::sources(*now, levels_, false), revision);
    if (senders)
        broadcast(QStringLiteral("sendersUpdated"), shownSenders_, revision);
    if (connections)
        broadcast(QStringLiteral("connectionsUpdated"), RemoteDocuments::connections(*now), revision);
    if (failures)
        broadcast(QStringLiteral("senderFailuresUpdated"), RemoteDocuments::failures(*now), revision);
    for (const QJsonValue& delay : delays)
        broadcast(QStringLiteral("setAVDelaySignal"), delay, revision);
    if (changes.listenChanged)
        broadcast(QStringLiteral("listenUpdated"), RemoteDocuments::listen(*now), revision);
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
    if (healthChanged)
        broadcast(QStringLiteral("sourcesUpdated"), RemoteDocuments::sources(*shown_, levels_, false),
                  qint64(shown_->revision));
    // The bridge's own pace (its one meters' timer) is the events' pace.
    for (const auto& [socket, client] : clients_)
        if (client.authenticated && client.levels && !client.page)
            send(socket, QStringLiteral("levels"), levels_);
}

void RemoteServer::updateLevelsWanted()
{
    // The sources' health comes with the levels, and GET /sources tells it with no client
    // connected (a rack machine with no screen): the server wants them while it listens. The
    // bridge's timer rests while nothing can move a meter.
    const bool wanted = port_ != 0;
    if (wanted == levelsWanted_)
        return;
    levelsWanted_ = wanted;
    bridge_.wantLevels(this, wanted);
}
