// The remote interface on a hostile network: clients that hold connections without a token, floods
// of wrong or missing tokens, readers that never read, pages opened by the machine's address.
// Each attack runs against the real server on the loopback, the attackers from 127.0.0.2 and up,
// while a real client with the token (from 127.0.0.1) must be served.
#include "RemoteAdmission.h"
#include "RemotePageChannel.h"
#include "RemoteServer.h"
#include "controller/RoutingRules.h"
#include "controller/RoutingService.h"
#include "ui/EngineBridge.h"
#include "ui/RoutingPage.h"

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
#include <QHostInfo>
#include <QJsonArray>
#include <QJsonObject>
#include <QNetworkInterface>
#include <QProcess>
#include <QSslSocket>
#include <QStandardPaths>
#include <QTcpSocket>
#include <QWebSocket>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <memory>
#include <vector>

#include <sys/resource.h>

namespace {

void pump(int ms)
{
    waitFor([] { return false; }, ms);
}

QHostAddress attacker(int i)
{
    return QHostAddress(QStringLiteral("127.0.%1.%2").arg(2 + i / 250).arg(2 + i % 250));
}

QByteArray webSocketHead(const QByteArray& path = "/api/v1/events", const QByteArray& extra = {})
{
    return "GET " + path +
           " HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
           "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n" +
           extra + "\r\n";
}

// A raw connection from a chosen loopback address.
std::unique_ptr<QTcpSocket> rawFrom(const QHostAddress& from, quint16 port, const QByteArray& send = {})
{
    auto socket = std::make_unique<QTcpSocket>();
    socket->bind(from);
    socket->connectToHost(QHostAddress::LocalHost, port);
    if (!send.isEmpty()) {
        QTcpSocket* s = socket.get();
        QObject::connect(s, &QTcpSocket::connected, s, [s, send] { s->write(send); });
    }
    return socket;
}

bool allClosed(const std::vector<std::unique_ptr<QTcpSocket>>& sockets)
{
    return std::all_of(sockets.begin(), sockets.end(), [](const auto& s) {
        return s->state() == QAbstractSocket::UnconnectedState;
    });
}

class Admission : public RemoteFixture {
protected:
    // One request on a connection of its own, from 127.0.0.1 unless told; the whole answer as it
    // came (empty when none came in time).
    QByteArray ask(const QByteArray& head, const QHostAddress& from = QHostAddress::LocalHost, int limitMs = 5000)
    {
        const std::unique_ptr<QTcpSocket> socket = rawFrom(from, port(), head);
        QByteArray answer;
        waitFor(
            [&] {
                answer += socket->readAll();
                return socket->state() == QAbstractSocket::UnconnectedState || answer.contains("\r\n\r\n");
            },
            limitMs);
        waitFor([&] { return (answer += socket->readAll()), false; }, 20);
        return answer;
    }
    QByteArray get(const QByteArray& path, const QByteArray& authorization, const QHostAddress& from)
    {
        QByteArray head = "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n";
        if (!authorization.isEmpty())
            head += "Authorization: " + authorization + "\r\n";
        return ask(head + "\r\n", from);
    }
    // The status a real client with the token gets.
    int served()
    {
        const QByteArray answer = get("/api/v1/senders", "Bearer " + token, QHostAddress::LocalHost);
        return answer.startsWith("HTTP/1.1 ") ? answer.mid(9, 3).toInt() : 0;
    }
    // Whether an event stream with the token gets its ready.
    bool eventClientReady()
    {
        QWebSocket socket;
        bool ready = false;
        QObject::connect(&socket, &QWebSocket::textMessageReceived,
                         [&](const QString& text) { ready = ready || text.contains("\"ready\""); });
        QNetworkRequest request(QUrl("ws://127.0.0.1:" + QString::number(port()) + "/api/v1/events"));
        request.setRawHeader("Authorization", "Bearer " + token);
        socket.open(request);
        waitFor([&] { return ready || socket.state() == QAbstractSocket::UnconnectedState; }, 5000);
        return ready;
    }
    std::string tlsFiles(const QStringList& extra = {})
    {
        const QString openssl = QStandardPaths::findExecutable("openssl");
        if (openssl.isEmpty())
            return "openssl is not installed";
        const QString base = QString::fromStdString(dir.path());
        QProcess make;
        make.start(openssl, QStringList {"req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "1", "-subj",
                                         "/CN=127.0.0.1", "-keyout", base + "/key.pem", "-out", base + "/cert.pem"} +
                                extra);
        if (!make.waitForFinished(60000) || make.exitCode() != 0)
            return "openssl failed";
        settings.tlsCertificatePath = base + "/cert.pem";
        settings.tlsKeyPath = base + "/key.pem";
        return {};
    }

};

}  // namespace

// ---- the head of a request, alone ------------------------------------------------------------------

TEST(RemoteAdmission, OnlyAWholeWebSocketHandshakeIsAnUpgradeAndAnyHalfOfOneIsRefused)
{
    using U = RemoteAdmission::Upgrade;
    const QByteArray key = "dGhlIHNhbXBsZSBub25jZQ==";
    struct Case {
        const char* what;
        RemoteAdmission::Headers headers;
        bool http10;
        U upgrade;
        bool keepAlive;
    };
    const Case cases[] = {
        {"a plain request", {{"Host", "x"}}, false, U::None, true},
        {"Connection: close", {{"Connection", "close"}}, false, U::None, false},
        {"HTTP/1.0", {}, true, U::None, false},
        {"HTTP/1.0 kept alive", {{"connection", "Keep-Alive"}}, true, U::None, true},
        {"a whole handshake",
         {{"Upgrade", "websocket"}, {"Connection", "keep-alive, Upgrade"}, {"Sec-WebSocket-Key", key},
          {"Sec-WebSocket-Version", "13"}},
         false, U::WebSocket, true},
        {"Upgrade alone", {{"Upgrade", "websocket"}}, false, U::Refused, false},
        {"Connection: Upgrade alone", {{"Connection", "Upgrade"}}, false, U::Refused, false},
        {"another protocol",
         {{"Upgrade", "h2c"}, {"Connection", "Upgrade"}, {"Sec-WebSocket-Key", key}, {"Sec-WebSocket-Version", "13"}},
         false, U::Refused, false},
        {"no key", {{"Upgrade", "websocket"}, {"Connection", "Upgrade"}, {"Sec-WebSocket-Version", "13"}}, false,
         U::Refused, false},
        {"a key of 15 bytes",
         {{"Upgrade", "websocket"}, {"Connection", "Upgrade"}, {"Sec-WebSocket-Key", "dGhlIHNhbXBsZSBub25j"},
          {"Sec-WebSocket-Version", "13"}},
         false, U::Refused, false},
        {"two keys",
         {{"Upgrade", "websocket"}, {"Connection", "Upgrade"}, {"Sec-WebSocket-Key", key}, {"Sec-WebSocket-Key", key},
          {"Sec-WebSocket-Version", "13"}},
         false, U::Refused, false},
        {"version 8",
         {{"Upgrade", "websocket"}, {"Connection", "Upgrade"}, {"Sec-WebSocket-Key", key}, {"Sec-WebSocket-Version", "8"}},
         false, U::Refused, false},
        {"two versions",
         {{"Upgrade", "websocket"}, {"Connection", "Upgrade"}, {"Sec-WebSocket-Key", key}, {"Sec-WebSocket-Version", "13"},
          {"Sec-WebSocket-Version", "8"}},
         false, U::Refused, false},
        {"over HTTP/1.0",
         {{"Upgrade", "websocket"}, {"Connection", "Upgrade"}, {"Sec-WebSocket-Key", key}, {"Sec-WebSocket-Version", "13"}},
         true, U::Refused, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const RemoteAdmission::Verdict verdict = RemoteAdmission::judge(c.headers, c.http10);
        EXPECT_EQ(verdict.upgrade, c.upgrade);
        EXPECT_EQ(verdict.keepAlive, c.keepAlive);
    }
    for (const char* bad : {"", "dGhlIHNhbXBsZSBub25jZQ=", "dGhlIHNhbXBsZSBub25jZR==", "dGhlIHNhbXBsZSBub25j*Q==",
                            "dGhlIHNhbXBsZSBub25jZQ==AAAA"})
        EXPECT_FALSE(RemoteAdmission::validKey(bad)) << bad;
    EXPECT_TRUE(RemoteAdmission::isHttp10("GET / HTTP/1.0\r\nHost: x\r\n"));
    EXPECT_FALSE(RemoteAdmission::isHttp10("GET /HTTP/1.0 HTTP/1.1\r\n"));
    // Below the process's limit, with the engine's share left.
    EXPECT_EQ(RemoteAdmission::descriptorCap(1024, 400, 256), 400);
    EXPECT_EQ(RemoteAdmission::descriptorCap(512, 400, 256), 256);
    EXPECT_EQ(RemoteAdmission::descriptorCap(0, 400, 256), 400);
}

// A new sender's name from a page meets the rule a name from the JSON API meets in the routing
// service: the page's path once let marks through that reorder the text shown.
// A browser page's new sender goes through the routing service like the API's: one rule for a
// name, whichever client brings it.
TEST(RemoteAdmission, APagesNewSenderNameMeetsTheRoutingRulesOneRule)
{
    RuntimeDir dir;
    EngineBridge bridge {RoutingEngine::Clock::None};
    bridge.controller().blocks().setFormat(48000, 512);
    RoutingPage page(bridge);
    QString lone = QStringLiteral("AB");
    lone[1] = QChar(0xd800);
    const QString names[] = {
        QStringLiteral("Camera \u00fc"), QString(40, QLatin1Char('x')), QString(41, QLatin1Char('x')),
        QStringLiteral("A\u202eB"),      QStringLiteral("A\u200fB"),    QStringLiteral("A\u0085B"),
        QStringLiteral("A\u2066B"),      QStringLiteral("A\tB"),        QString(),
        lone,
    };
    for (const QString& name : names) {
        SCOPED_TRACE(name.toStdString());
        const bool accepted = page.addSender(name, 2).value("ok").toBool();
        // A lone surrogate has no UTF-8 form: refused, as the rule refuses what is not UTF-8.
        const bool wanted = name.isValidUtf16() && RoutingRules::senderNameProblem(name.toStdString()).empty();
        EXPECT_EQ(accepted, wanted);
    }
}

// ---- the attacks -----------------------------------------------------------------------------------

// Half upgrades took a descriptor each without a time-out and without an answer, till every
// descriptor was gone. Now each is answered 400 (or 503 past its address's share) and closed.
TEST_F(Admission, HalfUpgradesAreAnsweredAndClosedAndARealClientIsServedThroughout)
{
    start();
    const QByteArray halves[] = {
        "GET /api/v1/events HTTP/1.1\r\nHost: x\r\nUpgrade: websocket\r\n\r\n",
        "GET /api/v1/events HTTP/1.1\r\nHost: x\r\nConnection: Upgrade\r\n\r\n",
        "GET /api/v1/events HTTP/1.1\r\nHost: x\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
        "Sec-WebSocket-Version: 13\r\n\r\n",
    };
    for (const QByteArray& half : halves) {
        SCOPED_TRACE(half.toStdString());
        EXPECT_TRUE(ask(half).startsWith("HTTP/1.1 400"));
    }
    std::vector<std::unique_ptr<QTcpSocket>> held;
    for (int i = 0; i < 300; ++i)
        held.push_back(rawFrom(attacker(i % 4), port(), halves[i % 3]));
    int servedCount = 0;
    int asked = 0;
    const bool closed = waitFor(
        [&] {
            ++asked;
            const int status = served();
            servedCount += status == 200;
            if (status != 200)
                std::printf("[ figure ] the real client got %d\n", status);
            return allClosed(held);
        },
        15000);
    const auto open = std::count_if(held.begin(), held.end(),
                                    [](const auto& s) { return s->state() != QAbstractSocket::UnconnectedState; });
    std::printf("[ figure ] 300 half upgrades: %d still open; real client served %d/%d\n", int(open), servedCount,
                asked);
    EXPECT_TRUE(closed) << open << " of 300 still held";
    EXPECT_EQ(servedCount, asked);
}

// A page can make a browser send requests without a token (as pictures) and a client can send
// wrong ones: neither keeps the right token out. A wrong one past the limit is refused unread.
TEST_F(Admission, TheRightTokenIsServedWhileMissingAndWrongTokensFloodFromItsAddress)
{
    start();
    int served200 = 0;
    int asked = 0;
    for (int i = 0; i < 3 * RemoteServer::kMaxAuthFailures; ++i) {
        EXPECT_TRUE(get("/api/v1/senders", {}, QHostAddress::LocalHost).startsWith("HTTP/1.1 401"));
        EXPECT_TRUE(get("/api/v1/senders", "Basic " + token, QHostAddress::LocalHost).startsWith("HTTP/1.1 401"));
        ++asked;
        served200 += served() == 200;
    }
    // Missing tokens counted for nothing: a wrong one is still only 401.
    EXPECT_TRUE(get("/api/v1/senders", "Bearer 0123", QHostAddress::LocalHost).startsWith("HTTP/1.1 401"));
    for (int i = 0; i < 3 * RemoteServer::kMaxAuthFailures; ++i) {
        get("/api/v1/senders", "Bearer 0123", QHostAddress::LocalHost);
        ++asked;
        served200 += served() == 200;
    }
    EXPECT_TRUE(get("/api/v1/senders", "Bearer 0123", QHostAddress::LocalHost).startsWith("HTTP/1.1 429"));
    std::printf("[ figure ] right token served %d/%d during floods of missing and wrong tokens\n", served200, asked);
    EXPECT_EQ(served200, asked);
    // The same by WebSocket: the token by header is taken from the throttled address.
    EXPECT_TRUE(eventClientReady());
}

// A WebSocket that never gives a token held an event slot for nothing, and was not counted.
TEST_F(Admission, AWebSocketThatGivesNoTokenInTimeCountsAsAFailure)
{
    start();
    const QHostAddress from = attacker(7);
    std::vector<std::unique_ptr<QTcpSocket>> silent;
    for (int i = 0; i < RemoteServer::kMaxUnauthenticatedPerAddress; ++i)
        silent.push_back(rawFrom(from, port(), webSocketHead()));
    ASSERT_TRUE(waitFor([&] { return allClosed(silent); }, RemoteServer::kTokenWaitMs + 5000));
    for (int i = RemoteServer::kMaxUnauthenticatedPerAddress; i < RemoteServer::kMaxAuthFailures; ++i)
        EXPECT_TRUE(get("/api/v1/senders", "Bearer 0123", from).startsWith("HTTP/1.1 401")) << i;
    EXPECT_TRUE(get("/api/v1/senders", "Bearer 0123", from).startsWith("HTTP/1.1 429"));
}

// Silent connections, silent WebSockets: one address holds a share of the slots, and only for a
// short while before it gives the token; a real client always finds one.
TEST_F(Admission, SilentConnectionsAndWebSocketsLeaveRoomForARealClient)
{
    // Longer than the wait for room below, shorter than the default to keep the test short.
    settings.firstRequestTimeoutMs = 4000;
    start();
    struct Case {
        const char* what;
        QByteArray send;
        int count;
        int addresses;
    };
    const Case cases[] = {
        {"64 silent TCP connections from one address", {}, 64, 1},
        // Every slot taken: the oldest silent one makes room once it had its chance.
        {"64 silent TCP connections from 64 addresses", {}, 64, 64},
        {"16 WebSockets without a token from one address", webSocketHead(), 16, 1},
        {"32 WebSockets without a token from eight addresses", webSocketHead(), 32, 8},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<std::unique_ptr<QTcpSocket>> held;
        for (int i = 0; i < c.count; ++i)
            held.push_back(rawFrom(attacker(i % c.addresses), port(), c.send));
        pump(300 + (c.addresses == 64 ? RemoteServer::kSilentEvictMs : 0));
        EXPECT_EQ(served(), 200);
        EXPECT_TRUE(eventClientReady());
        const auto open = std::count_if(held.begin(), held.end(), [](const auto& s) {
            return s->state() == QAbstractSocket::ConnectedState;
        });
        std::printf("[ figure ] %s: %d of them kept open\n", c.what, int(open));
        // None of them is held past its time-out.
        EXPECT_TRUE(waitFor([&] { return allClosed(held); }, RemoteServer::kTokenWaitMs + 4000));
    }
}

// Under a low descriptor limit the interface holds no more sockets than the limit leaves it
// beside the engine's share, and still makes room for a real client.
TEST_F(Admission, UnderALowDescriptorLimitTheSocketsHeldStayBelowTheCap)
{
    rlimit saved {};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
    constexpr int kCap = 24;
    rlimit low = saved;
    low.rlim_cur = RemoteServer::kReservedDescriptors + kCap;
    if (saved.rlim_max != RLIM_INFINITY && saved.rlim_max < low.rlim_cur)
        GTEST_SKIP() << "the hard limit is lower still";
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
    settings.firstRequestTimeoutMs = 5000;
    start();
    std::vector<std::unique_ptr<QTcpSocket>> silent;
    for (int i = 0; i < 64; ++i)
        silent.push_back(rawFrom(attacker(i % 8), port()));
    pump(300 + RemoteServer::kSilentEvictMs);
    const auto open = std::count_if(silent.begin(), silent.end(),
                                    [](const auto& s) { return s->state() == QAbstractSocket::ConnectedState; });
    const int status = served();
    silent.clear();
    ::setrlimit(RLIMIT_NOFILE, &saved);
    std::printf("[ figure ] 64 silent connections under a cap of %d: %d held\n", kCap, int(open));
    EXPECT_LE(open, kCap);
    EXPECT_EQ(status, 200);
}

// Silent connections to the TLS port kept QSslServer from accepting anyone for its handshake
// time-out (it stops at 30 handshakes under way).
TEST_F(Admission, SilentConnectionsToTheTlsPortDoNotStallARealTlsClient)
{
    if (const std::string why = tlsFiles(); !why.empty())
        GTEST_SKIP() << why;
    start();
    std::vector<std::unique_ptr<QTcpSocket>> silent;
    for (int i = 0; i < 31; ++i)
        silent.push_back(rawFrom(attacker(0), port()));
    pump(300);
    QSslSocket client;
    client.setPeerVerifyMode(QSslSocket::VerifyNone);
    QElapsedTimer clock;
    clock.start();
    client.connectToHostEncrypted("127.0.0.1", port());
    ASSERT_TRUE(waitFor([&] { return client.isEncrypted(); }, 10000));
    client.write("GET /api/v1/senders HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " + token + "\r\n\r\n");
    QByteArray answer;
    ASSERT_TRUE(waitFor([&] { return (answer += client.readAll()).contains("\r\n\r\n"); }, 10000));
    const qint64 ms = clock.elapsed();
    std::printf("[ figure ] a real TLS request beside 31 silent connections: %lld ms\n", (long long)ms);
    EXPECT_TRUE(answer.startsWith("HTTP/1.1 200")) << answer.toStdString();
    // Far below the handshake time-out the silent ones had it wait for.
    EXPECT_LT(ms, RemoteServer::kHandshakeTimeoutMs - 500);
}

// Event clients that never read had their queues grow without end. Now each is closed past its
// limit and its slot is free again.
TEST_F(Admission, ReadersThatNeverReadAreClosedAndTheirSlotsComeBack)
{
    start();
    // A large connections document: each change sends every reader some 200 KiB.
    bridge.controller().commands().sourceListChanged({"CAM (a)"});
    bridge.controller().commands().updateSourceChannelCounts("CAM (a)", 64);
    bridge.controller().processQueue();
    RoutingService& routing = bridge.controller().routing();
    std::vector<RoutingService::Crosspoint> all;
    for (int s = 0; s < 32; ++s) {
        const std::string name = "Out " + std::to_string(s);
        ASSERT_TRUE(routing.addSender(name, 64).applied());
        for (int c = 0; c < 64; ++c)
            all.push_back({"CAM (a)", c, name, c});
    }
    ASSERT_TRUE(routing.change({}, all).applied());
    pump(200);
    std::vector<std::unique_ptr<QTcpSocket>> readers;
    for (int i = 0; i < RemoteServer::kMaxEventClients; ++i) {
        auto socket = std::make_unique<QTcpSocket>();
        // Qt reads no more than this into the socket's buffer; the kernel's fills behind it.
        socket->setReadBufferSize(4096);
        socket->setSocketOption(QAbstractSocket::ReceiveBufferSizeSocketOption, 4096);
        socket->bind(attacker(i));
        socket->connectToHost(QHostAddress::LocalHost, port());
        QTcpSocket* s = socket.get();
        QObject::connect(s, &QTcpSocket::connected, s,
                         [s, this] { s->write(webSocketHead("/api/v1/events", "Authorization: Bearer " + token + "\r\n")); });
        readers.push_back(std::move(socket));
    }
    pump(500);
    // Every slot taken by a reader: no one else gets in.
    EXPECT_FALSE(eventClientReady());
    QFile status("/proc/self/status");
    const auto rss = [&status] {
        status.open(QIODevice::ReadOnly);
        const QByteArray text = status.readAll();
        status.close();
        const qsizetype at = text.indexOf("VmRSS:");
        return at < 0 ? 0 : text.mid(at + 6, text.indexOf('\n', at) - at - 6).trimmed().split(' ').first().toLongLong();
    };
    const long long before = rss();
    long long peak = before;
    const std::vector<RoutingService::Crosspoint> one = {all.front()};
    bool room = false;
    int changes = 0;
    for (; changes < 200 && !room; ++changes) {
        ASSERT_TRUE((changes % 2 ? routing.change({}, one) : routing.change(one, {})).applied());
        pump(20);
        peak = std::max(peak, rss());
        if (changes % 10 == 9)
            room = eventClientReady();
    }
    std::printf("[ figure ] 16 readers that never read: RSS %lld KiB, peak %lld KiB after %d changes of %d KiB\n",
                before, peak, changes, int(200));
    EXPECT_TRUE(room) << "the readers still hold every slot after " << changes << " changes";
    // Bounded by the limit of each, with room to spare for the allocator. A sanitizer keeps
    // what is freed a while and shadows every byte: its figure says nothing of the service.
#if !defined(__SANITIZE_THREAD__) && !defined(__SANITIZE_ADDRESS__)
    EXPECT_LT(peak - before, 16 * RemoteServer::kMaxQueuedBytes / 1024 * 3);
#endif
}

// With `listen = 0.0.0.0:7474` the page is opened by the machine's address or its names.
TEST_F(Admission, APageOpenedByTheMachinesAddressOrNameIsAcceptedOnEveryAddress)
{
    settings.address = QHostAddress::AnyIPv4;
    start();
    const QByteArray port = QByteArray::number(server->port());
    QList<QByteArray> own;
    for (const QHostAddress& address : QNetworkInterface::allAddresses())
        if (address.protocol() == QAbstractSocket::IPv4Protocol && !address.isLoopback())
            own << address.toString().toLatin1();
    const QByteArray host = QHostInfo::localHostName().toLower().toUtf8();
    QList<QByteArray> accepted = {"localhost", "127.0.0.1", host, host + ".local"};
    for (const QByteArray& address : own)
        accepted << address;
    const auto post = [&](const QByteArray& origin) {
        return ask("POST /api/v1/senders HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\nAuthorization: Bearer " +
                   token + "\r\nOrigin: " + origin + "\r\nContent-Type: application/json\r\nContent-Length: 2\r\n\r\n{}")
            .mid(9, 3);
    };
    for (const QByteArray& name : accepted) {
        SCOPED_TRACE(name.toStdString());
        // Read as an origin it may pass; the body is refused after it.
        EXPECT_EQ(post("http://" + name + ":" + port), "400");
    }
    // Another host, the host and domain run together, another scheme, another port.
    const QByteArray refused[] = {"http://evil.example:" + port, "http://" + host + port, "https://127.0.0.1:" + port,
                                  "http://127.0.0.1:1"};
    for (const QByteArray& origin : refused) {
        SCOPED_TRACE(origin.toStdString());
        EXPECT_EQ(post(origin), "403");
    }
    std::printf("[ figure ] origins by %d interface addresses accepted on 0.0.0.0\n", int(own.size()));
}

TEST_F(Admission, AnOriginListInTheSettingsIsTheOnlyOneAccepted)
{
    settings.origins = {"http://studio.example:7474", "http://[2001:db8::7]"};
    start();
    const auto post = [&](const QByteArray& origin) {
        return ask("POST /api/v1/senders HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\nAuthorization: Bearer " +
                   token + "\r\nOrigin: " + origin + "\r\nContent-Type: application/json\r\nContent-Length: 2\r\n\r\n{}")
            .mid(9, 3);
    };
    EXPECT_EQ(post("http://Studio.example:7474"), "400");
    EXPECT_EQ(post("http://[2001:db8::7]:80"), "400");
    EXPECT_EQ(post("http://127.0.0.1:" + QByteArray::number(port())), "403");
    settings.origins = {"studio.example"};
    RemoteServer wrong(bridge, settings);
    QString error;
    EXPECT_FALSE(wrong.listen(&error));
    EXPECT_TRUE(error.contains("studio.example")) << error.toStdString();
}

// A key that is not the certificate's started the service, which then failed every handshake.
TEST_F(Admission, AKeyThatIsNotTheCertificatesOrIsEncryptedEndsTheStartWithAReason)
{
    if (const std::string why = tlsFiles(); !why.empty())
        GTEST_SKIP() << why;
    const QString certificate = settings.tlsCertificatePath;
    const QString base = QString::fromStdString(dir.path());
    QFile::rename(settings.tlsKeyPath, base + "/first-key.pem");
    ASSERT_TRUE(tlsFiles().empty());
    struct Case {
        const char* what;
        QString key;
        const char* says;
    };
    QProcess encrypt;
    encrypt.start(QStandardPaths::findExecutable("openssl"),
                  {"pkey", "-in", base + "/key.pem", "-aes256", "-passout", "pass:secret", "-out", base + "/locked.pem"});
    ASSERT_TRUE(encrypt.waitForFinished(30000));
    const Case cases[] = {
        {"another certificate's key", base + "/first-key.pem", "does not belong"},
        {"an encrypted key", base + "/locked.pem", "encrypted"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        settings.tlsCertificatePath = certificate;
        settings.tlsKeyPath = c.key;
        RemoteServer refused(bridge, settings);
        QString error;
        EXPECT_FALSE(refused.listen(&error));
        EXPECT_TRUE(error.contains(c.says)) << error.toStdString();
    }
}

// An answer ends the connection when the client asked so; HEAD tells the GET's length.
TEST_F(Admission, ConnectionCloseAndHttp10EndWithTheAnswerAndHeadTellsTheLength)
{
    settings.idleTimeoutMs = 20000;
    start();
    const QByteArray authorization = "Authorization: Bearer " + token + "\r\n";
    struct Case {
        const char* what;
        QByteArray head;
        bool closes;
    };
    const Case cases[] = {
        {"Connection: close", "GET /api/v1/senders HTTP/1.1\r\nHost: x\r\nConnection: close\r\n" + authorization, true},
        {"HTTP/1.0", "GET /api/v1/senders HTTP/1.0\r\nHost: x\r\n" + authorization, true},
        {"HTTP/1.0 kept alive", "GET /api/v1/senders HTTP/1.0\r\nHost: x\r\nConnection: keep-alive\r\n" + authorization,
         false},
        {"HTTP/1.1", "GET /api/v1/senders HTTP/1.1\r\nHost: x\r\n" + authorization, false},
        {"a page's file, closed", "GET /qtwebchannel/qwebchannel.js HTTP/1.1\r\nHost: x\r\nConnection: close\r\n", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::unique_ptr<QTcpSocket> socket = rawFrom(QHostAddress::LocalHost, port(), c.head + "\r\n");
        QByteArray answer;
        waitFor([&] { return (answer += socket->readAll()).contains("\r\n\r\n"); }, 5000);
        EXPECT_TRUE(answer.startsWith("HTTP/1.1 200")) << answer.left(100).toStdString();
        EXPECT_EQ(waitFor([&] { return socket->state() == QAbstractSocket::UnconnectedState; }, 2000), c.closes);
    }
    const QByteArray get = ask("GET /qtwebchannel/qwebchannel.js HTTP/1.1\r\nHost: x\r\n\r\n");
    const QByteArray head = ask("HEAD /qtwebchannel/qwebchannel.js HTTP/1.1\r\nHost: x\r\n\r\n");
    const auto length = [](const QByteArray& answer) {
        const qsizetype at = answer.toLower().indexOf("content-length:");
        return at < 0 ? QByteArray() : answer.mid(at + 15, answer.indexOf('\r', at) - at - 15).trimmed();
    };
    ASSERT_TRUE(head.startsWith("HTTP/1.1 200")) << head.toStdString();
    EXPECT_GT(length(get).toInt(), 1000);
    EXPECT_EQ(length(head), length(get));
    EXPECT_TRUE(head.endsWith("\r\n\r\n")) << "a HEAD answer has no body";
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
