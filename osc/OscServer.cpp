// The OSC server.
#include "OscServer.h"

#include "OscFeedback.h"
#include "OscPacket.h"

#include "controller/Caller.h"
#include "controller/RoutingService.h"
#include "controller/RoutingState.h"
#include "ui/EngineBridge.h"

#include <QNetworkDatagram>
#include <QUdpSocket>

namespace {

// At most this many addresses are named in the log for dropped datagrams: a flood of spoofed
// sources must not flood the log.
constexpr int kLoggedDroppers = 32;

// Shared by the refusals of a get and of a new subscription. The numbers are spelled out here, so
// they must be changed along with kWholeStateIntervalMs and kWholeStatesPerSecond.
constexpr const char* kTooOften =
    "the whole state goes to each client once a second at most, and to sixteen a second in all: ask again later";

// An IPv4 client of a socket bound to both families comes as ::ffff:a.b.c.d.
QHostAddress plainAddress(const QHostAddress& host)
{
    // The flag is also set for an address that is IPv4 already; any other IPv6 address comes back
    // unchanged.
    bool mapped = false;
    const quint32 v4 = host.toIPv4Address(&mapped);
    return mapped ? QHostAddress(v4) : host;
}

OscSubscribers::Peer peerOf(const QHostAddress& host, quint16 port)
{
    return {host.toString().toStdString(), port};
}

}  // namespace

// Connects the timers and the bridge but opens no socket, which is left to listen(). Datagrams
// then pass through readDatagrams() to take(), which answers at once or queues the answer in
// pending_; routingMoved() settles that queue and sends the changes to subscribers. told_ starts
// as the snapshot shown now, so the first change is sent as a difference from it.
OscServer::OscServer(EngineBridge& bridge, OscSettings settings, QObject* parent)
    : QObject(parent),
      bridge_(bridge),
      settings_(std::move(settings)),
      dispatcher_(bridge.routing(), &bridge.controller().scenes()),
      told_(bridge.routingShown())
{
    clock_.start();
    // Runs only while answers are waiting. It is what notices a passed deadline when no routing
    // change arrives to trigger the check.
    pendingTimer_.setInterval(100);
    connect(&pendingTimer_, &QTimer::timeout, this, &OscServer::answerPending);
    connect(&bridge_, &EngineBridge::routingChanged, this, &OscServer::routingMoved);
    dropReport_.setInterval(60000);
    connect(&dropReport_, &QTimer::timeout, this, [this] {
        // Both are running totals: with 120 dropped and 100 reported, the log says 20. A minute
        // without drops logs nothing.
        if (dropped_ == droppedReported_)
            return;
        qWarning("OSC: %llu datagrams from addresses not in osc-allow dropped in the last minute",
                 static_cast<unsigned long long>(dropped_ - droppedReported_));
        droppedReported_ = dropped_;
    });
}

// Defined here because the unique_ptr needs the complete QUdpSocket, which the header only
// declares.
OscServer::~OscServer() = default;

bool OscServer::listen(QString* error)
{
    socket_ = std::make_unique<QUdpSocket>();
    if (!socket_->bind(settings_.address, settings_.port)) {
        *error = socket_->errorString();
        // Only after the error text has been taken from the socket. A null socket_ then makes
        // send() do nothing.
        socket_.reset();
        return false;
    }
    // Read back from the socket, since a configured port of 0 lets the system choose one.
    port_ = socket_->localPort();
    connect(socket_.get(), &QUdpSocket::readyRead, this, &OscServer::readDatagrams);
    dropReport_.start();
    return true;
}

// Works on the plain form, so an IPv4 subnet in the settings also matches a client that arrives as
// an IPv4-mapped address. An empty list allows nobody.
bool OscServer::allowed(const QHostAddress& host) const
{
    const QHostAddress plain = plainAddress(host);
    for (const auto& subnet : settings_.allowed)
        if (plain.isInSubnet(subnet))
            return true;
    return false;
}

void OscServer::readDatagrams()
{
    // The rest waits for the next turn: the socket's notifier fires again while data is left.
    for (int read = 0; socket_ && socket_->hasPendingDatagrams() && read < kDatagramsPerTurn; ++read) {
        // One byte more than the limit: a larger datagram is cut to 8193 bytes, which decode()
        // refuses for its size. Cut to 8192, it would pass that check and be parsed as if it were
        // complete.
        const QNetworkDatagram datagram = socket_->receiveDatagram(qint64(OscPacket::kMaxBytes) + 1);
        if (!datagram.isValid())
            continue;
        const QHostAddress host = datagram.senderAddress();
        if (!allowed(host)) {
            ++dropped_;
            const QString who = host.toString();
            // Once 32 addresses are noted, further ones are counted in dropped_ but not named.
            if (droppedFrom_.size() < kLoggedDroppers && !droppedFrom_.contains(who)) {
                droppedFrom_.insert(who);
                qWarning("OSC: datagrams from %s are dropped: it is not in osc-allow", qPrintable(who));
            }
            continue;
        }
        take(host, quint16(datagram.senderPort()), datagram.data());
    }
}

// One datagram may carry several messages: they are carried out in order and each gets its own
// answer. A datagram that cannot be decoded gets a single error with an empty address, as no
// message of it is known, and nothing in it is carried out.
void OscServer::take(const QHostAddress& host, quint16 port, const QByteArray& data)
{
    std::vector<OscMessage> messages;
    std::string why;
    if (!OscPacket::decode(reinterpret_cast<const uint8_t*>(data.constData()), size_t(data.size()), messages, why)) {
        ++malformed_;
        send(host, port, OscDispatcher::error({}, RoutingResult::Refusal::Invalid, why));
        return;
    }
    // OSC has no token: an allowed client operates (routes, levels, scenes, locks of its own),
    // as the user "osc ADDRESS", so that a lock it sets is its own and no other client's.
    const RoutingService::ActingAs acting(Caller {"osc " + plainAddress(host).toString().toStdString(),
                                                  Caller::Role::Operate});
    for (const OscMessage& message : messages) {
        OscDispatcher::Outcome outcome = dispatcher_.dispatch(message);
        // Taken again for each message, after its dispatch, so that a later message in the same
        // datagram is not answered from an older snapshot.
        const auto snapshot = bridge_.state().snapshot();
        switch (outcome.kind) {
        case OscDispatcher::Outcome::Kind::Done:
            send(host, port, outcome.reply);
            break;
        case OscDispatcher::Outcome::Kind::Pending:
            if (pending_.size() >= kMaxPending) {
                // Accepted, but no room to wait for it: said so, never "ok" before it holds.
                send(host, port,
                     OscDispatcher::error(message.address, RoutingResult::Refusal::Failed,
                                          "accepted, but too many answers are waiting: the feedback tells when "
                                          "it is in force"));
                break;
            }
            pending_.push_back({host, port, message.address, outcome.revision,
                                clock_.elapsed() + settings_.inForceWaitMs});
            // Answers at once if the revision is already in force; otherwise this call starts the
            // timer that watches the deadline.
            answerPending();
            break;
        case OscDispatcher::Outcome::Kind::Subscribe: {
            const OscSubscribers::Peer peer = peerOf(host, port);
            // A renewal skips both the room check and the whole state, so neither a full list nor
            // the rate limit can turn away a client that is still subscribed.
            const bool renewal = subscribers_.isSubscribed(peer, OscSubscribers::Clock::now());
            if (!renewal && subscribers_.isFull(OscSubscribers::Clock::now())) {
                send(host, port,
                     OscDispatcher::error(message.address, RoutingResult::Refusal::Conflict,
                                          "too many subscribers (" + std::to_string(OscSubscribers::kMax) + ")"));
                break;
            }
            // A new subscriber has the whole state first, or is not subscribed: it would miss
            // what moved before its first change.
            if (!renewal && !sendWhole(host, port, *snapshot)) {
                send(host, port, OscDispatcher::error(message.address, RoutingResult::Refusal::Conflict, kTooOften));
                break;
            }
            subscribers_.subscribe(peer, OscSubscribers::Clock::now());
            send(host, port, OscDispatcher::ok(message.address, snapshot->revision));
            break;
        }
        case OscDispatcher::Outcome::Kind::Unsubscribe:
            subscribers_.unsubscribe(peerOf(host, port));
            send(host, port, OscDispatcher::ok(message.address, snapshot->revision));
            break;
        case OscDispatcher::Outcome::Kind::Get:
            // No "ok" follows a get: the state itself is the answer, closed by its revision.
            if (!sendWhole(host, port, *snapshot))
                send(host, port,
                     OscDispatcher::error(message.address, RoutingResult::Refusal::Conflict, kTooOften));
            break;
        }
    }
}

// Two limits over a sliding second: one per host and port, one for all clients together. At 5000
// ms a sending from 4000 has expired, while one from 4001 still counts.
bool OscServer::sendWhole(const QHostAddress& host, quint16 port, const RoutingSnapshot& snapshot)
{
    const QString who = host.toString() + QLatin1Char('|') + QString::number(port);
    const qint64 now = clock_.elapsed();
    // Expired entries go first, so that being in the map is enough to mean "served too recently".
    // It also keeps the map from growing with every client ever seen.
    for (auto it = wholeSentAt_.begin(); it != wholeSentAt_.end();)
        it = now - *it >= kWholeStateIntervalMs ? wholeSentAt_.erase(it) : std::next(it);
    while (!wholeTimes_.empty() && now - wholeTimes_.front() >= kWholeStateIntervalMs)
        wholeTimes_.pop_front();
    if (wholeSentAt_.contains(who) || wholeTimes_.size() >= size_t(kWholeStatesPerSecond))
        return false;
    // Recorded only when the state is really sent: a refused request does not lengthen the wait.
    wholeSentAt_.insert(who, now);
    wholeTimes_.push_back(now);
    sendAll(host, port, OscFeedback::whole(snapshot));
    return true;
}

// Goes through all waiting answers; each is sent once and then removed. It is called after
// queuing, on routing changes and by the timer, so it has to cope with an empty queue and with
// nothing being due.
void OscServer::answerPending()
{
    RoutingState& state = bridge_.state();
    const uint64_t inForce = state.revision();
    const qint64 now = clock_.elapsed();
    for (auto it = pending_.begin(); it != pending_.end();) {
        // Tested before the deadline, so a change that came into force late but before this pass
        // still gets its real answer.
        if (it->revision <= inForce) {
            // Reaching the revision is not yet success: a reason recorded for it turns the answer
            // into a conflict.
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

// Waiting answers go out before the changes are sent to subscribers. The difference is worked out
// once and the same messages go to every subscriber.
void OscServer::routingMoved()
{
    answerPending();
    const std::shared_ptr<const RoutingSnapshot> shown = bridge_.routingShown();
    if (!shown || shown == told_)
        return;
    const std::vector<OscMessage> messages = OscFeedback::changes(*told_, *shown);
    // Moved on even when there is nothing to send or nobody is subscribed, so the next difference
    // starts from the latest snapshot and repeats nothing.
    told_ = shown;
    if (messages.empty())
        return;
    for (const OscSubscribers::Peer& peer : subscribers_.current(OscSubscribers::Clock::now()))
        sendAll(QHostAddress(QString::fromStdString(peer.host)), peer.port, messages);
}

void OscServer::send(const QHostAddress& host, quint16 port, const OscMessage& message)
{
    const std::vector<uint8_t> bytes = OscPacket::encode(message);
    // encode() returns nothing for a message it cannot write, and no datagram is sent then.
    if (!bytes.empty() && socket_)
        socket_->writeDatagram(reinterpret_cast<const char*>(bytes.data()), qint64(bytes.size()), host, port);
}

// Each message travels in a datagram of its own, not in a bundle, so the size of the routing does
// not affect the size of a datagram.
void OscServer::sendAll(const QHostAddress& host, quint16 port, const std::vector<OscMessage>& messages)
{
    for (const OscMessage& message : messages)
        send(host, port, message);
}
