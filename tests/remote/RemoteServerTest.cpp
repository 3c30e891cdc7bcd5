// The remote interface over a real engine (clocked by the test): real HTTP(S) requests and
// WebSocket clients on a free port of the loopback, what they change in the engine, and what
// they are refused.
#include "RemotePageChannel.h"
#include "RemoteServer.h"
#include "ui/QMLWrapper.h"

#include "support/RuntimeDir.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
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
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

namespace {

// Pumps the event loop until the condition holds or the limit has passed.
bool waitFor(const std::function<bool()>& condition, int limitMs = 10000)
{
    QElapsedTimer timer;
    timer.start();
    while (!condition()) {
        if (timer.elapsed() > limitMs)
            return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    }
    return true;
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

class Remote : public ::testing::Test {
protected:
    void SetUp() override
    {
        bridge.controller().blocks().setFormat(48000, 512);
        ASSERT_TRUE(QDir().mkpath(dataFolder()));
        settings.address = QHostAddress::LocalHost;
        settings.port = 0;
        settings.dataFolder = dataFolder();
        settings.tokenPath = QString::fromStdString(dir.path()) + "/remote/token";
    }
    // Starts the server (tests may change the settings first).
    void start()
    {
        server = std::make_unique<RemoteServer>(bridge, settings);
        QString error;
        ASSERT_TRUE(server->listen(&error)) << error.toStdString();
        QFile file(settings.tokenPath);
        ASSERT_TRUE(file.open(QIODevice::ReadOnly));
        token = file.readAll().trimmed();
    }
    QString dataFolder() const { return QString::fromStdString(dir.path()) + "/configs"; }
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
    // A sender made through the interface, in force.
    void addSender(const QString& name, int channels)
    {
        const Response r = call("POST", "/api/v1/senders",
                                QJsonDocument(QJsonObject {{"name", name}, {"channels", channels}}).toJson());
        ASSERT_EQ(r.status, 200) << r.body.toStdString();
        applyQueue();
    }
    ChannelMapping mappingOf(const std::string& sender, size_t channel)
    {
        std::lock_guard<std::mutex> lock(bridge.controller().blocks().queueMutex());
        return bridge.controller().blocks().sendersChannelMappings().at(sender).at(channel);
    }
    // Everything a request could change: what the interface shows and what the engine routes.
    QByteArray state()
    {
        applyQueue();
        QByteArray all = get("/api/v1/senders").body + get("/api/v1/connections").body + get("/api/v1/sources").body +
                         get("/api/v1/configs").body;
        std::lock_guard<std::mutex> lock(bridge.controller().blocks().queueMutex());
        for (const auto& [name, channels] : bridge.controller().blocks().sendersChannelMappings()) {
            all += QByteArray::fromStdString(name) + ":";
            for (const ChannelMapping& m : channels)
                all += QByteArray::fromStdString(m.sourceName) + "/" + QByteArray::number(m.sourceChannel) + ",";
        }
        return all;
    }

    RuntimeDir dir;
    QMLWrapper bridge {AudioController::Clock::None};
    RemoteSettings settings;
    std::unique_ptr<RemoteServer> server;
    QByteArray token;
    HttpClient http;
    QList<QSslError> expectedSslErrors;
};

const QByteArray kCrosspoint = R"j({"sourceName":"CAM (a)","sourceChannel":2,"senderName":"Out","senderChannel":1})j";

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
    for (int i = 2; i < RemoteServer::kMaxAuthFailures; ++i)
        EXPECT_EQ(call("GET", "/api/v1/senders", {}, {{"Authorization", "Bearer 0123"}}, false).status, 401);
    // Now even the right token waits for the window to end.
    r = get("/api/v1/senders");
    EXPECT_EQ(r.status, 429);
    EXPECT_GT(r.header("retry-after").toInt(), 0);
}

TEST_F(Remote, RoutingChangesGoThroughTheBridgeToTheEngineChannelsCountingFromOne)
{
    start();
    bridge.addSourceToUI("CAM (a)", 2);
    addSender("Out", 2);
    // The window's page hears of it as of a change made on it.
    QStringList toWindow;
    QObject::connect(&bridge, &QMLWrapper::connectionsUpdated, [&](const QString& text) { toWindow.append(text); });

    Response r = call("POST", "/api/v1/connections", kCrosspoint);
    ASSERT_EQ(r.status, 200) << r.body.toStdString();
    ASSERT_FALSE(toWindow.isEmpty());
    EXPECT_EQ(QJsonDocument::fromJson(toWindow.last().toUtf8()).array().size(), 1);
    applyQueue();
    EXPECT_EQ(mappingOf("Out", 0).sourceName, "CAM (a)");
    EXPECT_EQ(mappingOf("Out", 0).sourceChannel, 1);
    EXPECT_EQ(get("/api/v1/connections").json.value("connections").toArray(),
              QJsonArray {QJsonDocument::fromJson(kCrosspoint).object()});

    // A batch: the one route out, two in.
    r = call("POST", "/api/v1/connections/batch",
             R"j({"remove":[)j" + kCrosspoint + R"j(],"add":[
                 {"sourceName":"CAM (a)","sourceChannel":1,"senderName":"Out","senderChannel":1},
                 {"sourceName":"CAM (a)","sourceChannel":2,"senderName":"Out","senderChannel":2}]})j");
    ASSERT_EQ(r.status, 200) << r.body.toStdString();
    applyQueue();
    EXPECT_EQ(mappingOf("Out", 0).sourceChannel, 0);
    EXPECT_EQ(mappingOf("Out", 1).sourceChannel, 1);

    // One crosspoint out by its sender channel, guarded by the source that feeds it.
    r = call("DELETE", "/api/v1/connections/Out/2", R"j({"sourceName":"CAM (a)","sourceChannel":2})j");
    ASSERT_EQ(r.status, 200) << r.body.toStdString();
    applyQueue();
    EXPECT_EQ(mappingOf("Out", 1).sourceChannel, -1);

    r = call("PUT", "/api/v1/senders/Out/delay", R"j({"ms":120})j");
    ASSERT_EQ(r.status, 200) << r.body.toStdString();
    r = call("PUT", "/api/v1/senders/Out/video", R"j({"sourceName":"CAM (a)"})j");
    ASSERT_EQ(r.status, 200) << r.body.toStdString();
    QJsonObject out;
    for (const QJsonValue& s : get("/api/v1/senders").json.value("senders").toArray())
        if (s.toObject().value("name") == QLatin1String("Out"))
            out = s.toObject();
    EXPECT_EQ(out.value("delay").toInt(), 120);
    EXPECT_EQ(out.value("videoSource").toString(), "CAM (a)");
    EXPECT_EQ(out.value("channels").toInt(), 2);

    // All of them go, the video too.
    r = call("DELETE", "/api/v1/connections");
    ASSERT_EQ(r.status, 200) << r.body.toStdString();
    EXPECT_EQ(r.json, QJsonDocument::fromJson(R"j({"connections":[],"video":[]})j").object());
    applyQueue();
    EXPECT_EQ(mappingOf("Out", 0).sourceChannel, -1);

    EXPECT_EQ(call("DELETE", "/api/v1/senders/Out").status, 200);
    applyQueue();
    std::lock_guard<std::mutex> lock(bridge.controller().blocks().queueMutex());
    EXPECT_EQ(bridge.controller().blocks().sendersChannelMappings().count("Out"), 0u);
}

TEST_F(Remote, ABadRequestIsRefusedWithAJsonErrorAndChangesNothing)
{
    start();
    bridge.addSourceToUI("CAM (a)", 2);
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
    } cases[] = {
        {"malformed JSON", "POST", "/api/v1/connections", "{\"sourceName\":", json, 400},
        {"unknown field", "POST", "/api/v1/senders", R"j({"name":"New","channels":2,"x":1})j", json, 400},
        {"wrong type", "POST", "/api/v1/senders", R"j({"name":"New","channels":"2"})j", json, 400},
        {"unknown sender", "POST", "/api/v1/connections",
         R"j({"sourceName":"CAM (a)","sourceChannel":1,"senderName":"Nope","senderChannel":1})j", json, 422},
        {"unknown source", "POST", "/api/v1/connections",
         R"j({"sourceName":"GONE (x)","sourceChannel":1,"senderName":"Out","senderChannel":2})j", json, 422},
        {"sender channel out of range", "POST", "/api/v1/connections",
         R"j({"sourceName":"CAM (a)","sourceChannel":1,"senderName":"Out","senderChannel":3})j", json, 422},
        {"source channel out of range", "POST", "/api/v1/connections",
         R"j({"sourceName":"CAM (a)","sourceChannel":3,"senderName":"Out","senderChannel":2})j", json, 422},
        {"a batch with one bad crosspoint", "POST", "/api/v1/connections/batch",
         R"j({"add":[{"sourceName":"CAM (a)","sourceChannel":1,"senderName":"Out","senderChannel":2},
                     {"sourceName":"CAM (a)","sourceChannel":1,"senderName":"Out","senderChannel":9}]})j", json, 422},
        {"a sender name in use", "POST", "/api/v1/senders", R"j({"name":"Out","channels":8})j", json, 409},
        {"too many channels", "POST", "/api/v1/senders", R"j({"name":"New","channels":5000})j", json, 422},
        {"delay out of range", "PUT", "/api/v1/senders/Out/delay", R"j({"ms":99999})j", json, 422},
        {"a body on remove all", "DELETE", "/api/v1/connections", kCrosspoint, json, 400},
        {"a stale guard", "DELETE", "/api/v1/connections/Out/1", R"j({"sourceName":"CAM (a)","sourceChannel":1})j", json,
         409},
        {"a foreign origin", "DELETE", "/api/v1/connections", {}, foreign, 403},
        {"the body of a form", "POST", "/api/v1/senders", R"j({"name":"New","channels":2})j",
         {{"Content-Type", "text/plain"}}, 415},
        {"a body over the limit", "POST", "/api/v1/senders", QByteArray(70 * 1024, ' '), json, 413},
        {"a path in the name", "POST", "/api/v1/configs/..%2Foutside.vltrnc/save", {}, json, 400},
        {"a link that leads out", "POST", "/api/v1/configs/out.vltrnc/save", {}, json, 403},
        {"a name not .vltrnc", "POST", "/api/v1/configs/kept.json/save", {}, json, 400},
        {"a file that is not there", "POST", "/api/v1/configs/none.vltrnc/load", {}, json, 404},
        {"a file the checks refuse", "POST", "/api/v1/configs/kept.vltrnc/load", {}, json, 422},
        {"an unknown path", "GET", "/api/v1/../../etc/passwd", {}, json, 404},
        {"a wrong method", "PATCH", "/api/v1/senders", R"j({})j", json, 405},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const Response r = call(c.method, c.path, c.body, c.headers);
        EXPECT_EQ(r.status, c.status) << r.body.toStdString();
        EXPECT_FALSE(r.json.value("error").toString().isEmpty()) << r.body.toStdString();
        EXPECT_EQ(state(), before);
    }
    QFile outsideFile(outside);
    ASSERT_TRUE(outsideFile.open(QIODevice::ReadOnly));
    EXPECT_EQ(outsideFile.size(), 0);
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
        applyQueue();
        return bridge.cachedDocuments().senders.value("Show").toInt() == 3;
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
    start();
    bridge.addSourceToUI("CAM (a)", 2);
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
    bridge.addSourceToUI("CAM (a)", 2);
    addSender("Out", 2);
    EventClient first(eventsUrl(), token);
    EventClient second(eventsUrl(), token);
    ASSERT_TRUE(waitFor([&] { return first.ready() && second.ready(); }));
    first.socket.sendTextMessage(R"j({"subscribe":"levels"})j");

    const auto connectionsSeen = [](const EventClient& c) {
        for (auto it = c.messages.rbegin(); it != c.messages.rend(); ++it)
            if (it->value("event") == QLatin1String("connectionsUpdated"))
                return it->value("data").toObject().value("connections").toArray().size() == 1;
        return false;
    };
    // A change through the API, timed to both clients.
    QElapsedTimer timer;
    timer.start();
    ASSERT_EQ(call("POST", "/api/v1/connections", kCrosspoint).status, 200);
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

    // A change the window's page makes sends no document of the bridge: it is seen all the same,
    // at once, with nothing polling for it.
    bridge.connectionRemoved("CAM (a)", 1, "Out", 0);
    timer.restart();
    ASSERT_TRUE(waitFor([&] { return !connectionsSeen(second); }));
    std::printf("event latency (a change of the page): %lld ms\n", (long long)timer.elapsed());
    const auto senderSeen = [&](const char* name, int delay) {
        for (auto it = second.messages.rbegin(); it != second.messages.rend(); ++it)
            if (it->value("event") == QLatin1String("sendersUpdated"))
                for (const QJsonValue& sender : it->value("data").toObject().value("senders").toArray())
                    if (sender.toObject().value("name") == QLatin1String(name))
                        return sender.toObject().value("delay").toInt(-1) == delay;
        return false;
    };
    bridge.setAVDelay("Out", 40);
    EXPECT_TRUE(waitFor([&] { return senderSeen("Out", 40); })) << "a delay set on the page";
    bridge.senderAdded("Desk", 1);
    EXPECT_TRUE(waitFor([&] { return senderSeen("Desk", 0); })) << "a sender added on the page";

    // Levels, asked for by the first client only, at most 10 a second however often they change.
    const int before = first.count("levels");
    timer.restart();
    float level = 0.1f;
    while (timer.elapsed() < 1000) {
        bridge.levelsUpdated(QStringLiteral(R"j({"senders":{"Out":[%1,-60]},"sources":{}})j").arg(level));
        level += 0.1f;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    }
    waitFor([] { return false; }, 150);
    const int levels = first.count("levels") - before;
    EXPECT_GE(levels, 1);
    EXPECT_LE(levels, 12);  // ten a second, and the edges of the second
    EXPECT_EQ(second.count("levels"), 0);
}

// What a browser page may send on its web channel: the page's own calls with arguments it could
// send, and the channel's housekeeping; anything else (the file dialogs, other objects, setting
// properties) is refused before the bridge sees it.
TEST(RemotePage, OnlyThePagesOwnCallsReachTheBridge)
{
    const auto invoke = [](const QJsonValue& method, const QJsonArray& args) {
        return QJsonObject {{"type", 6}, {"object", "qmlWrapper"}, {"method", method}, {"args", args}, {"id", 1}};
    };
    const int loadIndex = QMLWrapper::staticMetaObject.indexOfMethod("loadFileButtonPressed()");
    const int addIndex = QMLWrapper::staticMetaObject.indexOfMethod("senderAdded(QString,int)");
    ASSERT_GE(loadIndex, 0);
    const struct {
        const char* what;
        QJsonObject message;
        bool accepted;
    } cases[] = {
        {"init", QJsonObject {{"type", 3}, {"id", 0}}, true},
        {"idle", QJsonObject {{"type", 4}}, true},
        {"a route", invoke("connectionAdded", {"CAM (a)", 0, "Out", 1}), true},
        {"a sender by index", invoke(addIndex, {"New", 2}), true},
        {"uiReady", invoke("uiReady", {}), true},
        {"a signal of the mirror", QJsonObject {{"type", 7}, {"object", "remotePage"}, {"signal", 5}}, true},
        {"the open dialog by name", invoke("loadFileButtonPressed", {}), false},
        {"the save dialog by name", invoke("saveAsFileButtonPressed", {}), false},
        {"the open dialog by index", invoke(loadIndex, {}), false},
        {"QObject's deleteLater", invoke("deleteLater", {}), false},
        {"console", invoke("console", {"text"}), false},
        {"another object", QJsonObject {{"type", 6}, {"object", "x"}, {"method", "uiReady"}, {"args", QJsonArray()}}, false},
        {"a property set", QJsonObject {{"type", 9}, {"object", "qmlWrapper"}, {"property", 1}, {"value", 1}}, false},
        {"a debug message", QJsonObject {{"type", 5}, {"data", "x"}}, false},
        {"a channel as text", invoke("connectionAdded", {"CAM (a)", "0", "Out", 1}), false},
        {"a channel with a fraction", invoke("connectionAdded", {"CAM (a)", 0.5, "Out", 1}), false},
        {"a negative channel", invoke("connectionAdded", {"CAM (a)", -1, "Out", 1}), false},
        {"an argument too many", invoke("senderRemoved", {"Out", 1}), false},
        {"a delay out of range", invoke("setAVDelay", {"Out", 2001}), false},
        {"a new sender's name too long", invoke("senderAdded", {QString(41, 'x'), 2}), false},
        {"a name with a control character", invoke("senderRemoved", {"Out\n"}), false},
        {"an empty name", invoke("senderRemoved", {""}), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(RemotePageChannel::refusalOf(c.message).isEmpty(), c.accepted)
            << RemotePageChannel::refusalOf(c.message).toStdString();
    }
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
        send({{"type", 6}, {"object", "qmlWrapper"}, {"method", method}, {"args", args}, {"id", ++calls}});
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

TEST_F(Remote, APageChannelTakesTheTokenFirstAndAPagesChangeReachesTheOtherPages)
{
    start();
    bridge.addSourceToUI("CAM (a)", 2);
    addSender("Out", 2);
    PageClient first(channelUrl(server->port()), token);
    PageClient second(channelUrl(server->port()), token);
    PageClient wrong(channelUrl(server->port()), "00000000000000000000000000000000");
    ASSERT_TRUE(waitFor([&] { return !first.objects().isEmpty() && !second.objects().isEmpty() && wrong.closed; }));
    EXPECT_TRUE(first.objects().contains("qmlWrapper"));
    EXPECT_TRUE(first.objects().contains("remotePage"));
    EXPECT_EQ(wrong.socket.closeReason(), "unauthorized");
    EXPECT_TRUE(wrong.objects().isEmpty());

    // The second page listens to the bridge and to its mirror, as the page does, and asks for the
    // state. A change made on a page reaches the others (and the window) as the bridge's own
    // documents.
    second.send({{"type", 7}, {"object", "remotePage"}, {"signal", second.signalIndex("remotePage", "connectionsUpdated")}});
    second.send({{"type", 7}, {"object", "qmlWrapper"}, {"signal", second.signalIndex("qmlWrapper", "connectionsUpdated")}});
    second.call("uiReady", {});
    first.call("uiReady", {});
    first.call("connectionAdded", {"CAM (a)", 1, "Out", 0});
    ASSERT_TRUE(waitFor([&] {
        for (const char* object : {"remotePage", "qmlWrapper"}) {
            const QJsonArray args = second.lastSignal(object, "connectionsUpdated");
            if (!args.isEmpty() && QJsonDocument::fromJson(args.at(0).toString().toUtf8()).array().size() == 1)
                return true;
        }
        return false;
    }));
    applyQueue();
    EXPECT_EQ(mappingOf("Out", 0).sourceName, "CAM (a)");
    EXPECT_EQ(mappingOf("Out", 0).sourceChannel, 1);
    // The page that made the change drew it itself: it is not sent back.
    EXPECT_TRUE(first.lastSignal("remotePage", "connectionsUpdated").isEmpty());

    // A call the page never makes ends the page's channel, and does nothing.
    first.call("saveAsFileButtonPressed", {});
    ASSERT_TRUE(waitFor([&] { return first.closed; }));
    EXPECT_EQ(first.socket.closeCode(), QWebSocketProtocol::CloseCodePolicyViolated);
    EXPECT_FALSE(second.closed);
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
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
