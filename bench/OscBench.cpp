// How long an OSC request takes to be answered in force, and its change to reach a subscriber:
// one client alternately connects and disconnects a crosspoint, timing its /veltrane/ok from the
// moment the datagram was sent, and a subscribed client times the /veltrane/sender/channel that
// shows it. The engine runs on its own clock, in private folders. Each change waits a random 0
// to 20 ms after the one before, so that requests fall anywhere in the engine's block. Prints
// the median and the 99th percentile of both; asserts nothing.
#include "OscPacket.h"
#include "OscServer.h"
#include "controller/RoutingService.h"
#include "ui/EngineBridge.h"

#include "support/RuntimeDir.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QNetworkDatagram>
#include <QUdpSocket>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <functional>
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

void send(QUdpSocket& socket, quint16 port, const OscMessage& message)
{
    const std::vector<uint8_t> bytes = OscPacket::encode(message);
    socket.writeDatagram(reinterpret_cast<const char*>(bytes.data()), qint64(bytes.size()), QHostAddress::LocalHost,
                         port);
}

// Calls seen(message) for each message that has come.
void read(QUdpSocket& socket, const std::function<void(const OscMessage&)>& seen)
{
    while (socket.hasPendingDatagrams()) {
        const QByteArray data = socket.receiveDatagram().data();
        std::vector<OscMessage> messages;
        std::string error;
        if (OscPacket::decode(reinterpret_cast<const uint8_t*>(data.constData()), size_t(data.size()), messages, error))
            for (const OscMessage& m : messages)
                seen(m);
    }
}

double percentile(std::vector<double> values, double p)
{
    if (values.empty())
        return 0;
    std::sort(values.begin(), values.end());
    return values[std::min(values.size() - 1, size_t(p * double(values.size() - 1) + 0.5))];
}

}  // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    const int changes = argc > 1 ? std::max(10, std::atoi(argv[1])) : 300;
    RuntimeDir dir;
    EngineBridge bridge;  // on the device's clock, or the software clock without one
    bridge.controller().commands().sourceListChanged({kSource});
    bridge.controller().commands().updateSourceChannelCounts(kSource, 2);
    if (!bridge.routing().addSender("Bench", 2).applied())
        return 1;

    OscSettings settings;
    settings.address = QHostAddress::LocalHost;
    settings.allowed << qMakePair(QHostAddress(QHostAddress::LocalHost), 32);
    OscServer server(bridge, settings);
    QString error;
    if (!server.listen(&error)) {
        std::fprintf(stderr, "cannot listen: %s\n", qPrintable(error));
        return 1;
    }
    QUdpSocket client;
    QUdpSocket subscriber;
    client.bind(QHostAddress::LocalHost, 0);
    subscriber.bind(QHostAddress::LocalHost, 0);
    bool subscribed = false;
    send(subscriber, server.port(), {"/veltrane/subscribe", {}});
    pumpUntil([&] {
        read(subscriber, [&](const OscMessage& m) { subscribed = subscribed || m.address == "/veltrane/revision"; });
        return subscribed;
    }, 5000);

    std::mt19937 random(7);
    std::uniform_int_distribution<int> gap(0, 20);
    std::vector<double> answered;
    std::vector<double> told;
    for (int i = 0; i < changes; ++i) {
        const bool connect = i % 2 == 0;
        QElapsedTimer timer;
        timer.start();
        if (connect)
            send(client, server.port(),
                 {"/veltrane/connect", {OscArgument::ofString(kSource), OscArgument::ofInt(1),
                                        OscArgument::ofString("Bench"), OscArgument::ofInt(1)}});
        else
            send(client, server.port(), {"/veltrane/disconnect", {OscArgument::ofString("Bench"), OscArgument::ofInt(1)}});
        double answer = -1;
        double feedback = -1;
        pumpUntil([&] {
            read(client, [&](const OscMessage& m) {
                if (m.address == "/veltrane/ok" && answer < 0)
                    answer = double(timer.nsecsElapsed()) / 1e6;
            });
            read(subscriber, [&](const OscMessage& m) {
                // Routed: the channel lists one input after its five own arguments.
                if (m.address == "/veltrane/sender/channel" && m.arguments.at(1).integer == 1 &&
                    (m.arguments.size() > 5) == connect && feedback < 0)
                    feedback = double(timer.nsecsElapsed()) / 1e6;
            });
            return answer >= 0 && feedback >= 0;
        }, 5000);
        if (answer >= 0)
            answered.push_back(answer);
        if (feedback >= 0)
            told.push_back(feedback);
        pumpUntil([] { return false; }, gap(random));
    }
    std::printf("OSC, %d changes (%zu answered, %zu told): answer in force median %.2f ms, p99 %.2f ms; "
                "subscriber told median %.2f ms, p99 %.2f ms\n",
                changes, answered.size(), told.size(), percentile(answered, 0.5), percentile(answered, 0.99),
                percentile(told, 0.5), percentile(told, 0.99));
    return 0;
}
