// The remote interface over a real engine (clocked by the test): real HTTP(S) requests and
// WebSocket clients on a free port of the loopback, what they change in the engine, what they are
// refused, and that every client, the engine and its file agree on the routing.
#include "RemotePageChannel.h"
#include "support/ChannelRoute.h"
#include "RemoteServer.h"
#include "DiscoveryRoutes.h"
#include "LockRoutes.h"
#include "SceneRoutes.h"
#include "TokenRoutes.h"
#include "TokenStore.h"
#include "controller/MappingFile.h"
#include "controller/RoutingRules.h"
#include "ui/EngineBridge.h"
#include "ui/RoutingPage.h"
#include "ui/WindowTokens.h"

#include "support/RemoteToken.h"
#include "support/EventLoopWait.h"
#include "support/RemoteFixture.h"
#include "support/RuntimeDir.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QNetworkProxy>
#include <QDir>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QMetaMethod>
#include <QMetaProperty>
#include <QNetworkRequest>
#include <QProcess>
#include <QSslCertificate>
#include <QSslError>
#include <QSslSocket>
#include <QStandardPaths>
#include <QTcpSocket>
#include <QTimer>
#include <QWebSocket>

#include <algorithm>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <sstream>
#include <tuple>
#include <vector>

namespace {

// One audio route, channels from 1: the form every view of the routing is brought to here.
using Route = std::tuple<std::string, int, std::string, int>;  // sender, channel, source, channel
using Routes = std::set<Route>;

Routes routesOf(const QJsonObject& connections)
{
    Routes routes;
    for (const QJsonValue& v : connections.value("connections").toArray()) {
        const QJsonObject c = v.toObject();
        routes.emplace(c.value("senderName").toString().toStdString(), c.value("senderChannel").toInt(),
                       c.value("sourceName").toString().toStdString(), c.value("sourceChannel").toInt());
    }
    return routes;
}

QJsonObject withoutRevision(QJsonObject document)
{
    document.remove("revision");
    return document;
}

struct Response {
    int status = 0;  // 0: no whole answer came
    QByteArray body;
    QJsonObject json;
    QString error;  // the socket's, when no whole answer came
    bool timedOut = false;
    QByteArray header(const char* name) const { return headers.value(name); }
    QHash<QByteArray, QByteArray> headers;  // names in lower case
};

// An HTTP/1.1 client on the test's own thread, over one kept-alive connection as a browser's
// would be. Qt's QNetworkAccessManager does its HTTP on a thread of its own and hands each reply
// over through Qt's event queue, whose locks are in the uninstrumented Qt library: the thread
// sanitizer would take every reply for a race, and only Qt's generic containers could be named
// to silence it.
class HttpClient {
public:
    // head: the request line and the headers, each ending in CRLF; Host and Content-Length are
    // added here.
    Response send(bool tls, quint16 port, const QList<QSslError>& expectedSslErrors, const QByteArray& head,
                  const QByteArray& body, int limitMs)
    {
        // A kept-alive connection the server closed meanwhile is tried once more anew.
        for (int attempt = 0; attempt < 2; ++attempt) {
            const bool reused = connect(tls, port, expectedSslErrors);
            Response r;
            QByteArray request = head + "Host: 127.0.0.1:" + QByteArray::number(port) + "\r\n";
            request += "Content-Length: " + QByteArray::number(body.size()) + "\r\n\r\n" + body;
            socket_->write(request);
            QByteArray in;
            bool closed = false;
            const bool answered = waitFor(
                [&] {
                    in += socket_->readAll();
                    if (socket_->state() == QAbstractSocket::UnconnectedState)
                        closed = true;
                    return parse(in, closed, r) || closed;
                },
                limitMs);
            if (r.status != 0) {
                if (r.headers.value("connection").toLower() == "close")
                    socket_.reset();
                return r;
            }
            r.error = socket_->errorString();
            r.timedOut = !answered;
            socket_.reset();
            if (!answered || !in.isEmpty() || !reused)
                return r;
        }
        return {};
    }

private:
    // True when the connection in use was made for an earlier request.
    bool connect(bool tls, quint16 port, const QList<QSslError>& expectedSslErrors)
    {
        if (socket_ && tls_ == tls && port_ == port && socket_->state() == QAbstractSocket::ConnectedState)
            return true;
        socket_ = std::make_unique<QSslSocket>();
        tls_ = tls;
        port_ = port;
        if (tls) {
            socket_->ignoreSslErrors(expectedSslErrors);
            socket_->connectToHostEncrypted("127.0.0.1", port);
            waitFor([&] { return socket_->isEncrypted() || socket_->state() == QAbstractSocket::UnconnectedState; });
        } else {
            socket_->connectToHost(QHostAddress::LocalHost, port);
            waitFor([&] { return socket_->state() != QAbstractSocket::ConnectingState &&
                                 socket_->state() != QAbstractSocket::HostLookupState; });
        }
        return false;
    }

    // A whole answer in `in` (or all of it, the connection closed) goes into r.
    static bool parse(const QByteArray& in, bool closed, Response& r)
    {
        if (in.size() >= 5 && !in.startsWith("HTTP/"))
            return true;  // not HTTP: no answer
        const qsizetype end = in.indexOf("\r\n\r\n");
        if (end < 0)
            return false;
        const QList<QByteArray> lines = in.left(end).split('\n');
        QHash<QByteArray, QByteArray> headers;
        for (qsizetype i = 1; i < lines.size(); ++i) {
            const qsizetype colon = lines[i].indexOf(':');
            if (colon > 0)
                headers.insert(lines[i].left(colon).trimmed().toLower(), lines[i].mid(colon + 1).trimmed());
        }
        QByteArray body = in.mid(end + 4);
        if (headers.value("transfer-encoding").toLower() == "chunked") {
            QByteArray whole;
            qsizetype at = 0;
            for (;;) {
                const qsizetype lineEnd = body.indexOf("\r\n", at);
                if (lineEnd < 0)
                    return false;
                bool ok = false;
                const qsizetype size = body.mid(at, lineEnd - at).split(';').first().trimmed().toLongLong(&ok, 16);
                if (!ok || body.size() < lineEnd + 2 + size + 2)
                    return false;
                if (size == 0)
                    break;
                whole += body.mid(lineEnd + 2, size);
                at = lineEnd + 2 + size + 2;
            }
            body = whole;
        } else if (headers.contains("content-length")) {
            const qsizetype length = headers.value("content-length").toLongLong();
            if (body.size() < length)
                return false;
            body.truncate(length);
        } else if (!closed) {
            return false;  // the body ends with the connection
        }
        const QList<QByteArray> status = lines[0].trimmed().split(' ');
        r.status = status.size() > 1 ? status[1].toInt() : 0;
        r.body = body;
        r.json = QJsonDocument::fromJson(body).object();
        r.headers = headers;
        return true;
    }

    std::unique_ptr<QSslSocket> socket_;
    bool tls_ = false;
    quint16 port_ = 0;
};

// A client that sends its requests down one connection without waiting for the answers, as
// several front ends at once would, and takes the answers in order as they come (each with its
// Content-Length). On the test's thread, like HttpClient.
class PipelinedClient {
public:
    explicit PipelinedClient(quint16 port) : port_(port)
    {
        QObject::connect(&socket_, &QTcpSocket::readyRead, [this] {
            in_ += socket_.readAll();
            take();
        });
        socket_.connectToHost(QHostAddress::LocalHost, port);
    }
    void send(const QByteArray& head, const QByteArray& body)
    {
        ++sent_;
        socket_.write(head + "Host: 127.0.0.1:" + QByteArray::number(port_) + "\r\nContent-Length: " +
                      QByteArray::number(body.size()) + "\r\n\r\n" + body);
    }
    bool done() const { return answers.size() == sent_ || socket_.state() == QAbstractSocket::UnconnectedState; }
    size_t sent() const { return sent_; }
    std::vector<std::pair<int, QByteArray>> answers;  // status and body, in order

private:
    void take()
    {
        for (;;) {
            const qsizetype end = in_.indexOf("\r\n\r\n");
            if (end < 0)
                return;
            const QList<QByteArray> lines = in_.left(end).split('\n');
            qsizetype length = 0;
            for (const QByteArray& line : lines)
                if (line.toLower().startsWith("content-length:"))
                    length = line.mid(15).trimmed().toLongLong();
            if (in_.size() < end + 4 + length)
                return;
            const QList<QByteArray> status = lines[0].trimmed().split(' ');
            answers.emplace_back(status.size() > 1 ? status[1].toInt() : 0, in_.mid(end + 4, length));
            in_.remove(0, end + 4 + length);
        }
    }

    quint16 port_;
    QTcpSocket socket_;
    QByteArray in_;
    size_t sent_ = 0;
};

// An event client: every message it got, as JSON.
class EventClient {
public:
    explicit EventClient(const QUrl& url, const QByteArray& token = {}, const QByteArray& origin = {})
    {
        QObject::connect(&socket, &QWebSocket::textMessageReceived, [this](const QString& text) {
            messages.push_back(QJsonDocument::fromJson(text.toUtf8()).object());
        });
        QObject::connect(&socket, &QWebSocket::disconnected, [this] { closed = true; });
        QNetworkRequest request(url);
        if (!token.isEmpty())
            request.setRawHeader("Authorization", "Bearer " + token);
        if (!origin.isEmpty())
            request.setRawHeader("Origin", origin);
        socket.open(request);
    }
    bool ready() const { return count("ready") > 0; }
    // The last message of an event; empty when none came.
    QJsonObject last(const QString& event) const
    {
        for (auto it = messages.rbegin(); it != messages.rend(); ++it)
            if (it->value("event").toString() == event)
                return *it;
        return {};
    }
    int count(const QString& event) const
    {
        int n = 0;
        for (const QJsonObject& m : messages)
            n += m.value("event").toString() == event;
        return n;
    }
    QWebSocket socket;
    std::vector<QJsonObject> messages;
    bool closed = false;
};

class Remote : public RemoteFixture {
protected:
    QString scheme() const { return settings.tlsCertificatePath.isEmpty() ? "http" : "https"; }
    QUrl url(const QString& path) const
    {
        return QUrl(scheme() + "://127.0.0.1:" + QString::number(server->port()) + path);
    }
    QUrl eventsUrl() const
    {
        return QUrl((scheme() == "https" ? "wss" : "ws") + QString("://127.0.0.1:") + QString::number(server->port()) +
                    "/api/v1/events");
    }

    Response call(const QByteArray& method, const QString& path, const QByteArray& body = {},
                  const QList<QPair<QByteArray, QByteArray>>& headers = {}, bool authorize = true)
    {
        const QUrl target = url(path);
        QByteArray head = method + " " + target.path(QUrl::FullyEncoded).toLatin1();
        if (target.hasQuery())
            head += "?" + target.query(QUrl::FullyEncoded).toLatin1();
        head += " HTTP/1.1\r\n";
        if (authorize)
            head += "Authorization: Bearer " + token + "\r\n";
        const bool typed = std::any_of(headers.begin(), headers.end(),
                                       [](const auto& h) { return h.first.toLower() == "content-type"; });
        if (!body.isEmpty() && !typed)
            head += "Content-Type: application/json\r\n";
        for (const auto& [name, value] : headers)
            head += name + ": " + value + "\r\n";
        const Response r = http.send(scheme() == "https", server->port(), expectedSslErrors, head, body, 20000);
        EXPECT_FALSE(r.timedOut) << path.toStdString();
        return r;
    }
    Response get(const QString& path) { return call("GET", path); }

    // The engine applies what the commands queued, as at the next block.
    void applyQueue() { bridge.controller().processQueue(); }
    // A source found on the network with its channels counted.
    void knowSource(const std::string& name, int channels)
    {
        bridge.controller().commands().sourceListChanged({name});
        bridge.controller().commands().updateSourceChannelCounts(name, channels);
        applyQueue();
    }
    // A sender made through the interface, in force.
    void addSender(const QString& name, int channels)
    {
        const Response r = call("POST", "/api/v1/senders",
                                QJsonDocument(QJsonObject {{"name", name}, {"channels", channels}}).toJson());
        ASSERT_EQ(r.status, 200) << r.body.toStdString();
    }
    std::shared_ptr<const RoutingSnapshot> snapshot() { return bridge.controller().state().snapshot(); }
    // The audio routes in the engine's own tables.
    Routes engineRoutes()
    {
        Routes routes;
        std::lock_guard<std::mutex> lock(bridge.controller().blocks().queueMutex());
        for (const auto& [name, record] : bridge.controller().blocks().ndiSendersData()) {
            const std::vector<ChannelRoute> channels = routesOf(record->channels);
            for (size_t i = 0; i < channels.size(); ++i)
                if (channels[i].sourceChannel >= 0)
                    routes.emplace(name, int(i) + 1, channels[i].sourceName, channels[i].sourceChannel + 1);
        }
        return routes;
    }
    ChannelRoute mappingOf(const std::string& sender, size_t channel)
    {
        std::lock_guard<std::mutex> lock(bridge.controller().blocks().queueMutex());
        return routeOf(bridge.controller().blocks().ndiSendersData().at(sender)->channels.at(channel));
    }
    // Everything a request could change: what the interface shows and what the engine routes.
    QByteArray state()
    {
        applyQueue();
        QByteArray all = get("/api/v1/senders").body + get("/api/v1/connections").body + get("/api/v1/sources").body +
                         get("/api/v1/configs").body;
        std::lock_guard<std::mutex> lock(bridge.controller().blocks().queueMutex());
        for (const auto& [name, record] : bridge.controller().blocks().ndiSendersData()) {
            all += QByteArray::fromStdString(name) + ":";
            for (const ChannelRoute& m : routesOf(record->channels))
                all += QByteArray::fromStdString(m.sourceName) + "/" + QByteArray::number(m.sourceChannel) + ",";
        }
        return all;
    }

    HttpClient http;
    QList<QSslError> expectedSslErrors;
};

const QByteArray kCrosspoint = R"j({"sourceName":"CAM (a)","sourceChannel":2,"senderName":"Out","senderChannel":1})j";
// kCrosspoint as the connections document lists it: an input at unity, normal.
const QByteArray kConnection = R"j({"sourceName":"CAM (a)","sourceChannel":2,"senderName":"Out","senderChannel":1,
                                    "gainDb":0,"inverted":false})j";

}  // namespace

TEST_F(Remote, ARequestWithoutTheTokenIsRefusedAndRepeatedFailuresAreSlowedDown)
{
    start();
    Response r = call("GET", "/api/v1/senders", {}, {}, false);
    EXPECT_EQ(r.status, 401);
    EXPECT_FALSE(r.json.value("error").toString().isEmpty());
    r = call("GET", "/api/v1/senders", {}, {{"Authorization", "Basic " + token}}, false);
    EXPECT_EQ(r.status, 401);
    EXPECT_EQ(get("/api/v1/senders").status, 200);
    for (int i = 0; i < RemoteServer::kMaxAuthFailures; ++i)
        EXPECT_EQ(call("GET", "/api/v1/senders", {}, {{"Authorization", "Bearer 0123"}}, false).status, 401);
    // Now a wrong token waits for the window to end; the right one does not.
    r = call("GET", "/api/v1/senders", {}, {{"Authorization", "Bearer 0123"}}, false);
    EXPECT_EQ(r.status, 429);
    EXPECT_GT(r.header("retry-after").toInt(), 0);
    EXPECT_EQ(get("/api/v1/senders").status, 200);
}

TEST_F(Remote, RoutingChangesGoThroughTheServiceToTheEngineChannelsCountingFromOne)
{
    start();
    addSender("Out", 2);

    // Answered once in force: the engine routes it by then, and the answer is the state's.
    Response r = call("POST", "/api/v1/connections", kCrosspoint);
    ASSERT_EQ(r.status, 200) << r.body.toStdString();
    EXPECT_EQ(mappingOf("Out", 0).sourceName, "CAM (a)");
    EXPECT_EQ(mappingOf("Out", 0).sourceChannel, 1);
    EXPECT_GE(r.json.value("revision").toInteger(), 1);
    EXPECT_LE(uint64_t(r.json.value("revision").toInteger()), snapshot()->revision);
    EXPECT_EQ(r.json.value("connections").toArray(), QJsonArray {QJsonDocument::fromJson(kConnection).object()});
    EXPECT_EQ(get("/api/v1/connections").json.value("connections").toArray(),
              QJsonArray {QJsonDocument::fromJson(kConnection).object()});

    // A batch: the one route out, two in.
    r = call("POST", "/api/v1/connections/batch",
             R"j({"remove":[)j" + kCrosspoint + R"j(],"add":[
                 {"sourceName":"CAM (a)","sourceChannel":1,"senderName":"Out","senderChannel":1},
                 {"sourceName":"CAM (a)","sourceChannel":2,"senderName":"Out","senderChannel":2}]})j");
    ASSERT_EQ(r.status, 200) << r.body.toStdString();
    EXPECT_EQ(mappingOf("Out", 0).sourceChannel, 0);
    EXPECT_EQ(mappingOf("Out", 1).sourceChannel, 1);

    // One crosspoint out by its sender channel, guarded by the source that feeds it.
    r = call("DELETE", "/api/v1/connections/Out/2", R"j({"sourceName":"CAM (a)","sourceChannel":2})j");
    ASSERT_EQ(r.status, 200) << r.body.toStdString();
    EXPECT_EQ(mappingOf("Out", 1).sourceChannel, -1);

    r = call("PUT", "/api/v1/senders/Out/delay", R"j({"ms":120})j");
    ASSERT_EQ(r.status, 200) << r.body.toStdString();
    r = call("PUT", "/api/v1/senders/Out/video", R"j({"sourceName":"CAM (a)"})j");
    ASSERT_EQ(r.status, 200) << r.body.toStdString();
    for (const QJsonObject& senders : {r.json, get("/api/v1/senders").json}) {
        QJsonObject out;
        for (const QJsonValue& sender : senders.value("senders").toArray())
            if (sender.toObject().value("name") == QLatin1String("Out"))
                out = sender.toObject();
        EXPECT_EQ(out.value("delay").toInt(), 120);
        EXPECT_EQ(out.value("videoSource").toString(), "CAM (a)");
        EXPECT_EQ(out.value("channels").toInt(), 2);
    }

    // All of them go, the video too.
    r = call("DELETE", "/api/v1/connections");
    ASSERT_EQ(r.status, 200) << r.body.toStdString();
    EXPECT_EQ(withoutRevision(r.json), QJsonDocument::fromJson(R"j({"connections":[],"video":[]})j").object());
    EXPECT_EQ(mappingOf("Out", 0).sourceChannel, -1);

    EXPECT_EQ(call("DELETE", "/api/v1/senders/Out").status, 200);
    std::lock_guard<std::mutex> lock(bridge.controller().blocks().queueMutex());
    EXPECT_EQ(bridge.controller().blocks().ndiSendersData().count("Out"), 0u);
}

// A change the service accepted waits for the engine; one the engine does not take up in time is
// answered 504, and what the connection asked behind it is answered after it, in order.
TEST_F(Remote, AChangeIsAnsweredOnceInForceAndA504WhenTheEngineStalls)
{
    settings.inForceWaitMs = 400;
    start();
    addSender("Out", 2);
    engineRuns = false;
    QTcpSocket socket;
    socket.connectToHost(QHostAddress::LocalHost, server->port());
    ASSERT_TRUE(socket.waitForConnected(2000));
    const QByteArray head = "Host: 127.0.0.1\r\nAuthorization: Bearer " + token + "\r\n";
    // Two requests in one write: the change, then a read of what it changed.
    socket.write("POST /api/v1/connections HTTP/1.1\r\n" + head + "Content-Type: application/json\r\nContent-Length: " +
                 QByteArray::number(kCrosspoint.size()) + "\r\n\r\n" + kCrosspoint + "GET /api/v1/connections HTTP/1.1\r\n" +
                 head + "\r\n");
    QByteArray answers;
    const auto both = [&] {
        answers += socket.readAll();
        return answers.count("HTTP/1.1 ") >= 2;
    };
    // Nothing is answered while the engine has not applied it.
    EXPECT_FALSE(waitFor(both, 200)) << answers.toStdString();
    EXPECT_TRUE(answers.isEmpty()) << answers.toStdString();
    ASSERT_TRUE(waitFor(both, 3000)) << answers.toStdString();
    EXPECT_TRUE(answers.startsWith("HTTP/1.1 504")) << answers.toStdString();
    EXPECT_EQ(answers.count("HTTP/1.1 200"), 1) << answers.toStdString();

    // Once the engine runs again the change is in force, and so answered at once.
    engineRuns = true;
    EXPECT_TRUE(waitFor([&] { return mappingOf("Out", 0).sourceChannel == 1; }));
    const Response r = call("POST", "/api/v1/connections", kCrosspoint);
    EXPECT_EQ(r.status, 200) << r.body.toStdString();

    // A connection that piles up more requests behind a waiting answer than are kept is closed.
    engineRuns = false;
    QByteArray pile = "DELETE /api/v1/connections HTTP/1.1\r\n" + head + "\r\n";
    for (int i = 0; i <= RemoteServer::kMaxQueuedRequests; ++i)
        pile += "GET /api/v1/senders HTTP/1.1\r\n" + head + "\r\n";
    socket.write(pile);
    EXPECT_TRUE(waitFor([&] { return socket.state() == QAbstractSocket::UnconnectedState; }, 3000));

    // Answers waiting on two connections, the second begun later, each time out in its turn.
    QTcpSocket early;
    QTcpSocket late;
    QByteArray earlyAnswer;
    QByteArray lateAnswer;
    const QByteArray disconnect = "DELETE /api/v1/connections HTTP/1.1\r\n" + head + "\r\n";
    for (QTcpSocket* s : {&early, &late}) {
        s->connectToHost(QHostAddress::LocalHost, server->port());
        ASSERT_TRUE(s->waitForConnected(2000));
    }
    early.write(disconnect);
    waitFor([] { return false; }, 150);
    late.write(disconnect);
    ASSERT_TRUE(waitFor([&] { return (earlyAnswer += early.readAll()).contains("\r\n\r\n"); }, 3000));
    EXPECT_TRUE(earlyAnswer.startsWith("HTTP/1.1 504")) << earlyAnswer.toStdString();
    ASSERT_TRUE(waitFor([&] { return (lateAnswer += late.readAll()).contains("\r\n\r\n"); }, 3000));
    EXPECT_TRUE(lateAnswer.startsWith("HTTP/1.1 504")) << lateAnswer.toStdString();
    engineRuns = true;
}

TEST_F(Remote, ABadRequestIsRefusedWithAJsonErrorAndChangesNothing)
{
    start();
    knowSource("CAM (a)", 2);
    addSender("Out", 2);
    ASSERT_EQ(call("POST", "/api/v1/connections", kCrosspoint).status, 200);
    QFile existing(dataFolder() + "/kept.vltrnc");
    ASSERT_TRUE(existing.open(QIODevice::WriteOnly));
    existing.write("{broken");
    existing.close();
    // A link out of the folder, to a file that would be written over.
    const QString outside = QString::fromStdString(dir.path()) + "/outside.vltrnc";
    QFile(outside).open(QIODevice::WriteOnly);
    ASSERT_TRUE(QFile::link(outside, dataFolder() + "/out.vltrnc"));
    // One of the application's own senders, as the network names it.
    const QByteArray own = QByteArray::fromStdString(localSourceName("Out"));
    const QByteArray before = state();

    const QList<QPair<QByteArray, QByteArray>> json = {};
    const QList<QPair<QByteArray, QByteArray>> foreign = {{"Origin", "http://evil.example:7474"}};
    const struct {
        const char* what;
        const char* method;
        const char* path;
        QByteArray body;
        QList<QPair<QByteArray, QByteArray>> headers;
        int status;
        const char* why;  // a part of the error's text, when it says why
    } cases[] = {
        {"malformed JSON", "POST", "/api/v1/connections", "{\"sourceName\":", json, 400, "malformed"},
        {"unknown field", "POST", "/api/v1/senders", R"j({"name":"New","channels":2,"x":1})j", json, 400, "\"x\""},
        {"wrong type", "POST", "/api/v1/senders", R"j({"name":"New","channels":"2"})j", json, 400, "integer"},
        {"unknown sender", "POST", "/api/v1/connections",
         R"j({"sourceName":"CAM (a)","sourceChannel":1,"senderName":"Nope","senderChannel":1})j", json, 404, "Nope"},
        {"sender channel out of range", "POST", "/api/v1/connections",
         R"j({"sourceName":"CAM (a)","sourceChannel":1,"senderName":"Out","senderChannel":3})j", json, 404, "channel 3"},
        {"a route from one of our own senders", "POST", "/api/v1/connections",
         R"j({"sourceName":")j" + own + R"j(","sourceChannel":1,"senderName":"Out","senderChannel":2})j", json, 409,
         "own senders"},
        {"a batch with one bad crosspoint", "POST", "/api/v1/connections/batch",
         R"j({"add":[{"sourceName":"CAM (a)","sourceChannel":1,"senderName":"Out","senderChannel":2},
                     {"sourceName":"CAM (a)","sourceChannel":1,"senderName":"Out","senderChannel":9}]})j", json, 404,
         "channel 9"},
        {"a batch removing what is not in force", "POST", "/api/v1/connections/batch",
         R"j({"remove":[{"sourceName":"CAM (a)","sourceChannel":1,"senderName":"Out","senderChannel":1}],
              "add":[{"sourceName":"CAM (a)","sourceChannel":1,"senderName":"Out","senderChannel":2}]})j", json, 404,
         "no connection"},
        {"a sender name in use", "POST", "/api/v1/senders", R"j({"name":"Out","channels":8})j", json, 409, "in use"},
        {"too many channels", "POST", "/api/v1/senders", R"j({"name":"New","channels":5000})j", json, 422, "1024"},
        {"a delay past the rules", "PUT", "/api/v1/senders/Out/delay", R"j({"ms":10001})j", json, 422, "10000"},
        {"a delay of an unknown sender", "PUT", "/api/v1/senders/Nope/delay", R"j({"ms":10})j", json, 404, "Nope"},
        {"video from one of our own senders", "PUT", "/api/v1/senders/Out/video", R"j({"sourceName":")j" + own + R"j("})j",
         json, 409, "own senders"},
        {"a guarded video removal out of date", "DELETE", "/api/v1/senders/Out/video", R"j({"sourceName":"CAM (b)"})j",
         json, 409, "CAM (b)"},
        {"remove an unknown sender", "DELETE", "/api/v1/senders/Nope", {}, json, 404, "Nope"},
        {"a body on remove all", "DELETE", "/api/v1/connections", kCrosspoint, json, 400, "body"},
        {"a stale guard", "DELETE", "/api/v1/connections/Out/1", R"j({"sourceName":"CAM (a)","sourceChannel":1})j", json,
         409, "CAM (a)"},
        {"a guard on an unknown sender", "DELETE", "/api/v1/connections/Nope/1",
         R"j({"sourceName":"CAM (a)","sourceChannel":2})j", json, 404, "Nope"},
        {"a foreign origin", "DELETE", "/api/v1/connections", {}, foreign, 403, "origin"},
        {"the body of a form", "POST", "/api/v1/senders", R"j({"name":"New","channels":2})j",
         {{"Content-Type", "text/plain"}}, 415, ""},
        {"a body over the limit", "POST", "/api/v1/senders", QByteArray(70 * 1024, ' '), json, 413, ""},
        {"a path in the name", "POST", "/api/v1/configs/..%2Foutside.vltrnc/save", {}, json, 400, ""},
        {"a link that leads out", "POST", "/api/v1/configs/out.vltrnc/save", {}, json, 403, ""},
        {"a name not .vltrnc", "POST", "/api/v1/configs/kept.json/save", {}, json, 400, ""},
        {"a file that is not there", "POST", "/api/v1/configs/none.vltrnc/load", {}, json, 404, ""},
        {"a file the checks refuse", "POST", "/api/v1/configs/kept.vltrnc/load", {}, json, 422, ""},
        {"an unknown path", "GET", "/api/v1/../../etc/passwd", {}, json, 404, ""},
        {"a wrong method", "PATCH", "/api/v1/senders", R"j({})j", json, 405, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const Response r = call(c.method, c.path, c.body, c.headers);
        EXPECT_EQ(r.status, c.status) << r.body.toStdString();
        const QString error = r.json.value("error").toString();
        EXPECT_FALSE(error.isEmpty()) << r.body.toStdString();
        EXPECT_TRUE(error.contains(QString::fromUtf8(c.why))) << error.toStdString();
        EXPECT_EQ(state(), before);
    }
    QFile outsideFile(outside);
    ASSERT_TRUE(outsideFile.open(QIODevice::ReadOnly));
    EXPECT_EQ(outsideFile.size(), 0);
}

// The channels of all senders together are bounded as the mapping file bounds them, so that what
// the interface accepts is what the next start restores: a sender of 1024 channels survives a
// restart, and the one that would pass 4096 in all is refused.
TEST(RemoteRestart, SendersTheInterfaceAcceptsAreTheOnesTheNextStartRestores)
{
    RuntimeDir dir;
    RemoteSettings settings;
    settings.address = QHostAddress::LocalHost;
    settings.port = 0;
    settings.tokenPath = QString::fromStdString(dir.path()) + "/remote/token";
    const int channels = RoutingRules::kMaxSenderChannels;
    const auto post = [](RemoteServer& server, const QByteArray& token, const QString& name, int count) {
        HttpClient http;
        const QByteArray head = "POST /api/v1/senders HTTP/1.1\r\nAuthorization: Bearer " + token +
                                "\r\nContent-Type: application/json\r\n";
        const Response r = http.send(false, server.port(), {}, head,
                                     QJsonDocument(QJsonObject {{"name", name}, {"channels", count}}).toJson(), 20000);
        return std::make_pair(r.status, r.json.value("error").toString());
    };
    std::set<std::string> made;
    {
        // On its own clock, as the application runs: the start restores the file, the stop saves it.
        EngineBridge bridge;
        RemoteServer server(bridge, settings);
        ASSERT_TRUE(server.listen(nullptr));
        const QByteArray token = makeRemoteToken(settings);
        ASSERT_FALSE(token.isEmpty());
        long long inAll = 0;
        for (const auto& [name, sender] : bridge.controller().state().snapshot()->senders)
            inAll += (long long)sender.channels.size();
        // As many as fit beside the senders the engine starts with, then one more.
        int n = 0;
        for (; inAll + channels <= RoutingRules::kMaxChannelsInAll; ++n, inAll += channels) {
            const QString name = "Wide " + QString::number(n);
            const auto [status, error] = post(server, token, name, channels);
            ASSERT_EQ(status, 200) << error.toStdString();
            made.insert(name.toStdString());
        }
        ASSERT_GE(n, 1);
        const auto [status, error] = post(server, token, "One too many", channels);
        EXPECT_EQ(status, 422);
        EXPECT_TRUE(error.contains(QString::number(RoutingRules::kMaxChannelsInAll))) << error.toStdString();
        EXPECT_EQ(bridge.controller().state().snapshot()->senders.count("One too many"), 0u);
    }  // the stop saves the mapping file
    EngineBridge again;
    EXPECT_TRUE(waitFor([&] {
        const auto snapshot = again.controller().state().snapshot();
        return std::all_of(made.begin(), made.end(), [&](const std::string& name) {
            const auto it = snapshot->senders.find(name);
            return it != snapshot->senders.end() && it->second.channels.size() == size_t(channels);
        });
    })) << "a sender the interface made is missing after the restart";
}

TEST_F(Remote, ARequestFarOverTheLimitIsCutOffAndTheServerGoesOn)
{
    start();
    const QByteArray before = state();
    // Qt HttpServer 6.4 would keep all of it: the server answers 413 at the bound and closes.
    QTcpSocket socket;
    socket.connectToHost(QHostAddress::LocalHost, server->port());
    ASSERT_TRUE(waitFor([&] { return socket.state() == QAbstractSocket::ConnectedState; }));
    socket.write("POST /api/v1/senders HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer " + token +
                 "\r\nContent-Type: application/json\r\nContent-Length: 8388608\r\n\r\n");
    const QByteArray chunk(64 * 1024, ' ');
    QByteArray answer;
    for (int i = 0; i < 128 && socket.state() == QAbstractSocket::ConnectedState; ++i) {
        socket.write(chunk);
        waitFor([&] { return socket.bytesToWrite() < 256 * 1024 || socket.state() != QAbstractSocket::ConnectedState; },
                2000);
        answer += socket.readAll();
    }
    waitFor([&] { return socket.state() != QAbstractSocket::ConnectedState; }, 5000);
    answer += socket.readAll();
    EXPECT_NE(socket.state(), QAbstractSocket::ConnectedState);
    if (!answer.isEmpty()) {
        EXPECT_TRUE(answer.startsWith("HTTP/1.1 413")) << answer.left(200).toStdString();
    }
    EXPECT_EQ(state(), before);
}

TEST_F(Remote, NamedFilesAreSavedListedAndLoadedInTheDataFolderOnly)
{
    start();
    addSender("Show", 3);
    Response r = call("POST", "/api/v1/configs/show%201.vltrnc/save");
    ASSERT_EQ(r.status, 200) << r.body.toStdString();
    ASSERT_TRUE(QFile::exists(dataFolder() + "/show 1.vltrnc"));
    r = get("/api/v1/configs");
    ASSERT_EQ(r.status, 200);
    ASSERT_EQ(r.json.value("configs").toArray().size(), 1);
    EXPECT_EQ(r.json.value("configs").toArray().at(0).toObject().value("name").toString(), "show 1.vltrnc");

    EXPECT_EQ(call("DELETE", "/api/v1/senders/Show").status, 200);
    applyQueue();
    r = call("POST", "/api/v1/configs/show%201.vltrnc/load");
    ASSERT_EQ(r.status, 202) << r.body.toStdString();
    // The load makes its senders on the housekeeping thread; the clock puts them in force.
    EXPECT_TRUE(waitFor([&] {
        const auto shown = snapshot()->senders.find("Show");
        return shown != snapshot()->senders.end() && shown->second.channels.size() == 3;
    }));
}

TEST_F(Remote, TheDescriptionIsServed)
{
    start();
    const Response r = get("/api/v1/openapi.json");
    ASSERT_EQ(r.status, 200);
    EXPECT_EQ(r.json.value("openapi").toString().left(2), "3.");
    EXPECT_TRUE(r.json.value("paths").toObject().contains("/api/v1/connections/batch"));
}

TEST_F(Remote, OpenConnectionsBeyondTheLimitAreRefused)
{
    settings.connectionsPerAddress = RemoteServer::kMaxConnections;
    start();
    std::vector<std::unique_ptr<QTcpSocket>> sockets;
    for (int i = 0; i < RemoteServer::kMaxConnections; ++i) {
        sockets.push_back(std::make_unique<QTcpSocket>());
        sockets.back()->connectToHost(QHostAddress::LocalHost, server->port());
    }
    ASSERT_TRUE(waitFor([&] {
        return std::all_of(sockets.begin(), sockets.end(),
                           [](const auto& s) { return s->state() == QAbstractSocket::ConnectedState; });
    }));
    // Let the server take each of them.
    waitFor([] { return false; }, 200);
    QTcpSocket extra;
    extra.connectToHost(QHostAddress::LocalHost, server->port());
    ASSERT_TRUE(waitFor([&] { return extra.bytesAvailable() > 0 || extra.state() == QAbstractSocket::UnconnectedState; }));
    EXPECT_TRUE(extra.readAll().startsWith("HTTP/1.1 503"));
    sockets.clear();
    // Once they are closed, requests are served again.
    EXPECT_TRUE(waitFor([&] { return get("/api/v1/senders").status == 200; }));
}

// Connections that bring no whole request in time are closed, however many bytes trickle in,
// so clients that vanished or only hold the line cannot keep every slot; a kept-alive
// connection that goes on asking stays, and so does an event stream, however quiet.
TEST_F(Remote, AConnectionWithNoWholeRequestInTimeIsClosedAndAnEventStreamIsNot)
{
    // Long enough for 64 connections to be made and held together.
    settings.idleTimeoutMs = 3000;
    settings.connectionsPerAddress = RemoteServer::kMaxConnections;
    start();
    knowSource("CAM (a)", 2);
    addSender("Out", 2);
    EventClient events(eventsUrl(), token);
    ASSERT_TRUE(waitFor([&] { return events.ready(); }));
    // As many as leave room for the trickle and for this test's own client of the API.
    std::vector<std::unique_ptr<QTcpSocket>> silent;
    for (int i = 0; i + 2 < RemoteServer::kMaxConnections; ++i) {
        silent.push_back(std::make_unique<QTcpSocket>());
        silent.back()->connectToHost(QHostAddress::LocalHost, server->port());
    }
    QTcpSocket trickle;
    trickle.connectToHost(QHostAddress::LocalHost, server->port());
    ASSERT_TRUE(waitFor([&] {
        return trickle.state() == QAbstractSocket::ConnectedState &&
               std::all_of(silent.begin(), silent.end(),
                           [](const auto& s) { return s->state() == QAbstractSocket::ConnectedState; });
    }));

    // One byte of a request every 100 ms, and kept-alive requests one after another.
    const QByteArray request = "GET /api/v1/senders HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " + token +
                               "\r\n\r\n";
    QTcpSocket keptAlive;
    int sent = 0;
    int answered = 0;
    QElapsedTimer clock;
    clock.start();
    const auto allClosed = [&] {
        if (trickle.state() == QAbstractSocket::ConnectedState && sent < request.size() && clock.elapsed() > 100 * sent)
            trickle.write(request.mid(sent++, 1));
        return trickle.state() == QAbstractSocket::UnconnectedState &&
               std::all_of(silent.begin(), silent.end(),
                           [](const auto& s) { return s->state() == QAbstractSocket::UnconnectedState; });
    };
    ASSERT_TRUE(waitFor(allClosed, 8000));
    EXPECT_LT(sent, request.size()) << "the trickle was cut off before its request was whole";
    keptAlive.connectToHost(QHostAddress::LocalHost, server->port());
    ASSERT_TRUE(keptAlive.waitForConnected(2000));
    for (int i = 0; i < 5; ++i) {
        keptAlive.write(request);
        ASSERT_TRUE(waitFor([&] { return keptAlive.readAll().startsWith("HTTP/1.1 200"); })) << "request " << i;
        ++answered;
        waitFor([] { return false; }, 1000);
    }
    EXPECT_EQ(keptAlive.state(), QAbstractSocket::ConnectedState) << "asked within the time each time";
    EXPECT_EQ(answered, 5);

    // The event stream, quiet all along, is still there and still told of changes.
    EXPECT_FALSE(events.closed);
    ASSERT_EQ(call("POST", "/api/v1/connections", kCrosspoint).status, 200);
    EXPECT_TRUE(waitFor([&] { return events.count("connectionsUpdated") > 1; }));
}

TEST_F(Remote, EventClientsAuthenticateByHeaderOrFirstMessageAndOthersAreClosed)
{
    start();
    EventClient byHeader(eventsUrl(), token);
    EventClient byMessage(eventsUrl());
    QObject::connect(&byMessage.socket, &QWebSocket::connected, [&] { byMessage.socket.sendTextMessage(token); });
    EventClient wrongToken(eventsUrl(), "00000000000000000000000000000000");
    EventClient wrongMessage(eventsUrl());
    QObject::connect(&wrongMessage.socket, &QWebSocket::connected,
                     [&] { wrongMessage.socket.sendTextMessage("Bearer nope"); });
    EventClient foreignOrigin(eventsUrl(), token, "http://evil.example");
    EventClient ownOrigin(eventsUrl(), token, "http://127.0.0.1:" + QByteArray::number(server->port()));
    QUrl elsewhere = eventsUrl();
    elsewhere.setPath("/api/v1/other");
    EventClient wrongPath(elsewhere, token);

    ASSERT_TRUE(waitFor([&] {
        return byHeader.ready() && byMessage.ready() && ownOrigin.ready() && wrongToken.closed &&
               wrongMessage.closed && foreignOrigin.closed && wrongPath.closed;
    })) << byHeader.ready() << byMessage.ready() << ownOrigin.ready() << wrongToken.closed << wrongMessage.closed
        << foreignOrigin.closed << wrongPath.closed;
    for (EventClient* refused : {&wrongToken, &wrongMessage, &foreignOrigin, &wrongPath}) {
        EXPECT_EQ(refused->socket.closeCode(), QWebSocketProtocol::CloseCodePolicyViolated);
        EXPECT_FALSE(refused->ready());
    }
    // The whole state follows the ready.
    EXPECT_EQ(byHeader.count("sendersUpdated"), 1);
    EXPECT_EQ(byHeader.count("connectionsUpdated"), 1);
}

TEST_F(Remote, AChangeFromOneClientReachesEveryOtherClientAndLevelsOnlyThoseWhoAsk)
{
    start();
    knowSource("CAM (a)", 2);
    addSender("Out", 2);
    EventClient first(eventsUrl(), token);
    EventClient second(eventsUrl(), token);
    ASSERT_TRUE(waitFor([&] { return first.ready() && second.ready(); }));
    first.socket.sendTextMessage(R"j({"subscribe":"levels"})j");

    const auto connectionsSeen = [](const EventClient& c) {
        return c.last("connectionsUpdated").value("data").toObject().value("connections").toArray().size() == 1;
    };
    // A change through the API, timed to both clients.
    QElapsedTimer timer;
    timer.start();
    const Response r = call("POST", "/api/v1/connections", kCrosspoint);
    ASSERT_EQ(r.status, 200);
    qint64 firstAt = -1;
    qint64 secondAt = -1;
    ASSERT_TRUE(waitFor([&] {
        if (firstAt < 0 && connectionsSeen(first))
            firstAt = timer.elapsed();
        if (secondAt < 0 && connectionsSeen(second))
            secondAt = timer.elapsed();
        return firstAt >= 0 && secondAt >= 0;
    }));
    std::printf("event latency (request sent to event seen): %lld ms and %lld ms\n", (long long)firstAt,
                (long long)secondAt);
    // The event names the revision the answer named, or a later one.
    EXPECT_GE(second.last("connectionsUpdated").value("revision").toInteger(), r.json.value("revision").toInteger());

    // A change another front end makes (the window's page, a protocol) through the service is
    // seen all the same, from the state, with nothing polling for it.
    RoutingService& routing = bridge.controller().routing();
    ASSERT_TRUE(routing.disconnect("Out", 0).applied());
    timer.restart();
    ASSERT_TRUE(waitFor([&] { return !connectionsSeen(second); }));
    std::printf("event latency (a change of another front end): %lld ms\n", (long long)timer.elapsed());
    const auto senderSeen = [&](const char* name, int delay) {
        for (const QJsonValue& sender :
             second.last("sendersUpdated").value("data").toObject().value("senders").toArray())
            if (sender.toObject().value("name") == QLatin1String(name))
                return sender.toObject().value("delay").toInt(-1) == delay;
        return false;
    };
    ASSERT_TRUE(routing.setDelay("Out", 40).applied());
    EXPECT_TRUE(waitFor([&] { return senderSeen("Out", 40); })) << "a delay set elsewhere";
    const QJsonObject delay = second.last("setAVDelaySignal").value("data").toObject();
    EXPECT_EQ(delay.value("senderName").toString(), "Out");
    EXPECT_EQ(delay.value("senderDelay").toInt(), 40);
    ASSERT_TRUE(routing.addSender("Desk", 1).applied());
    EXPECT_TRUE(waitFor([&] { return senderSeen("Desk", 0); })) << "a sender added elsewhere";
    knowSource("NEW (b)", 4);
    EXPECT_TRUE(waitFor([&] {
        for (const QJsonValue& source :
             second.last("sourcesUpdated").value("data").toObject().value("sources").toArray())
            if (source.toObject().value("name") == QLatin1String("NEW (b)"))
                return source.toObject().value("channels").toInt() == 4;
        return false;
    })) << "a source found on the network";
    // A revision that moved nothing the documents show sends none of them again.
    const size_t quiet = second.messages.size();
    ASSERT_TRUE(routing.disconnect("Out", 1).applied());
    waitFor([] { return false; }, 150);
    EXPECT_EQ(second.messages.size(), quiet);

    // Levels, as the bridge sends them (its one meters' timer may run too), to the first client
    // only, which asked for them, and no longer once it has said so.
    const auto marked = [](const QJsonObject& message, double level) {
        return message.value("data").toObject().value("senders").toObject().value("Marker").toArray().at(0) ==
               QJsonValue(level);
    };
    const auto sawMarked = [&](double level) {
        return std::any_of(first.messages.begin(), first.messages.end(), [&](const QJsonObject& m) {
            return m.value("event") == QLatin1String("levels") && marked(m, level);
        });
    };
    for (int i = 0; i < 5; ++i)
        bridge.levelsUpdated(QStringLiteral(R"j({"senders":{"Marker":[%1]},"sources":{}})j").arg(-10 - i));
    EXPECT_TRUE(waitFor([&] { return sawMarked(-10) && sawMarked(-14); }));
    EXPECT_EQ(second.count("levels"), 0);
    first.socket.sendTextMessage(R"j({"unsubscribe":"levels"})j");
    waitFor([] { return false; }, 150);
    const int told = first.count("levels");
    bridge.levelsUpdated(QStringLiteral(R"j({"senders":{"Marker":[-20]},"sources":{}})j"));
    waitFor([] { return false; }, 150);
    EXPECT_EQ(first.count("levels"), told);
    EXPECT_FALSE(sawMarked(-20));
}

// The router-mixer through the API: a sum at a gain, each input's gain and polarity, a channel's
// fader, mute and label, a source channel's label shown where it feeds, and listening; each change
// answered once in force and an event of the stream, each refusal said and changing nothing.
TEST_F(Remote, GainsSumsFadersLabelsAndListeningAreChangedThroughTheServiceEachAnEvent)
{
    start();
    knowSource("CAM (a)", 2);
    addSender("Out", 2);
    EventClient events(eventsUrl(), token);
    ASSERT_TRUE(waitFor([&] { return events.count("listenUpdated") == 1; }));
    EXPECT_TRUE(events.last("listenUpdated").value("data").toObject().value("listen").isNull());

    const auto body = [](const char* json) { return QByteArray(json); };
    const auto strip = [](const QJsonObject& senders, const char* name, int channel) {
        for (const QJsonValue& sender : senders.value("senders").toArray())
            if (sender.toObject().value("name") == QLatin1String(name))
                return sender.toObject().value("channelStrips").toArray().at(channel - 1).toObject();
        return QJsonObject();
    };
    // The inputs of one sender channel as the connections document lists them, in order.
    const auto inputsOf = [](const QJsonObject& connections, int channel) {
        QJsonArray inputs;
        for (const QJsonValue& c : connections.value("connections").toArray())
            if (c.toObject().value("senderName") == QLatin1String("Out") && c.toObject().value("senderChannel") == channel) {
                QJsonObject input = c.toObject();
                input.remove("senderName");
                input.remove("senderChannel");
                inputs.append(input);
            }
        return inputs;
    };
    const auto eventCount = [&](const char* event) { return events.count(QString::fromLatin1(event)); };

    // A plain link is an input at unity; "add" sums a second one onto it, here at -6 dB.
    ASSERT_EQ(call("POST", "/api/v1/connections", kCrosspoint).status, 200);
    int connectionsEvents = eventCount("connectionsUpdated");
    Response r = call("POST", "/api/v1/connections",
                      body(R"j({"sourceName":"CAM (a)","sourceChannel":1,"senderName":"Out","senderChannel":1,
                               "add":true,"gainDb":-6})j"));
    ASSERT_EQ(r.status, 200) << r.body.toStdString();
    EXPECT_EQ(inputsOf(r.json, 1), QJsonDocument::fromJson(R"j([
        {"sourceName":"CAM (a)","sourceChannel":2,"gainDb":0,"inverted":false},
        {"sourceName":"CAM (a)","sourceChannel":1,"gainDb":-6,"inverted":false}])j").array());
    ASSERT_TRUE(waitFor([&] { return eventCount("connectionsUpdated") > connectionsEvents; }));
    EXPECT_EQ(inputsOf(events.last("connectionsUpdated").value("data").toObject(), 1), inputsOf(r.json, 1));
    ASSERT_EQ(snapshot()->senders.at("Out").channels.at(0).inputs.size(), 2u);

    // One input's gain, held to 0.1 dB, then its polarity: the other input is not touched.
    connectionsEvents = eventCount("connectionsUpdated");
    r = call("PATCH", "/api/v1/crosspoints",
             body(R"j({"sourceName":"CAM (a)","sourceChannel":1,"senderName":"Out","senderChannel":1,"gainDb":-12.34})j"));
    ASSERT_EQ(r.status, 200) << r.body.toStdString();
    r = call("PATCH", "/api/v1/crosspoints",
             body(R"j({"sourceName":"CAM (a)","sourceChannel":1,"senderName":"Out","senderChannel":1,"inverted":true})j"));
    ASSERT_EQ(r.status, 200) << r.body.toStdString();
    const QJsonArray changed = inputsOf(r.json, 1);
    EXPECT_EQ(changed.at(0), QJsonDocument::fromJson(R"j({"sourceName":"CAM (a)","sourceChannel":2,"gainDb":0,
                                                          "inverted":false})j").object());
    EXPECT_NEAR(changed.at(1).toObject().value("gainDb").toDouble(), -12.3, 1e-9);
    EXPECT_TRUE(changed.at(1).toObject().value("inverted").toBool());
    ASSERT_TRUE(waitFor([&] { return eventCount("connectionsUpdated") >= connectionsEvents + 2; }));

    // The channel's fader, mute and label, in one request.
    int sendersEvents = eventCount("sendersUpdated");
    r = call("PATCH", "/api/v1/senders/Out/channels/1", body(R"j({"faderDb":"off","muted":true,"label":"Mix"})j"));
    ASSERT_EQ(r.status, 200) << r.body.toStdString();
    EXPECT_EQ(strip(r.json, "Out", 1), QJsonDocument::fromJson(R"j({"channel":1,"faderDb":"off","muted":true,
                                                                    "label":"Mix","shownLabel":"Mix"})j").object());
    ASSERT_TRUE(waitFor([&] { return eventCount("sendersUpdated") > sendersEvents; }));
    EXPECT_EQ(strip(events.last("sendersUpdated").value("data").toObject(), "Out", 1), strip(r.json, "Out", 1));

    // A source channel's label is data, never markup, and a channel without a label of its own
    // shows the label of its first input: the senders move too.
    ASSERT_EQ(call("PATCH", "/api/v1/senders/Out/channels/1", body(R"j({"label":""})j")).status, 200);
    const QString hostile = QStringLiteral("<img src=x onerror=alert(1)> & \"Lead\"");
    const int sourcesEvents = eventCount("sourcesUpdated");
    sendersEvents = eventCount("sendersUpdated");
    r = call("PATCH", "/api/v1/sources/CAM%20(a)/channels/2", QJsonDocument(QJsonObject {{"label", hostile}}).toJson());
    ASSERT_EQ(r.status, 200) << r.body.toStdString();
    EXPECT_EQ(r.json.value("sources").toArray().at(0).toObject().value("labels"), QJsonArray({"", hostile}));
    ASSERT_TRUE(waitFor([&] {
        return eventCount("sourcesUpdated") > sourcesEvents && eventCount("sendersUpdated") > sendersEvents;
    }));
    EXPECT_EQ(strip(events.last("sendersUpdated").value("data").toObject(), "Out", 1).value("shownLabel").toString(),
              hostile);
    EXPECT_EQ(strip(get("/api/v1/senders").json, "Out", 1).value("label").toString(), "");

    // Refusals: each says why and changes nothing, and sends no event.
    const QByteArray before = state();
    const size_t heard = events.messages.size();
    const struct {
        const char* what;
        QByteArray method;
        QString path;
        QByteArray body;
        int status;
    } refusals[] = {
        {"a gain beyond the range", "PATCH", "/api/v1/crosspoints",
         R"j({"sourceName":"CAM (a)","sourceChannel":1,"senderName":"Out","senderChannel":1,"gainDb":12.5})j", 422},
        {"a crosspoint that is not there", "PATCH", "/api/v1/crosspoints",
         R"j({"sourceName":"CAM (a)","sourceChannel":1,"senderName":"Out","senderChannel":2,"gainDb":0})j", 404},
        {"an input summed twice", "POST", "/api/v1/connections",
         R"j({"sourceName":"CAM (a)","sourceChannel":1,"senderName":"Out","senderChannel":1,"add":true})j", 409},
        {"a label too long", "PATCH", "/api/v1/senders/Out/channels/2", "{\"label\":\"" + QByteArray(65, 'x') + "\"}",
         422},
        {"a channel past the sender's", "PATCH", "/api/v1/senders/Out/channels/3", R"j({"muted":true})j", 404},
        // A C1 control (NEL) and a direction mark: the fader sent with them stays where it was.
        {"a fader with a label holding a C1 control", "PATCH", "/api/v1/senders/Out/channels/1",
         R"j({"faderDb":-6,"muted":false,"label":"Mix\u0085"})j", 422},
        {"a fader with a label holding a direction mark", "PATCH", "/api/v1/senders/Out/channels/1",
         R"j({"faderDb":-6,"label":"\u200fMix"})j", 422},
        {"a source label holding a C1 control", "PATCH", "/api/v1/sources/CAM%20(a)/channels/1",
         R"j({"label":"Lead\u009b"})j", 422},
        {"a sender that is not there", "PATCH", "/api/v1/senders/Gone/channels/1", R"j({"muted":true})j", 404},
        {"listening without a sound card", "PUT", "/api/v1/listen", R"j({"kind":"source","name":"CAM (a)","channel":1})j",
         409},
    };
    for (const auto& c : refusals) {
        SCOPED_TRACE(c.what);
        const Response refused = call(c.method, c.path, c.body);
        EXPECT_EQ(refused.status, c.status) << refused.body.toStdString();
        EXPECT_FALSE(refused.json.value("error").toString().isEmpty());
    }
    EXPECT_TRUE(call("PUT", "/api/v1/listen", R"j({"kind":"sender","name":"Out","channel":1})j")
                    .json.value("error").toString().contains("sound card"));
    EXPECT_EQ(state(), before);
    waitFor([] { return false; }, 150);
    EXPECT_EQ(events.messages.size(), heard);
    r = get("/api/v1/listen");
    EXPECT_EQ(r.status, 200);
    EXPECT_TRUE(r.json.value("listen").isNull());

    // With a sound card: what is listened to is answered, told to every stream, and taken off.
    bridge.controller().blocks().setPlaysOutput(true);
    r = call("PUT", "/api/v1/listen", R"j({"kind":"source","name":"CAM (a)","channel":2})j");
    ASSERT_EQ(r.status, 200) << r.body.toStdString();
    const QJsonObject listened = QJsonDocument::fromJson(R"j({"kind":"source","name":"CAM (a)","channel":2})j").object();
    EXPECT_EQ(r.json.value("listen").toObject(), listened);
    ASSERT_TRUE(waitFor([&] { return events.count("listenUpdated") == 2; }));
    EXPECT_EQ(events.last("listenUpdated").value("data").toObject().value("listen").toObject(), listened);
    EXPECT_EQ(get("/api/v1/listen").json.value("listen").toObject(), listened);
    EXPECT_EQ(routesOf(get("/api/v1/connections").json), routesOf(QJsonDocument::fromJson(
        R"j({"connections":[{"sourceName":"CAM (a)","sourceChannel":2,"senderName":"Out","senderChannel":1},
                            {"sourceName":"CAM (a)","sourceChannel":1,"senderName":"Out","senderChannel":1}]})j").object()))
        << "no route changed";
    r = call("DELETE", "/api/v1/listen");
    ASSERT_EQ(r.status, 200) << r.body.toStdString();
    EXPECT_TRUE(r.json.value("listen").isNull());
    ASSERT_TRUE(waitFor([&] { return events.count("listenUpdated") == 3; }));
    EXPECT_TRUE(events.last("listenUpdated").value("data").toObject().value("listen").isNull());
}

// Several clients at once, changes a few milliseconds apart from each of them and from another
// front end: once it settles, every event stream's last documents, the API, the engine's tables
// and the autosaved file all hold the same routing.
TEST_F(Remote, ABurstOfChangesFromSeveralClientsLeavesEveryViewOfTheRoutingTheSame)
{
    bridge.controller().session().setAutosaveInterval(std::chrono::milliseconds(50));
    bridge.controller().session().startAutosave();
    start();
    const QStringList senders {"A", "B", "C"};
    for (const QString& name : senders)
        addSender(name, 4);
    std::vector<std::unique_ptr<EventClient>> listeners;
    for (int i = 0; i < 3; ++i)
        listeners.push_back(std::make_unique<EventClient>(eventsUrl(), token));
    ASSERT_TRUE(waitFor([&] {
        return std::all_of(listeners.begin(), listeners.end(), [](const auto& l) { return l->ready(); });
    }));

    std::vector<std::unique_ptr<PipelinedClient>> clients;
    for (int i = 0; i < 3; ++i)
        clients.push_back(std::make_unique<PipelinedClient>(server->port()));
    const int changes = 300;
    QElapsedTimer pace;
    pace.start();
    for (int i = 0; i < changes; ++i) {
        // A pattern that routes and unroutes the same channels from all sides.
        const QString sender = senders[(i / 3) % 3];
        const int channel = (i * 7) % 4 + 1;
        const int source = (i * 5) % 8 + 1;
        if (i % 10 == 9) {
            // Another front end, straight to the service.
            bridge.controller().routing().connect("CAM (z)", source - 1, sender.toStdString(), channel - 1);
        } else {
            const bool remove = i % 4 == 3;
            QByteArray head = remove ? "DELETE " + url("/api/v1/connections/" + sender + "/" + QString::number(channel))
                                                       .path(QUrl::FullyEncoded)
                                                       .toLatin1()
                                     : QByteArray("POST /api/v1/connections");
            head += " HTTP/1.1\r\nAuthorization: Bearer " + token + "\r\n";
            QByteArray body;
            if (!remove) {
                head += "Content-Type: application/json\r\n";
                body = QJsonDocument(QJsonObject {{"sourceName", "CAM (a)"},
                                                  {"sourceChannel", source},
                                                  {"senderName", sender},
                                                  {"senderChannel", channel}})
                           .toJson(QJsonDocument::Compact);
            }
            clients[size_t(i) % clients.size()]->send(head, body);
        }
        // A few milliseconds apart, the engine's blocks running meanwhile.
        const qint64 next = pace.elapsed() + 3;
        waitFor([&] { return pace.elapsed() >= next; });
    }
    ASSERT_TRUE(waitFor([&] {
        return std::all_of(clients.begin(), clients.end(), [](const auto& c) { return c->done(); });
    }, 30000));
    for (const auto& client : clients) {
        ASSERT_EQ(client->answers.size(), client->sent());
        for (const auto& [status, body] : client->answers)
            EXPECT_EQ(status, 200) << body.toStdString();
    }

    const uint64_t revision = snapshot()->revision;
    ASSERT_TRUE(waitFor([&] {
        return std::all_of(listeners.begin(), listeners.end(), [&](const auto& l) {
            return uint64_t(l->last("connectionsUpdated").value("revision").toInteger()) == revision;
        });
    })) << "an event stream did not reach revision " << revision;
    const Routes engine = engineRoutes();
    EXPECT_GT(engine.size(), 0u);
    EXPECT_EQ(routesOf(get("/api/v1/connections").json), engine);
    for (const auto& listener : listeners)
        EXPECT_EQ(routesOf(listener->last("connectionsUpdated").value("data").toObject()), engine);

    // The autosave writes the same routes within its interval.
    const auto fileRoutes = [] {
        std::ifstream file(MappingSession::defaultConfigFilePath());
        std::stringstream text;
        text << file.rdbuf();
        MappingFile::Content content;
        std::string error;
        Routes routes;
        if (!MappingFile::parse(text.str(), content, error))
            return routes;
        for (const MappingFile::Sender& sender : content.senders)
            for (size_t i = 0; i < sender.channels.size(); ++i)
                if (routeOf(sender.channels[i]).sourceChannel >= 0)
                    routes.emplace(sender.name, int(i) + 1, routeOf(sender.channels[i]).sourceName,
                                   routeOf(sender.channels[i]).sourceChannel + 1);
        return routes;
    };
    EXPECT_TRUE(waitFor([&] { return fileRoutes() == engine; }, 5000)) << "the autosaved file differs";
}

// What a browser page may send on its web channel: the channel's housekeeping, and calls of what
// the page object declares itself with the arguments its methods take; what it inherits (QObject's
// deleteLater would destroy it), other objects, setting properties and any other shape are refused
// before anything is called.
TEST(RemotePage, OnlyThePageObjectsOwnCallsWithTheirArgumentsPass)
{
    const auto invoke = [](const QJsonValue& method, const QJsonArray& args) {
        return QJsonObject {{"type", 6}, {"object", "routingPage"}, {"method", method}, {"args", args}, {"id", 1}};
    };
    const int addIndex = RoutingPage::staticMetaObject.indexOfMethod("addSender(QString,int)");
    const int routingIndex = RoutingPage::staticMetaObject.indexOfSignal("routingUpdated(QString)");
    const int notifyIndex = RoutingPage::staticMetaObject.indexOfSignal("remoteAccessChanged()");
    ASSERT_GE(addIndex, 0);
    ASSERT_GE(routingIndex, 0);
    QJsonObject noId = invoke("uiReady", {});
    noId.remove("id");
    const struct {
        const char* what;
        QJsonObject message;
        bool accepted;
    } cases[] = {
        {"init", QJsonObject {{"type", 3}, {"id", 0}}, true},
        {"init without its id", QJsonObject {{"type", 3}}, false},
        {"idle", QJsonObject {{"type", 4}}, true},
        {"a link", invoke("link", {"CAM (a)", 0, "Out", 1}), true},
        {"uiReady", invoke("uiReady", {}), true},
        {"a call without its id", noId, false},
        {"a call with a fractional id", QJsonObject {{"type", 6}, {"object", "routingPage"}, {"method", "uiReady"},
                                                     {"args", QJsonArray()}, {"id", 0.5}}, false},
        {"a signal of the page", QJsonObject {{"type", 7}, {"object", "routingPage"}, {"signal", routingIndex}}, true},
        {"no more of it", QJsonObject {{"type", 8}, {"object", "routingPage"}, {"signal", routingIndex}}, true},
        {"a property's notify signal (sent as a property update)",
         QJsonObject {{"type", 7}, {"object", "routingPage"}, {"signal", notifyIndex}}, false},
        {"a signal of another object", QJsonObject {{"type", 7}, {"object", "x"}, {"signal", routingIndex}}, false},
        {"QObject's destroyed", QJsonObject {{"type", 7}, {"object", "routingPage"}, {"signal", 0}}, false},
        {"QObject's deleteLater", invoke("deleteLater", {}), false},
        {"a method by index (the page calls by name)", invoke(addIndex, {"New", 2}), false},
        {"a method that is not one", invoke("linkk", {}), false},
        {"too few arguments", invoke("link", {"CAM (a)", 0, "Out"}), false},
        {"too many arguments", invoke("uiReady", {1}), false},
        {"arguments not in a list", QJsonObject {{"type", 6}, {"object", "routingPage"}, {"method", "uiReady"},
                                                 {"args", "x"}, {"id", 1}}, false},
        {"a number for a name", invoke("removeSender", {5}), false},
        {"a name for a number", invoke("addSender", {"New", "2"}), false},
        {"a fraction for a whole number", invoke("addSender", {"New", 2.5}), false},
        {"a number past int", invoke("addSender", {"New", 4294967296.0}), false},
        {"a flag for a number", invoke("setDelay", {"Out", true}), false},
        {"null for a name", invoke("removeSender", {QJsonValue()}), false},
        {"the largest int", invoke("setDelay", {"Out", 2147483647.0}), true},
        {"lists for lists", invoke("change", {QJsonArray(), QJsonArray {QJsonObject()}}), true},
        {"a name for a list", invoke("change", {"x", QJsonArray()}), false},
        {"another object", QJsonObject {{"type", 6}, {"object", "x"}, {"method", "uiReady"}, {"args", QJsonArray()},
                                        {"id", 1}}, false},
        {"a property set", QJsonObject {{"type", 9}, {"object", "routingPage"}, {"property", 1}, {"value", 1}}, false},
        {"a debug message", QJsonObject {{"type", 5}, {"data", "x"}}, false},
        {"a response", QJsonObject {{"type", 10}, {"id", 1}}, false},
        {"a type as text", QJsonObject {{"type", "3"}, {"id", 0}}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(RemotePageChannel::refusalOf(c.message).isEmpty(), c.accepted)
            << RemotePageChannel::refusalOf(c.message).toStdString();
    }
}

// The channel publishes the page object's own interface from its declaration: a method, signal or
// property added to the page with a type the channel cannot speak would otherwise be missing in a
// browser only.
TEST(RemotePage, EveryOperationPropertyAndSignalThePageDeclaresIsPublished)
{
    const QMetaObject& meta = RoutingPage::staticMetaObject;
    const QJsonObject published = RemotePageChannel::published();
    const auto names = [&](const char* key) {
        std::set<std::string> names;
        for (const QJsonValue& name : published.value(key).toArray())
            names.insert(name.toString().toStdString());
        return names;
    };
    std::set<std::string> methods;
    std::set<std::string> signalNames;
    std::set<std::string> properties;
    std::set<int> notifies;
    for (int i = meta.propertyOffset(); i < meta.propertyCount(); ++i) {
        properties.insert(meta.property(i).name());
        if (meta.property(i).hasNotifySignal())
            notifies.insert(meta.property(i).notifySignalIndex());
    }
    for (int i = meta.methodOffset(); i < meta.methodCount(); ++i) {
        const QMetaMethod method = meta.method(i);
        if (method.access() != QMetaMethod::Public)
            continue;
        if (method.methodType() != QMetaMethod::Signal)
            methods.insert(method.name().toStdString());
        else if (!notifies.count(i))
            signalNames.insert(method.name().toStdString());
    }
    EXPECT_EQ(names("methods"), methods);
    EXPECT_EQ(names("signals"), signalNames);
    EXPECT_EQ(names("properties"), properties);
    for (const char* operation : {"link", "unlink", "addSender", "removeSender", "setDelay", "uiReady"})
        EXPECT_TRUE(methods.count(operation)) << operation;
    EXPECT_FALSE(methods.count("deleteLater"));
}

// A browser page's web channel, spoken as qwebchannel.js speaks it.
class PageClient : public EventClient {
public:
    explicit PageClient(const QUrl& url, const QByteArray& token) : EventClient(url)
    {
        QObject::connect(&socket, &QWebSocket::connected, [this, token] {
            socket.sendTextMessage(token);
            send({{"type", 3}, {"id", 0}});
        });
    }
    void send(const QJsonObject& message)
    {
        socket.sendTextMessage(QString::fromUtf8(QJsonDocument(message).toJson(QJsonDocument::Compact)));
    }
    QJsonObject objects() const
    {
        for (const QJsonObject& m : messages)
            if (m.value("type") == 10 && m.value("id") == 0)
                return m.value("data").toObject();
        return {};
    }
    // The index the channel gave one of an object's signals.
    int signalIndex(const QString& object, const QString& name) const
    {
        for (const QJsonValue& s : objects().value(object).toObject().value("signals").toArray())
            if (s.toArray().at(0).toString() == name)
                return s.toArray().at(1).toInt();
        return -1;
    }
    void call(const QString& method, const QJsonArray& args)
    {
        send({{"type", 6}, {"object", "routingPage"}, {"method", method}, {"args", args}, {"id", ++calls}});
    }
    // What the channel answered to a call, undefined until it has.
    QJsonValue response(int id) const
    {
        for (const QJsonObject& m : messages)
            if (m.value("type") == 10 && m.value("id") == id)
                return m.value("data");
        return QJsonValue(QJsonValue::Undefined);
    }
    // The arguments of the last emission of an object's signal, empty when none came.
    QJsonArray lastSignal(const QString& object, const QString& name) const
    {
        const int index = signalIndex(object, name);
        for (auto it = messages.rbegin(); it != messages.rend(); ++it)
            if (it->value("type") == 1 && it->value("object") == object && it->value("signal") == index)
                return it->value("args").toArray();
        return {};
    }
    int calls = 0;
};

QUrl channelUrl(quint16 port)
{
    return QUrl("ws://127.0.0.1:" + QString::number(port) + "/api/v1/channel");
}

TEST_F(Remote, APageChannelTakesTheTokenFirstAndAPagesChangeReachesEveryPageOnceInForce)
{
    start();
    knowSource("CAM (a)", 2);
    addSender("Out", 2);
    PageClient first(channelUrl(server->port()), token);
    PageClient second(channelUrl(server->port()), token);
    PageClient wrong(channelUrl(server->port()), "00000000000000000000000000000000");
    ASSERT_TRUE(waitFor([&] { return !first.objects().isEmpty() && !second.objects().isEmpty() && wrong.closed; }));
    EXPECT_EQ(first.objects().keys(), QStringList {"routingPage"}) << "the page object alone";
    EXPECT_EQ(wrong.socket.closeReason(), "unauthorized");
    EXPECT_TRUE(wrong.objects().isEmpty());

    // Both pages listen to their routing documents, as the page does, and ask for the state. A
    // link made on one is answered with its revision, and drawn on every page once in force.
    for (PageClient* page : {&first, &second})
        page->send({{"type", 7}, {"object", "routingPage"}, {"signal", page->signalIndex("routingPage", "routingUpdated")}});
    second.call("uiReady", {});
    first.call("uiReady", {});
    first.call("link", {"CAM (a)", 1, "Out", 0});
    const int linkCall = first.calls;
    ASSERT_TRUE(waitFor([&] { return !first.response(linkCall).isUndefined(); }));
    const QJsonObject result = first.response(linkCall).toObject();
    ASSERT_TRUE(result.value("ok").toBool()) << QJsonDocument(result).toJson().toStdString();
    applyQueue();
    const auto drawn = [&](PageClient& page) {
        const QJsonArray args = page.lastSignal("routingPage", "routingUpdated");
        const QJsonObject document = args.isEmpty() ? QJsonObject() : QJsonDocument::fromJson(args.at(0).toString().toUtf8()).object();
        const QJsonObject channel =
            document.value("senders").toObject().value("Out").toObject().value("channels").toArray().at(0).toObject();
        return document.value("revision").toInteger() >= result.value("revision").toInteger() &&
               channel.value("source") == QLatin1String("CAM (a)") && channel.value("channel") == 1;
    };
    ASSERT_TRUE(waitFor([&] { return drawn(first) && drawn(second); }));
    EXPECT_EQ(mappingOf("Out", 0).sourceName, "CAM (a)");

    // A gain of "off" crosses the channel as the word it is, and is drawn on the other page.
    first.call("setGain", {"Out", 0, "CAM (a)", 1, "off"});
    const int gainCall = first.calls;
    ASSERT_TRUE(waitFor([&] { return !first.response(gainCall).isUndefined(); }));
    ASSERT_TRUE(first.response(gainCall).toObject().value("ok").toBool())
        << QJsonDocument(first.response(gainCall).toObject()).toJson().toStdString();
    applyQueue();
    ASSERT_TRUE(waitFor([&] {
        const QJsonArray args = second.lastSignal("routingPage", "routingUpdated");
        const QJsonObject document = args.isEmpty() ? QJsonObject() : QJsonDocument::fromJson(args.at(0).toString().toUtf8()).object();
        return document.value("senders").toObject().value("Out").toObject().value("channels").toArray().at(0)
                   .toObject().value("inputs").toArray().at(0).toObject().value("gainDb") == QLatin1String("off");
    }));

    // A refused call is answered with why, and the channel stays.
    first.call("link", {"CAM (a)", 0, "Out", 5});
    const int refusedCall = first.calls;
    ASSERT_TRUE(waitFor([&] { return !first.response(refusedCall).isUndefined(); }));
    EXPECT_FALSE(first.response(refusedCall).toObject().value("ok").toBool(true));
    EXPECT_FALSE(first.closed);

    // A call the page never makes ends the page's channel, and does nothing.
    first.call("deleteLater", {});
    ASSERT_TRUE(waitFor([&] { return first.closed; }));
    EXPECT_EQ(first.socket.closeCode(), QWebSocketProtocol::CloseCodePolicyViolated);
    EXPECT_FALSE(second.closed);
}

// The page reads its properties from the init answer, and hears a change of one as a property
// update, one at a time: the next waits until the page says it has taken the last (idle), as
// qwebchannel.js expects.
TEST_F(Remote, APagesPropertiesComeWithItsObjectAndAChangeOfOneWaitsUntilThePageIsIdle)
{
    start();
    PageClient page(channelUrl(server->port()), token);
    ASSERT_TRUE(waitFor([&] { return !page.objects().isEmpty(); }));
    const QJsonObject object = page.objects().value("routingPage").toObject();
    QJsonObject values;
    int remoteAccess = -1;
    for (const QJsonValue& p : object.value("properties").toArray()) {
        const QJsonArray property = p.toArray();
        values.insert(property.at(1).toString(), property.at(3));
        if (property.at(1) == "remoteAccess") {
            remoteAccess = property.at(0).toInt();
            EXPECT_EQ(property.at(2).toArray().at(0), "remoteAccessChanged");
        }
    }
    EXPECT_EQ(values.value("productVersion"), bridge.productVersion());
    EXPECT_EQ(values.value("limits").toObject().value("maxSenders"), RoutingRules::kMaxSenders);
    EXPECT_EQ(values.value("asksForFiles"), false);
    ASSERT_GE(remoteAccess, 0);
    const auto updates = [&] {
        std::vector<QJsonObject> all;
        for (const QJsonObject& m : page.messages)
            if (m.value("type") == 2)
                all.push_back(m.value("data").toArray().at(0).toObject());
        return all;
    };

    // Before the page is idle (it says so after init), a change is held.
    bridge.setRemoteAccess("at one");
    waitFor([] { return false; }, 50);
    EXPECT_TRUE(updates().empty());
    page.send({{"type", 4}});
    ASSERT_TRUE(waitFor([&] { return updates().size() == 1; }));
    EXPECT_EQ(updates().back().value("properties").toObject().value(QString::number(remoteAccess)), "at one");
    // Two more before the next idle come as one, with the last value.
    bridge.setRemoteAccess("at two");
    bridge.setRemoteAccess("at three");
    waitFor([] { return false; }, 50);
    EXPECT_EQ(updates().size(), 1u);
    page.send({{"type", 4}});
    ASSERT_TRUE(waitFor([&] { return updates().size() == 2; }));
    EXPECT_EQ(updates().back().value("properties").toObject().value(QString::number(remoteAccess)), "at three");
    EXPECT_FALSE(page.closed);
}

TEST_F(Remote, HttpsServesWithTheGivenCertificate)
{
    const QString openssl = QStandardPaths::findExecutable("openssl");
    if (openssl.isEmpty())
        GTEST_SKIP() << "openssl is not installed";
    const QString base = QString::fromStdString(dir.path());
    QProcess make;
    make.start(openssl, {"req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "1", "-subj", "/CN=127.0.0.1",
                         "-addext", "subjectAltName=IP:127.0.0.1", "-keyout", base + "/key.pem", "-out",
                         base + "/cert.pem"});
    ASSERT_TRUE(make.waitForFinished(60000));
    ASSERT_EQ(make.exitCode(), 0) << make.readAllStandardError().toStdString();
    settings.tlsCertificatePath = base + "/cert.pem";
    settings.tlsKeyPath = base + "/key.pem";
    start();
    // The client trusts that one self-signed certificate, and nothing else.
    const QList<QSslCertificate> certificate = QSslCertificate::fromPath(settings.tlsCertificatePath);
    ASSERT_EQ(certificate.size(), 1);
    expectedSslErrors = {QSslError(QSslError::SelfSignedCertificate, certificate.first())};
    const Response r = get("/api/v1/senders");
    EXPECT_EQ(r.status, 200) << r.body.toStdString() << " error " << r.error.toStdString();
    EXPECT_TRUE(r.json.contains("senders"));

    // Plain HTTP on the same port gets no answer.
    expectedSslErrors.clear();
    settings.tlsCertificatePath.clear();
    EXPECT_EQ(get("/api/v1/senders").status, 0);
}

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    // Every client here talks to loopback: no look-up of the system's proxy, whose library
    // (libproxy) answers on a thread of its own that the thread sanitizer cannot follow.
    QNetworkProxyFactory::setUseSystemConfiguration(false);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}

// A token of a given role, made beside the running server as the command line makes one.
TEST_F(Remote, AViewTokenReadsAndListensButEveryChangeIsRefused403AndChangesNothing)
{
    start();
    knowSource("CAM (a)", 2);
    addSender("Out", 2);
    ASSERT_EQ(call("POST", "/api/v1/connections", kCrosspoint).status, 200);
    const QByteArray admin = token;
    const QByteArray view = makeRemoteToken(settings, "wall", Caller::Role::View);
    ASSERT_FALSE(view.isEmpty());
    const QByteArray before = state();

    token = view;
    for (const char* path : {"/api/v1/senders", "/api/v1/connections", "/api/v1/sources?levels=true",
                             "/api/v1/configs", "/api/v1/openapi.json"}) {
        SCOPED_TRACE(path);
        EXPECT_EQ(get(path).status, 200);
    }
    // Every change the interface serves (listening is a viewer's too), and the tokens' list.
    std::vector<RemoteRequest::Route> changes;
    for (const auto* routes : {&RemoteRequest::routes(), &TokenRoutes::routes(), &LockRoutes::routes(),
                                 &SceneRoutes::routes(), &DiscoveryRoutes::routes()})
        for (const RemoteRequest::Route& route : *routes)
            if ((QByteArrayView(route.method) != "GET" && !QByteArrayView(route.path).startsWith("/api/v1/listen")) ||
                QByteArrayView(route.path) == "/api/v1/tokens")
                changes.push_back(route);
    ASSERT_GE(changes.size(), 12u);
    for (const RemoteRequest::Route& route : changes) {
        QString path = QString::fromLatin1(route.path);
        path.replace("{name}", "Out").replace("{senderName}", "Out").replace("{senderChannel}", "1");
        SCOPED_TRACE(std::string(route.method) + " " + path.toStdString());
        const Response r = call(route.method, path, kCrosspoint);
        EXPECT_EQ(r.status, 403) << r.body.toStdString();
    }
    // A view page's requests are refused by the service alike.
    PageClient page(channelUrl(server->port()), view);
    ASSERT_TRUE(waitFor([&] { return !page.objects().isEmpty(); }));
    page.call("unlinkAll", {});
    page.call("save", {});
    ASSERT_TRUE(waitFor([&] { return !page.response(2).isUndefined(); }));
    for (int id : {1, 2}) {
        EXPECT_EQ(page.response(id).toObject().value("refusal").toString(), "forbidden")
            << QJsonDocument(page.response(id).toObject()).toJson().toStdString();
    }
    // Its event stream still hears the levels.
    EventClient stream(eventsUrl(), view);
    ASSERT_TRUE(waitFor([&] { return stream.ready(); }));
    stream.socket.sendTextMessage(R"({"subscribe":"levels"})");
    ASSERT_TRUE(waitFor([&] { return stream.count("levels") > 0; })) << "no levels for a view token";

    token = admin;
    EXPECT_EQ(state(), before);
    EXPECT_EQ(mappingOf("Out", 0).sourceName, "CAM (a)");
}

TEST_F(Remote, TokensAreMadeListedByNameAndRevokedByAnAdministratorAndARevokedOneStopsAtOnce)
{
    start();
    // Made through the interface: the token is in the answer once, and works.
    Response r = call("POST", "/api/v1/tokens", R"({"name":"desk","role":"operate"})");
    ASSERT_EQ(r.status, 201) << r.body.toStdString();
    const QByteArray desk = r.json.value("token").toString().toLatin1();
    ASSERT_EQ(desk.size(), 32);
    EXPECT_EQ(call("POST", "/api/v1/tokens", R"({"name":"desk","role":"view"})").status, 409);
    EXPECT_EQ(call("POST", "/api/v1/tokens", R"({"name":"x","role":"root"})").status, 422);
    EXPECT_EQ(call("POST", "/api/v1/tokens", R"({"name":"../x","role":"view"})").status, 422);
    r = get("/api/v1/tokens");
    ASSERT_EQ(r.status, 200);
    EXPECT_EQ(r.json.value("tokens").toArray(),
              (QJsonArray {QJsonObject {{"name", "admin"}, {"role", "admin"}}, QJsonObject {{"name", "desk"}, {"role", "operate"}}}));
    EXPECT_FALSE(r.body.contains(desk)) << "a token is never shown again";
    const QByteArray admin = token;
    token = desk;
    EXPECT_EQ(get("/api/v1/senders").status, 200);
    EXPECT_EQ(get("/api/v1/tokens").status, 403) << "only an administrator sees the tokens";

    // Open WebSockets of the token, an event stream and a page, are closed once it is revoked
    // through the interface; the administrator's stay.
    EventClient deskStream(eventsUrl(), desk);
    PageClient deskPage(channelUrl(server->port()), desk);
    EventClient adminStream(eventsUrl(), admin);
    ASSERT_TRUE(waitFor([&] { return deskStream.ready() && !deskPage.objects().isEmpty() && adminStream.ready(); }));
    token = admin;
    EXPECT_EQ(call("DELETE", "/api/v1/tokens/desk").status, 200);
    ASSERT_TRUE(waitFor([&] { return deskStream.closed && deskPage.closed; }));
    EXPECT_EQ(deskStream.socket.closeReason(), "token revoked");
    EXPECT_FALSE(adminStream.closed);
    token = desk;
    EXPECT_EQ(get("/api/v1/senders").status, 401);

    // Revoked by another process (the command line) while a stream is open: closed too.
    token = admin;
    const QByteArray wall = makeRemoteToken(settings, "wall", Caller::Role::View);
    EventClient wallStream(eventsUrl(), wall);
    ASSERT_TRUE(waitFor([&] { return wallStream.ready(); }));
    TokenStore elsewhere(settings.tokenPath + "s");
    ASSERT_TRUE(elsewhere.open(nullptr));
    ASSERT_TRUE(elsewhere.revoke("wall", nullptr));
    ASSERT_TRUE(waitFor([&] { return wallStream.closed; })) << "the store's folder is watched";
    EXPECT_FALSE(adminStream.closed);
    EXPECT_EQ(call("DELETE", "/api/v1/tokens/wall").status, 404);
}

// The window's token calls are published on the window's own channel only: a browser page, even
// an administrator's, neither sees them nor reaches them, under either object's name.
TEST_F(Remote, ABrowserPageWhateverItsTokenHasNoneOfTheWindowsTokenCalls)
{
    start();
    std::vector<std::string> tokenCalls;
    const QMetaObject& windowTokens = WindowTokens::staticMetaObject;
    for (int i = windowTokens.methodOffset(); i < windowTokens.methodCount(); ++i)
        tokenCalls.push_back(windowTokens.method(i).name().toStdString());
    ASSERT_FALSE(tokenCalls.empty());
    for (const QJsonValue& method : RemotePageChannel::published().value("methods").toArray())
        EXPECT_EQ(std::count(tokenCalls.begin(), tokenCalls.end(), method.toString().toStdString()), 0)
            << method.toString().toStdString();

    const struct {
        const char* object;
        const char* method;
        QJsonArray args;
    } cases[] = {
        {"windowTokens", "tokens", {}},
        {"windowTokens", "makeToken", {"intruder", "admin"}},
        {"windowTokens", "revokeToken", {"admin"}},
        {"routingPage", "makeToken", {"intruder", "admin"}},
        {"routingPage", "revokeToken", {"admin"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.object) + "." + c.method);
        PageClient page(channelUrl(server->port()), token);
        ASSERT_TRUE(waitFor([&] { return !page.objects().isEmpty(); }));
        EXPECT_EQ(page.objects().keys(), QStringList {"routingPage"});
        page.send({{"type", 6}, {"object", c.object}, {"method", c.method}, {"args", c.args}, {"id", 1}});
        ASSERT_TRUE(waitFor([&] { return page.closed; })) << "a call the page never makes closes it";
        EXPECT_TRUE(page.response(1).isUndefined());
    }
    const Response r = get("/api/v1/tokens");
    ASSERT_EQ(r.status, 200) << "the administrator's token is still there";
    EXPECT_EQ(r.json.value("tokens").toArray(), (QJsonArray {QJsonObject {{"name", "admin"}, {"role", "admin"}}}));
}

TEST_F(Remote, ALockedSenderRefusesEveryDoor423SayingWhoHoldsItAndKeepsItsRoutes)
{
    start();
    knowSource("CAM (a)", 2);
    addSender("Out", 2);
    ASSERT_EQ(call("POST", "/api/v1/connections", kCrosspoint).status, 200);
    const QByteArray admin = token;
    const QByteArray desk = makeRemoteToken(settings, "desk", Caller::Role::Operate);
    token = desk;
    Response r = call("PUT", "/api/v1/senders/Out/lock", R"({"kind":"locked"})");
    ASSERT_EQ(r.status, 200) << r.body.toStdString();
    EventClient stream(eventsUrl(), admin);
    ASSERT_TRUE(waitFor([&] { return stream.ready(); }));
    const QJsonArray senders = stream.last("sendersUpdated").value("data").toObject().value("senders").toArray();
    const auto out = std::find_if(senders.begin(), senders.end(),
                                  [](const QJsonValue& s) { return s.toObject().value("name") == "Out"; });
    ASSERT_NE(out, senders.end());
    EXPECT_EQ(out->toObject().value("lock"), (QJsonObject {{"kind", "locked"}, {"holder", "desk"}}));
    const QByteArray before = state();

    // The API, for its holder and an administrator alike.
    const QByteArray other = R"j({"sourceName":"CAM (a)","sourceChannel":1,"senderName":"Out","senderChannel":2})j";
    for (const QByteArray& who : {desk, admin}) {
        token = who;
        for (const auto& [method, path, body] :
             std::vector<std::tuple<QByteArray, QString, QByteArray>> {{"POST", "/api/v1/connections", other},
                                                                       {"DELETE", "/api/v1/connections/Out/1", {}},
                                                                       {"PUT", "/api/v1/senders/Out/delay", R"({"ms":20})"},
                                                                       {"DELETE", "/api/v1/connections", {}}}) {
            SCOPED_TRACE(method.toStdString() + " " + path.toStdString());
            r = call(method, path, body);
            EXPECT_EQ(r.status, 423) << r.body.toStdString();
            EXPECT_EQ(r.json.value("heldBy").toString(), "desk");
        }
    }
    // A browser's page, and the window's (the local administrator's).
    PageClient page(channelUrl(server->port()), admin);
    ASSERT_TRUE(waitFor([&] { return !page.objects().isEmpty(); }));
    page.call("link", {"CAM (a)", 0, "Out", 1});
    ASSERT_TRUE(waitFor([&] { return !page.response(1).isUndefined(); }));
    EXPECT_EQ(page.response(1).toObject().value("refusal").toString(), "locked");
    EXPECT_TRUE(page.response(1).toObject().value("reason").toString().contains("\"desk\""));
    RoutingPage window(bridge);
    EXPECT_EQ(window.unlinkAll().value("refusal").toString(), "locked");
    EXPECT_EQ(state(), before);
    EXPECT_EQ(mappingOf("Out", 0).sourceName, "CAM (a)");

    // Another operator may not take it off; an administrator may.
    const QByteArray third = makeRemoteToken(settings, "third", Caller::Role::Operate);
    token = third;
    EXPECT_EQ(call("DELETE", "/api/v1/senders/Out/lock").status, 423);
    EXPECT_EQ(call("PUT", "/api/v1/senders/Out/lock", R"({"kind":"frozen"})").status, 422);
    token = admin;
    EXPECT_EQ(call("DELETE", "/api/v1/senders/Out/lock").status, 200);
    EXPECT_EQ(call("POST", "/api/v1/connections", other).status, 200);
}

TEST_F(Remote, ScenesAreKeptRecalledInPlaceAndSetForATimeThroughTheInterface)
{
    start();
    knowSource("CAM (a)", 2);
    addSender("Out", 2);
    ASSERT_EQ(call("POST", "/api/v1/connections", kCrosspoint).status, 200);
    Response r = call("PUT", "/api/v1/scenes/A%2Fb", R"({"senders":["Out"]})");
    ASSERT_EQ(r.status, 200) << r.body.toStdString();
    EXPECT_EQ(call("PUT", "/api/v1/scenes/A%2Fb", "{}").status, 409);
    EXPECT_EQ(call("PUT", "/api/v1/scenes/x", R"({"senders":["Nobody"]})").status, 404);
    ASSERT_EQ(call("DELETE", "/api/v1/connections").status, 200);
    applyQueue();

    r = call("POST", "/api/v1/scenes/A%2Fb/recall", R"({"preview":true})");
    ASSERT_EQ(r.status, 200) << r.body.toStdString();
    EXPECT_EQ(r.json.value("changes").toArray(),
              (QJsonArray {QJsonObject {{"senderName", "Out"}, {"senderChannel", 1}}}));
    applyQueue();
    EXPECT_EQ(mappingOf("Out", 0).sourceChannel, -1) << "a preview changes nothing";
    r = call("POST", "/api/v1/scenes/A%2Fb/recall", "{}");
    ASSERT_EQ(r.status, 200) << r.body.toStdString();
    applyQueue();
    EXPECT_EQ(mappingOf("Out", 0).sourceName, "CAM (a)");
    EXPECT_EQ(call("POST", "/api/v1/scenes/undo").status, 200);
    applyQueue();
    EXPECT_EQ(mappingOf("Out", 0).sourceChannel, -1);

    r = get("/api/v1/scenes");
    ASSERT_EQ(r.status, 200);
    EXPECT_EQ(r.json.value("scenes").toArray(),
              (QJsonArray {QJsonObject {{"name", "A/b"}, {"senders", QJsonArray {"Out"}}}}));

    // Set for later: an absolute time must say its offset; listed, then cancelled.
    EXPECT_EQ(call("POST", "/api/v1/schedule", R"({"scene":"A/b","at":"2099-01-01T20:00:00"})").status, 400);
    EXPECT_EQ(call("POST", "/api/v1/schedule", R"({"scene":"A/b","at":"2099-01-01T20:00:00Z","afterMs":5})").status,
              400);
    EXPECT_EQ(call("POST", "/api/v1/schedule", R"({"scene":"None","afterMs":60000})").status, 404);
    r = call("POST", "/api/v1/schedule", R"({"scene":"A/b","at":"2026-12-31T23:59:00+01:00"})");
    EXPECT_EQ(r.status, 422) << "a time past";
    r = call("POST", "/api/v1/schedule", R"({"scene":"A/b","afterMs":60000})");
    ASSERT_EQ(r.status, 201) << r.body.toStdString();
    const QString id = QString::number(r.json.value("id").toInteger());
    r = get("/api/v1/schedule");
    ASSERT_EQ(r.json.value("recalls").toArray().size(), 1);
    EXPECT_EQ(r.json.value("recalls").toArray().at(0).toObject().value("state"), "waiting");
    EXPECT_EQ(r.json.value("recalls").toArray().at(0).toObject().value("user"), "admin");
    EXPECT_EQ(call("DELETE", "/api/v1/schedule/" + id).status, 200);
    EXPECT_EQ(call("DELETE", "/api/v1/schedule/" + id).status, 409);
    EXPECT_EQ(get("/api/v1/schedule").json.value("recalls").toArray().at(0).toObject().value("state"), "cancelled");
    EXPECT_EQ(call("DELETE", "/api/v1/scenes/A%2Fb").status, 200);
    EXPECT_EQ(call("DELETE", "/api/v1/scenes/A%2Fb").status, 404);
}

TEST_F(Remote, ABatchSetForATimeIsListedFiresAndIsInForce)
{
    start();
    knowSource("CAM (a)", 2);
    addSender("Out", 2);
    ASSERT_EQ(call("PUT", "/api/v1/scenes/S", "{}").status, 200);
    ASSERT_EQ(call("POST", "/api/v1/connections",
                   R"j({"sourceName":"CAM (a)","sourceChannel":1,"senderName":"Out","senderChannel":2})j")
                  .status,
              200);

    // More crosspoints than a batch holds are more bytes than a body holds: refused unread.
    QByteArray tooMany = R"({"afterMs":60000,"batch":{"add":[)";
    for (int i = 0; i <= RemoteRequest::kMaxBatch; ++i)
        tooMany += QByteArray(i ? "," : "") +
                   R"({"sourceName":"C","sourceChannel":1,"senderName":"Out","senderChannel":1})";
    tooMany += "]}}";
    const struct {
        const char* what;
        QByteArray body;
        int status;
    } refused[] = {
        {"a scene and a batch", R"({"scene":"S","afterMs":60000,"batch":{"add":[)" + kCrosspoint + "]}}", 400},
        {"neither", R"({"afterMs":60000})", 400},
        {"a batch that is no object", R"({"afterMs":60000,"batch":[]})", 400},
        {"a batch with a scene's senders",
         R"({"afterMs":60000,"senders":["Out"],"batch":{"add":[)" + kCrosspoint + "]}}", 400},
        {"an empty batch", R"({"afterMs":60000,"batch":{}})", 400},
        {"a batch's unknown field", R"({"afterMs":60000,"batch":{"add":[)" + kCrosspoint + R"(],"move":[]}})", 400},
        {"a channel out of range",
         R"({"afterMs":60000,"batch":{"add":[
             {"sourceName":"C","sourceChannel":0,"senderName":"Out","senderChannel":1}]}})",
         422},
        {"a batch too long", tooMany, 413},
        {"a batch with no time", R"({"batch":{"add":[)" + kCrosspoint + "]}}", 400},
    };
    for (const auto& c : refused) {
        SCOPED_TRACE(c.what);
        const Response r = call("POST", "/api/v1/schedule", c.body);
        EXPECT_EQ(r.status, c.status) << r.body.toStdString();
    }
    EXPECT_EQ(get("/api/v1/schedule").json.value("recalls").toArray().size(), 0);

    Response r = call("POST", "/api/v1/schedule", R"j({"afterMs":300,"batch":{"add":[
        {"sourceName":"CAM (a)","sourceChannel":2,"senderName":"Out","senderChannel":1,"gainDb":-6},
        {"sourceName":"CAM (a)","sourceChannel":1,"senderName":"Out","senderChannel":1,"add":true,"inverted":true}],
        "remove":[{"sourceName":"CAM (a)","sourceChannel":1,"senderName":"Out","senderChannel":2}]}})j");
    ASSERT_EQ(r.status, 201) << r.body.toStdString();
    const qint64 id = r.json.value("id").toInteger();
    r = get("/api/v1/schedule");
    ASSERT_EQ(r.json.value("recalls").toArray().size(), 1);
    QJsonObject entry = r.json.value("recalls").toArray().at(0).toObject();
    EXPECT_EQ(entry.value("id").toInteger(), id);
    EXPECT_EQ(entry.value("batch").toObject(), (QJsonObject {{"removes", 1}, {"adds", 2}}));
    EXPECT_FALSE(entry.contains("scene"));
    EXPECT_EQ(entry.value("state"), "waiting");
    EXPECT_EQ(entry.value("user"), "admin");

    bridge.controller().schedule().start();
    ASSERT_TRUE(waitFor([&] {
        applyQueue();
        entry = get("/api/v1/schedule").json.value("recalls").toArray().at(0).toObject();
        return !entry.value("outcome").toString().isEmpty();  // its outcome is its last word
    }));
    ASSERT_EQ(entry.value("state"), "fired") << entry.value("outcome").toString().toStdString();
    applyQueue();
    const qint64 revision = entry.value("revision").toInteger();
    EXPECT_GT(revision, 0);
    EXPECT_LE(uint64_t(revision), snapshot()->revision);
    EXPECT_EQ(entry.value("outcome").toString(), "applied at revision " + QString::number(revision));
    const std::vector<Crosspoint> expected {{"CAM (a)", 1, -6.0, false}, {"CAM (a)", 0, 0.0, true}};
    EXPECT_EQ(snapshot()->senders.at("Out").channels.at(0).inputs, expected);
    EXPECT_TRUE(snapshot()->senders.at("Out").channels.at(1).inputs.empty());
}
