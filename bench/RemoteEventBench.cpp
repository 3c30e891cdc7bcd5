// How long a change made through the JSON API takes to reach the other clients of the remote
// interface: one API client alternately routes and unroutes a crosspoint, and two event streams
// time the connectionsUpdated that shows it, from the moment the request was sent. The engine
// runs on its own clock, in private folders, with one source of its own making known to it.
// Each change waits a random 0 to 20 ms after the one before, so that the requests fall anywhere
// in the engine's block rather than in step with it. Prints the median and the 99th percentile;
// asserts nothing.
#include "RemoteServer.h"
#include "ui/EngineBridge.h"

#include "support/RuntimeDir.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QWebSocket>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <random>
#include <vector>

namespace {

constexpr const char* kSource = "BENCH (source)";

bool pumpUntil(const std::function<bool()>& condition, int limitMs)
{
    QElapsedTimer timer;
    timer.start();
    while (!condition()) {
        if (timer.elapsed() > limitMs)
            return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 1);
    }
    return true;
}

// An event stream that notes when it last saw the crosspoint routed or not.
class Listener {
public:
    Listener(const QUrl& url, const QByteArray& token)
    {
        QObject::connect(&socket, &QWebSocket::textMessageReceived, [this](const QString& text) {
            const QJsonObject message = QJsonDocument::fromJson(text.toUtf8()).object();
            const QString event = message.value("event").toString();
            if (event == QLatin1String("ready"))
                ready = true;
            if (event == QLatin1String("connectionsUpdated"))
                routed = message.value("data").toObject().value("connections").toArray().size() == 1;
        });
        QNetworkRequest request(url);
        request.setRawHeader("Authorization", "Bearer " + token);
        socket.open(request);
    }
    QWebSocket socket;
    bool ready = false;
    bool routed = false;
};

double percentile(std::vector<double> values, double p)
{
    if (values.empty())
        return 0;
    std::sort(values.begin(), values.end());
    const size_t index = std::min(values.size() - 1, size_t(p * double(values.size() - 1) + 0.5));
    return values[index];
}

}  // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    const int changes = argc > 1 ? std::max(10, std::atoi(argv[1])) : 300;
    RuntimeDir dir;
    EngineBridge bridge;  // on the device's clock, or the software clock without one
    RoutingEngine& controller = bridge.controller();
    controller.commands().sourceListChanged({kSource});
    controller.commands().updateSourceChannelCounts(kSource, 2);

    RemoteSettings settings;
    settings.address = QHostAddress::LocalHost;
    settings.port = 0;
    settings.tokenPath = QString::fromStdString(dir.path()) + "/remote/token";
    RemoteServer server(bridge, settings);
    QString error;
    if (!server.listen(&error)) {
        std::fprintf(stderr, "cannot listen: %s\n", qPrintable(error));
        return 1;
    }
    QFile tokenFile(settings.tokenPath);
    tokenFile.open(QIODevice::ReadOnly);
    const QByteArray token = tokenFile.readAll().trimmed();
    const QString base = "127.0.0.1:" + QString::number(server.port());

    QNetworkAccessManager network;
    const auto call = [&](const QByteArray& method, const QString& path, const QByteArray& body) {
        QNetworkRequest request(QUrl("http://" + base + path));
        request.setRawHeader("Authorization", "Bearer " + token);
        if (!body.isEmpty())
            request.setHeader(QNetworkRequest::ContentTypeHeader, "application/json");
        QNetworkReply* reply = network.sendCustomRequest(request, method, body);
        return reply;
    };
    const auto wait = [&](QNetworkReply* reply) {
        pumpUntil([reply] { return reply->isFinished(); }, 10000);
        const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
        const QByteArray body = reply->readAll();
        reply->deleteLater();
        if (status >= 300)
            std::fprintf(stderr, "HTTP %d: %s\n", status, body.constData());
        return status;
    };

    if (wait(call("POST", "/api/v1/senders", R"j({"name":"Bench","channels":2})j")) != 200)
        return 1;
    // The source is known once the API lists its channels.
    const bool sourceKnown = pumpUntil(
        [&] {
            QNetworkReply* reply = call("GET", "/api/v1/sources", {});
            pumpUntil([reply] { return reply->isFinished(); }, 2000);
            const QJsonArray sources = QJsonDocument::fromJson(reply->readAll()).object().value("sources").toArray();
            reply->deleteLater();
            for (const QJsonValue& s : sources)
                if (s.toObject().value("name") == QLatin1String(kSource) && s.toObject().value("channels").toInt() == 2)
                    return true;
            return false;
        },
        5000);
    if (!sourceKnown) {
        std::fprintf(stderr, "the source never became known\n");
        return 1;
    }

    Listener first(QUrl("ws://" + base + "/api/v1/events"), token);
    Listener second(QUrl("ws://" + base + "/api/v1/events"), token);
    if (!pumpUntil([&] { return first.ready && second.ready; }, 5000)) {
        std::fprintf(stderr, "the event streams never became ready\n");
        return 1;
    }

    const QByteArray crosspoint = QByteArray(R"j({"sourceName":")j") + kSource +
                                  R"j(","sourceChannel":1,"senderName":"Bench","senderChannel":1})j";
    std::vector<double> seen;       // request sent -> the slower of the two streams sees it
    std::vector<double> answered;   // request sent -> its response
    int failures = 0;
    std::mt19937 random(7);
    std::uniform_int_distribution<int> pause(0, 20000);  // microseconds
    for (int i = 0; i < changes; ++i) {
        const bool route = i % 2 == 0;
        QElapsedTimer idle;
        idle.start();
        const qint64 pauseNs = qint64(pause(random)) * 1000;
        pumpUntil([&] { return idle.nsecsElapsed() >= pauseNs; }, 1000);
        QElapsedTimer timer;
        timer.start();
        QNetworkReply* reply = route ? call("POST", "/api/v1/connections", crosspoint)
                                     : call("DELETE", "/api/v1/connections/Bench/1", {});
        double firstAt = -1, secondAt = -1, answeredAt = -1;
        const bool done = pumpUntil(
            [&] {
                const double now = double(timer.nsecsElapsed()) / 1e6;
                if (firstAt < 0 && first.routed == route)
                    firstAt = now;
                if (secondAt < 0 && second.routed == route)
                    secondAt = now;
                if (answeredAt < 0 && reply->isFinished())
                    answeredAt = now;
                return firstAt >= 0 && secondAt >= 0 && answeredAt >= 0;
            },
            10000);
        const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
        reply->deleteLater();
        if (!done || status != 200) {
            ++failures;
            continue;
        }
        seen.push_back(std::max(firstAt, secondAt));
        answered.push_back(answeredAt);
    }
    std::printf("remote event latency over %zu changes (%d failed), ms:\n", seen.size(), failures);
    std::printf("  request sent -> every event stream shows it: median %.2f  p99 %.2f  max %.2f\n",
                percentile(seen, 0.5), percentile(seen, 0.99), percentile(seen, 1.0));
    std::printf("  request sent -> response:                     median %.2f  p99 %.2f  max %.2f\n",
                percentile(answered, 0.5), percentile(answered, 0.99), percentile(answered, 1.0));
    return failures == 0 ? 0 : 2;
}
