// The remote control interface: a JSON API over HTTP(S) under /api/v1 (remote/openapi.json), an
// event stream over a WebSocket (/api/v1/events) and the routing page itself, on the bridge over
// a web channel of its own (/api/v1/channel); all but the page's static files behind the access
// token. Changes go through the routing service, which holds every rule for every front end; an
// answer and the events tell what the routing state holds once the change is in force.
#pragma once

#include "AuthThrottle.h"
#include "RemoteRequest.h"
#include "RemoteSettings.h"
#include "TokenStore.h"
#include "controller/Caller.h"

#include <QElapsedTimer>
#include <QFileSystemWatcher>
#include <QHostAddress>
#include <QHttpServerResponder>
#include <QJsonObject>
#include <QObject>
#include <QPointer>
#include <QSet>
#include <QString>
#include <QTimer>

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <vector>

class QHttpServerRequest;
class DiscoverySettings;
class EngineBridge;
class RoutingService;
class RoutingState;
struct RoutingResult;
struct RoutingSnapshot;
class RemotePageChannel;
class QTcpServer;
class QTcpSocket;
class QWebSocket;

// GUI thread, all of it: the bridge's thread. The bridge's signals from other threads arrive
// queued, and so does each new revision of the routing state.
class RemoteServer : public QObject {
    Q_OBJECT
public:
    RemoteServer(EngineBridge& bridge, RemoteSettings settings, QObject* parent = nullptr);
    ~RemoteServer() override;

    // Reads the tokens (the old single token becomes the administrator's), then listens; false
    // with *error set when either fails. With no token yet it listens and admits no one until
    // one is made (veltrane --make-token, which the running server hears).
    bool listen(QString* error);
    // The port listened on (the one chosen when the settings asked for 0).
    quint16 port() const { return port_; }

    // Another interface served under `prefix` ("/x-nmos/": the NMOS APIs), behind the same
    // admission, limits, token and origin checks as the JSON API. Before listen.
    struct MountedRequest {
        QByteArray method;
        QByteArray path;  // percent-encoded, as it came
        QByteArray body;
    };
    struct MountedReply {
        int status = 200;
        QByteArray body;  // JSON; empty: none
        QByteArray allow;
        // Not 0: answered by `inForce` once the routing state holds this revision.
        uint64_t waitFor = 0;
        std::function<MountedReply()> inForce;
    };
    using MountedHandler = std::function<MountedReply(const MountedRequest&)>;
    void mount(const QByteArray& prefix, MountedHandler handler);

    // NDI discovery's settings, served under /api/v1/settings/discovery; without them that route
    // answers 404. Before listen; they outlive the server.
    void setDiscoverySettings(DiscoverySettings* settings) { discovery_ = settings; }

    // Open HTTP connections beyond this are answered 503 and closed; so are those of an address
    // that holds settings.connectionsPerAddress already.
    static constexpr int kMaxConnections = 64;
    // Upgraded connections of one address that have not given the token yet (a handshake under
    // way, a WebSocket waiting for its first message); one more is refused.
    static constexpr int kMaxUnauthenticatedPerAddress = 4;
    // TLS handshakes under way from one address; one more is closed before it starts.
    static constexpr int kMaxHandshakesPerAddress = 4;
    static constexpr int kHandshakeTimeoutMs = 3000;
    // A connection this old that has sent nothing gives its place to a new one when all are taken.
    static constexpr int kSilentEvictMs = 2000;
    // Descriptors left to the engine (NDI's sockets, the autosave, the log) under the process's
    // limit: the interface holds no more sockets than the limit less these.
    static constexpr int kReservedDescriptors = 256;
    // Bytes queued for one WebSocket that does not read: past the first the levels are dropped,
    // past the second it is closed.
    static constexpr qint64 kLevelsQueuedBytes = 256 * 1024;
    static constexpr qint64 kMaxQueuedBytes = 4 * 1024 * 1024;
    // WebSocket clients (event streams and pages together) beyond this are closed at once.
    static constexpr int kMaxEventClients = 16;
    // A request's line, headers and body together; past it the connection is answered 413 and
    // closed (Qt HttpServer 6.4 keeps whatever arrives).
    static constexpr qint64 kMaxRequestBytes = RemoteRequest::kMaxBodyBytes + 16 * 1024;
    static constexpr int kMaxMessageBytes = 4096;
    static constexpr int kTokenWaitMs = 5000;
    // Requests of one connection held behind an answer that waits; one more closes it.
    static constexpr int kMaxQueuedRequests = 32;
    static constexpr int kMaxAuthFailures = 10;
    static constexpr int kAuthWindowSeconds = 60;

private:
    class Http;
    struct Connection {
        QPointer<QTcpSocket> socket;
        QHostAddress peer;
        qint64 bytes = 0;
        QTimer* idle = nullptr;  // the socket's own: closes it when no whole request comes
        bool http10 = false;     // the request line being read said HTTP/1.0
        bool closeAfter = false; // the client asked for the connection to end with the answer
        bool trusted = false;    // it brought the token once: it gets the longer idle time-out
        QElapsedTimer opened {};
    };
    // A connection that left the HTTP connections for a WebSocket and has not given the token
    // yet: aborted when it has not by kTokenWaitMs and a margin.
    struct Upgrading {
        QPointer<QTcpSocket> socket;
        QHostAddress peer;
        quint16 port = 0;
        QTimer* deadline = nullptr;
        bool authorized = false;  // its request brought the right token: not held to their limit
    };
    struct Client {
        bool authenticated = false;
        // The token it gave: revoked, the client is closed.
        QString tokenName;
        QByteArray tokenHash;
        Caller caller {"", Caller::Role::View};
        bool levels = false;
        QTimer* tokenTimer = nullptr;
        // A browser page's web channel (/api/v1/channel), made once its token is taken; none for
        // an event stream.
        bool page = false;
        std::unique_ptr<RemotePageChannel> channel;
    };
    // Which document answers a change.
    enum class Answer { None, Senders, Connections, Sources, Listen, Mounted };
    struct Reply {
        int status = 200;
        QJsonObject body;
        QByteArray retryAfter;
        QByteArray allow;
        QByteArray raw;  // sent as is (openapi.json) when not empty
        // A change the service accepted: answered with `answer` once `revision` is in force.
        Answer answer = Answer::None;
        uint64_t revision = 0;
        std::function<Reply()> later;  // Answer::Mounted: the answer once in force
    };
    // What serve reads of a request, copied: a request may wait behind an answer that waits.
    struct Incoming {
        QByteArray method;
        QByteArray path;
        QByteArray query;
        QByteArray contentType;
        QByteArray origin;
        QByteArray authorization;
        QByteArray body;
        QHostAddress peer;
    };
    // The token's entry, the file read again first when it moved.
    std::optional<TokenStore::Entry> tokenEntry(QByteArrayView token);
    // Closes the WebSockets whose token is no longer there.
    void tokensMoved();
    // A request of a connection whose earlier answer waits: answered after it, in order.
    struct Queued {
        Incoming request;
        QHttpServerResponder responder;
    };
    // An answer that waits for its change to be in force.
    struct Waiting {
        QPointer<QTcpSocket> socket;
        QHttpServerResponder responder;
        Answer answer;
        uint64_t revision;
        QElapsedTimer since;
        std::function<Reply()> later;
    };

    bool admit(QTcpSocket* socket);
    // Before a TLS handshake starts on an accepted descriptor: false closes it.
    bool mayHandshake(const QHostAddress& peer);
    int socketsHeld();
    int heldBy(const QHostAddress& peer);
    // After an answer: ends the connection when its client asked so.
    void answered(QTcpSocket* socket);
    // Closes the WebSockets that fell too far behind (pages write through their channel).
    void checkQueues();
    void countBytes(QTcpSocket* socket);
    // An upgrade to an event stream: the connection leaves the HTTP connections' count and
    // their idle time-out.
    void upgrading(QTcpSocket* socket, bool authorized);
    // A request that names an upgrade but is not a whole one: 400, and closed.
    void refuseUpgrade(QTcpSocket* socket, const char* reason);
    void judged(QTcpSocket* socket, bool keepAlive);
    bool http10(QTcpSocket* socket) const;
    void handle(const QHttpServerRequest& request, QTcpSocket* socket);
    void respond(const Incoming& request, QHttpServerResponder&& responder, QTcpSocket* socket);
    // The page's static files; false when the path is not one of them.
    bool serveStatic(const Incoming& request, QHttpServerResponder& responder);
    Reply serve(const Incoming& request);
    static Reply errorReply(int status, const QString& message);
    Reply apply(const RemoteRequest& request);
    static Reply mountedReply(const MountedReply& mounted);
    Reply applyConfig(const RemoteRequest& request);
    // A change's answer: its refusal, or the document once its revision is in force.
    // `guarded`: the request named what it expected to undo (a source feeding a channel).
    // `failedStatus`: what the engine's "could not" is for this request (500 unless said).
    Reply replyTo(const RoutingResult& result, Answer answer, bool guarded = false, int failedStatus = 500);
    // The router-mixer's operations: gains, polarities, faders, mutes, labels and listen.
    Reply applyMixer(const RemoteRequest& request);
    Reply inForce(Answer answer, uint64_t revision);
    void write(const Reply& reply, QHttpServerResponder&& responder);
    // Whether a "not there" of a guarded request is its guard's: the service says "not there"
    // alike for a sender and for a guard, so the sender (and channel, >= 0) being there leaves
    // the guard.
    bool guardOnly(const QString& sender, int channel) const;
    bool waitsOn(QTcpSocket* socket) const;
    // Answers the waiting changes now in force, and those waiting too long; then what their
    // connections asked next.
    void answerWaiting();
    // The time-out of the answer that has waited longest, or none when none waits.
    void timeWaiting();
    void answerBacklog(QTcpSocket* socket);
    bool originAllowed(const QString& origin) const;
    QString configPath(const QString& name, bool mustExist, Reply& refusal) const;

    void takeWebSockets();
    void clientMessage(QWebSocket* socket, const QString& text);
    void authenticate(QWebSocket* socket, const TokenStore::Entry& token);
    void closeClient(QWebSocket* socket, const QString& reason);
    void dropClient(QWebSocket* socket);
    void send(QWebSocket* socket, const QString& event, const QJsonValue& data, const QJsonValue& revision = {});
    // To every authenticated event stream.
    void broadcast(const QString& event, const QJsonValue& data, const QJsonValue& revision = {});

    // GUI thread, once the bridge has taken a new revision of the routing state.
    void stateMoved();
    // Sends every event stream the documents that moved between the snapshot they were last
    // sent and `now`.
    void publish(const std::shared_ptr<const RoutingSnapshot>& now);
    void levelsArrived(const QString& text);
    // The bridge's meters run while a page is ready or an event stream listens.
    void updateLevelsWanted();

    EngineBridge& bridge_;
    RoutingService& routing_;
    RoutingState& state_;
    const RemoteSettings settings_;
    TokenStore tokens_;
    // The tokens' folder: another process (the command line) that makes or revokes one is heard.
    QFileSystemWatcher tokenWatcher_;
    AuthThrottle throttle_ {kMaxAuthFailures, std::chrono::seconds(kAuthWindowSeconds)};
    std::unique_ptr<Http> http_;
    quint16 port_ = 0;
    QString scheme_;
    QSet<QString> originHosts_;
    // Set in veltrane.conf: the only origins accepted, "scheme://host:port".
    QSet<QString> origins_;
    std::vector<Connection> connections_;
    std::vector<Upgrading> upgrades_;
    struct Handshake {
        QPointer<QTcpSocket> socket;
        QHostAddress peer;
    };
    std::vector<Handshake> handshakes_;
    int descriptorCap_ = 0;
    QTimer queueTimer_;
    std::map<QWebSocket*, Client> clients_;
    std::vector<std::pair<QByteArray, MountedHandler>> mounts_;
    DiscoverySettings* discovery_ = nullptr;

    // The snapshot the event streams were last sent, and the senders document of it (a source's
    // label moves what the sender channels it feeds show).
    std::shared_ptr<const RoutingSnapshot> shown_;
    QJsonObject shownSenders_;
    std::list<Waiting> waiting_;
    std::map<QTcpSocket*, std::deque<Queued>> backlog_;
    QTimer waitingTimer_;
    QJsonObject levels_;
    bool levelsWanted_ = false;
};
