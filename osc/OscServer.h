// The OSC server: UDP datagrams from the allowed clients carried out through the routing
// service, each answered, and the routing's changes sent to the clients that subscribed.
#pragma once

#include "OscDispatcher.h"
#include "OscMessage.h"
#include "OscSettings.h"
#include "OscSubscribers.h"

#include <QElapsedTimer>
#include <QHash>
#include <QObject>
#include <QSet>
#include <QTimer>

#include <cstdint>
#include <deque>
#include <memory>
#include <vector>

class EngineBridge;
class QUdpSocket;
struct RoutingSnapshot;

// GUI thread, all of it (the bridge's thread); the routing state's revisions arrive through the
// bridge's routingChanged.
class OscServer : public QObject {
    Q_OBJECT
public:
    OscServer(EngineBridge& bridge, OscSettings settings, QObject* parent = nullptr);
    ~OscServer() override;

    // Binds the socket; false with *error set when it cannot.
    bool listen(QString* error);
    quint16 port() const { return port_; }

    // Datagrams dropped unread because their address is not allowed, and datagrams of allowed
    // clients that were not OSC.
    quint64 dropped() const { return dropped_; }
    quint64 malformed() const { return malformed_; }

    // Answers waiting for their change to be in force; one more accepted change is answered at
    // once with an error that says it was accepted.
    static constexpr size_t kMaxPending = 1024;
    // Datagrams read in one turn of the event loop: a client that floods the port does not keep
    // the GUI thread from the page and the remote interface.
    static constexpr int kDatagramsPerTurn = 64;
    // The whole state (a get, a new subscription) is many datagrams: it goes to one client at
    // most once a second, and to all together at most kWholeStatesPerSecond times, so that
    // clients that keep asking cannot turn the server into a flood.
    static constexpr int kWholeStateIntervalMs = 1000;
    static constexpr int kWholeStatesPerSecond = 16;

private:
    struct Pending {
        QHostAddress host;
        quint16 port = 0;
        std::string address;
        uint64_t revision = 0;
        qint64 deadlineMs = 0;
    };

    void readDatagrams();
    void take(const QHostAddress& host, quint16 port, const QByteArray& data);
    void routingMoved();
    void answerPending();
    bool allowed(const QHostAddress& host) const;
    // Sends the whole state unless the bounds above say no; false (nothing sent) then.
    bool sendWhole(const QHostAddress& host, quint16 port, const RoutingSnapshot& snapshot);
    void send(const QHostAddress& host, quint16 port, const OscMessage& message);
    void sendAll(const QHostAddress& host, quint16 port, const std::vector<OscMessage>& messages);

    EngineBridge& bridge_;
    const OscSettings settings_;
    OscDispatcher dispatcher_;
    OscSubscribers subscribers_;
    std::unique_ptr<QUdpSocket> socket_;
    quint16 port_ = 0;
    quint64 dropped_ = 0;
    quint64 malformed_ = 0;
    // Addresses whose datagrams were dropped, logged once each (up to a bound).
    QSet<QString> droppedFrom_;
    std::deque<Pending> pending_;
    QTimer pendingTimer_;
    // Once a minute at most, the log says how many datagrams were dropped since it last did.
    QTimer dropReport_;
    quint64 droppedReported_ = 0;
    QElapsedTimer clock_;
    std::shared_ptr<const RoutingSnapshot> told_;
    QHash<QString, qint64> wholeSentAt_;  // by client, for the last interval
    std::deque<qint64> wholeTimes_;       // every client's, for the last interval
};
