// The OSC server.
#include "OscServer.h"

#include "OscFeedback.h"
#include "OscPacket.h"

#include "controller/RoutingService.h"
#include "controller/RoutingState.h"
#include "ui/EngineBridge.h"

#include <QNetworkDatagram>
#include <QUdpSocket>

namespace {

// At most this many addresses are named in the log for dropped datagrams: a flood of spoofed
// sources must not flood the log.
constexpr int kLoggedDroppers = 32;

OscSubscribers::Peer peerOf(const QHostAddress& host, quint16 port)
{
    return {host.toString().toStdString(), port};
}

}  // namespace

OscServer::OscServer(EngineBridge& bridge, OscSettings settings, QObject* parent)
    : QObject(parent),
      bridge_(bridge),
      settings_(std::move(settings)),
      dispatcher_(bridge.routing()),
      told_(bridge.routingShown())
{
    clock_.start();
    pendingTimer_.setInterval(100);
    connect(&pendingTimer_, &QTimer::timeout, this, &OscServer::answerPending);
    connect(&bridge_, &EngineBridge::routingChanged, this, &OscServer::routingMoved);
}

OscServer::~OscServer() = default;

bool OscServer::listen(QString* error)
{
    socket_ = std::make_unique<QUdpSocket>();
    if (!socket_->bind(settings_.address, settings_.port)) {
        *error = socket_->errorString();
        socket_.reset();
        return false;
    }
    port_ = socket_->localPort();
    connect(socket_.get(), &QUdpSocket::readyRead, this, &OscServer::readDatagrams);
    return true;
}

bool OscServer::allowed(const QHostAddress& host) const
{
    // An IPv4 client of a socket bound to both families comes as ::ffff:a.b.c.d.
    bool mapped = false;
    const quint32 v4 = host.toIPv4Address(&mapped);
    const QHostAddress plain = mapped ? QHostAddress(v4) : host;
    for (const auto& subnet : settings_.allowed)
        if (plain.isInSubnet(subnet))
            return true;
    return false;
}

void OscServer::readDatagrams()
{
    while (socket_ && socket_->hasPendingDatagrams()) {
        const QNetworkDatagram datagram = socket_->receiveDatagram(qint64(OscPacket::kMaxBytes) + 1);
        if (!datagram.isValid())
            continue;
        const QHostAddress host = datagram.senderAddress();
        if (!allowed(host)) {
            ++dropped_;
            const QString who = host.toString();
            if (droppedFrom_.size() < kLoggedDroppers && !droppedFrom_.contains(who)) {
                droppedFrom_.insert(who);
                qWarning("OSC: datagrams from %s are dropped: it is not in osc-allow", qPrintable(who));
            }
            continue;
        }
        take(host, quint16(datagram.senderPort()), datagram.data());
    }
}

void OscServer::take(const QHostAddress& host, quint16 port, const QByteArray& data)
{
    std::vector<OscMessage> messages;
    std::string why;
    if (!OscPacket::decode(reinterpret_cast<const uint8_t*>(data.constData()), size_t(data.size()), messages, why)) {
        ++malformed_;
        send(host, port, OscDispatcher::error({}, RoutingResult::Refusal::Invalid, why));
        return;
    }
    for (const OscMessage& message : messages) {
        OscDispatcher::Outcome outcome = dispatcher_.dispatch(message);
        const auto snapshot = bridge_.state().snapshot();
        switch (outcome.kind) {
        case OscDispatcher::Outcome::Kind::Done:
            send(host, port, outcome.reply);
            break;
        case OscDispatcher::Outcome::Kind::Pending:
            if (pending_.size() >= kMaxPending) {
                send(host, port, outcome.reply);
                break;
            }
            pending_.push_back({host, port, message.address, outcome.revision,
                                clock_.elapsed() + settings_.inForceWaitMs});
            answerPending();
            break;
        case OscDispatcher::Outcome::Kind::Subscribe: {
            const OscSubscribers::Added added =
                subscribers_.subscribe(peerOf(host, port), OscSubscribers::Clock::now());
            if (added == OscSubscribers::Added::Full) {
                send(host, port,
                     OscDispatcher::error(message.address, RoutingResult::Refusal::Conflict,
                                          "too many subscribers (" + std::to_string(OscSubscribers::kMax) + ")"));
                break;
            }
            send(host, port, OscDispatcher::ok(message.address, snapshot->revision));
            sendAll(host, port, OscFeedback::whole(*snapshot));
            break;
        }
        case OscDispatcher::Outcome::Kind::Unsubscribe:
            subscribers_.unsubscribe(peerOf(host, port));
            send(host, port, OscDispatcher::ok(message.address, snapshot->revision));
            break;
        case OscDispatcher::Outcome::Kind::Get:
            sendAll(host, port, OscFeedback::whole(*snapshot));
            break;
        }
    }
}

void OscServer::answerPending()
{
    RoutingState& state = bridge_.state();
    const uint64_t inForce = state.revision();
    const qint64 now = clock_.elapsed();
    for (auto it = pending_.begin(); it != pending_.end();) {
        if (it->revision <= inForce) {
            const std::string refused = state.refusalOf(it->revision);
            send(it->host, it->port,
                 refused.empty() ? OscDispatcher::ok(it->address, it->revision)
                                 : OscDispatcher::error(it->address, RoutingResult::Refusal::Conflict, refused));
            it = pending_.erase(it);
        } else if (it->deadlineMs <= now) {
            send(it->host, it->port,
                 OscDispatcher::error(it->address, RoutingResult::Refusal::Failed,
                                      "accepted, but not in force yet: the engine is late (it may still come)"));
            it = pending_.erase(it);
        } else {
            ++it;
        }
    }
    if (pending_.empty())
        pendingTimer_.stop();
    else if (!pendingTimer_.isActive())
        pendingTimer_.start();
}

void OscServer::routingMoved()
{
    answerPending();
    const std::shared_ptr<const RoutingSnapshot> shown = bridge_.routingShown();
    if (!shown || shown == told_)
        return;
    const std::vector<OscMessage> messages = OscFeedback::changes(*told_, *shown);
    told_ = shown;
    if (messages.empty())
        return;
    for (const OscSubscribers::Peer& peer : subscribers_.current(OscSubscribers::Clock::now()))
        sendAll(QHostAddress(QString::fromStdString(peer.host)), peer.port, messages);
}

void OscServer::send(const QHostAddress& host, quint16 port, const OscMessage& message)
{
    const std::vector<uint8_t> bytes = OscPacket::encode(message);
    if (!bytes.empty() && socket_)
        socket_->writeDatagram(reinterpret_cast<const char*>(bytes.data()), qint64(bytes.size()), host, port);
}

void OscServer::sendAll(const QHostAddress& host, quint16 port, const std::vector<OscMessage>& messages)
{
    for (const OscMessage& message : messages)
        send(host, port, message);
}
