// The routing page in a browser: the bridge on a web channel of its own over the page's WebSocket.
#include "RemotePageChannel.h"

#include "controller/RoutingRules.h"
#include "ui/QMLWrapper.h"

#include <QJsonDocument>
#include <QMetaMethod>
#include <QWebChannel>
#include <QWebSocket>

#include <algorithm>
#include <cmath>
#include <vector>

namespace {

// The page's slider: the most delay the page itself sends, either way.
constexpr int kSliderDelayMs = 2000;

QString compact(const QJsonObject& object)
{
    return QString::fromUtf8(QJsonDocument(object).toJson(QJsonDocument::Compact));
}

QString compact(const QJsonArray& array)
{
    return QString::fromUtf8(QJsonDocument(array).toJson(QJsonDocument::Compact));
}

// Qt WebChannel's message types (qwebchannel.js).
enum MessageType {
    Init = 3,
    Idle = 4,
    InvokeMethod = 6,
    ConnectToSignal = 7,
    DisconnectFromSignal = 8,
};

enum class Arg { Name, NewSenderName, Channel, Delay, Count };

// The bridge's slots the page calls, with what each argument must be. The file dialogs are not
// here: they would open on the machine's own display.
struct Call {
    const char* name;
    std::vector<Arg> args;
};
const std::vector<Call>& pageCalls()
{
    static const std::vector<Call> calls {
        {"connectionAdded", {Arg::Name, Arg::Channel, Arg::Name, Arg::Channel}},
        {"connectionRemoved", {Arg::Name, Arg::Channel, Arg::Name, Arg::Channel}},
        {"videoConnectionAdded", {Arg::Name, Arg::Name}},
        {"videoConnectionRemoved", {Arg::Name, Arg::Name}},
        {"setAVDelay", {Arg::Name, Arg::Delay}},
        {"senderAdded", {Arg::NewSenderName, Arg::Count}},
        {"senderRemoved", {Arg::Name}},
        {"uiReady", {}},
        {"saveFileButtonPressed", {}},
    };
    return calls;
}

bool isName(const QJsonValue& value, int maxLength)
{
    if (!value.isString())
        return false;
    const QString text = value.toString();
    if (text.isEmpty() || text.size() > maxLength)
        return false;
    return std::none_of(text.begin(), text.end(), [](QChar c) { return c.category() == QChar::Other_Control; });
}

// The routing's one rule for a new sender's name, as the JSON API's requests meet it in the
// routing service: the bridge's senderAdded does not ask the service. A lone surrogate would
// become U+FFFD on the way to UTF-8 and pass, so it is caught first.
bool isNewSenderName(const QJsonValue& value)
{
    if (!value.isString())
        return false;
    const QString text = value.toString();
    return text.isValidUtf16() && RoutingRules::senderNameProblem(text.toStdString()).empty();
}

bool isWhole(const QJsonValue& value, int least, int most)
{
    if (!value.isDouble())
        return false;
    const double number = value.toDouble();
    return std::isfinite(number) && std::floor(number) == number && number >= least && number <= most;
}

bool fits(Arg kind, const QJsonValue& value)
{
    switch (kind) {
    case Arg::Name: return isName(value, RoutingRules::kMaxSourceNameLength);
    case Arg::NewSenderName: return isNewSenderName(value);
    case Arg::Channel: return isWhole(value, 0, RoutingRules::kMaxSenderChannels - 1);
    case Arg::Delay: return isWhole(value, -kSliderDelayMs, kSliderDelayMs);
    case Arg::Count: return isWhole(value, 0, RoutingRules::kMaxSenderChannels);
    }
    return false;
}

// The name of the bridge's method a call names, by name or by its index (qwebchannel.js sends
// either).
QByteArray methodName(const QJsonValue& method)
{
    if (method.isString())
        return method.toString().toUtf8();
    if (!isWhole(method, 0, 1 << 20))
        return {};
    const QMetaObject& meta = QMLWrapper::staticMetaObject;
    const int index = method.toInt();
    return index < meta.methodCount() ? meta.method(index).name() : QByteArray();
}

}  // namespace

WebSocketTransport::WebSocketTransport(QWebSocket& socket, QObject* parent)
    : QWebChannelAbstractTransport(parent), socket_(socket)
{
}

void WebSocketTransport::sendMessage(const QJsonObject& message)
{
    socket_.sendTextMessage(compact(message));
}

bool WebSocketTransport::deliver(const QString& text, QJsonObject* message)
{
    const QJsonDocument document = QJsonDocument::fromJson(text.toUtf8());
    if (!document.isObject())
        return false;
    *message = document.object();
    emit messageReceived(*message, this);
    return true;
}

RemotePageChannel::RemotePageChannel(QMLWrapper& bridge, QWebSocket& socket, std::function<void()> beforeCall,
                                     std::function<void(const QString&)> refused, QObject* parent)
    : QObject(parent),
      bridge_(bridge),
      transport_(std::make_unique<WebSocketTransport>(socket)),
      mirror_(std::make_unique<RemotePageMirror>()),
      channel_(std::make_unique<QWebChannel>()),
      beforeCall_(std::move(beforeCall)),
      refused_(std::move(refused))
{
    channel_->registerObject(QString::fromLatin1(kBridgeName), &bridge_);
    channel_->registerObject(QString::fromLatin1(kMirrorName), mirror_.get());
    channel_->connectTo(transport_.get());
}

RemotePageChannel::~RemotePageChannel()
{
    // The channel lets go of the bridge and the transport before they go.
    channel_.reset();
}

QString RemotePageChannel::refusalOf(const QJsonObject& message)
{
    const int type = message.value("type").toInt(-1);
    const QString object = message.value("object").toString();
    switch (type) {
    case Init:
    case Idle:
        return {};
    case ConnectToSignal:
    case DisconnectFromSignal:
        if (object == QLatin1String(kBridgeName) || object == QLatin1String(kMirrorName))
            return {};
        return QStringLiteral("signals of the bridge and the page's mirror only");
    case InvokeMethod: {
        if (object != QLatin1String(kBridgeName))
            return QStringLiteral("calls to the bridge only");
        const QByteArray name = methodName(message.value("method"));
        const auto& calls = pageCalls();
        const auto call = std::find_if(calls.begin(), calls.end(), [&](const Call& c) { return name == c.name; });
        if (call == calls.end())
            return QStringLiteral("not a call of the page");
        const QJsonArray args = message.value("args").toArray();
        if (size_t(args.size()) != call->args.size())
            return QStringLiteral("%1 takes %2 arguments").arg(call->name).arg(call->args.size());
        for (qsizetype i = 0; i < args.size(); ++i)
            if (!fits(call->args[size_t(i)], args.at(i)))
                return QStringLiteral("argument %1 of %2 is out of range").arg(i + 1).arg(call->name);
        return {};
    }
    default:
        return QStringLiteral("not a message of the page");
    }
}

void RemotePageChannel::received(const QString& text)
{
    const QJsonDocument document = QJsonDocument::fromJson(text.toUtf8());
    if (!document.isObject()) {
        refused_(QStringLiteral("not a JSON object"));
        return;
    }
    const QJsonObject message = document.object();
    if (const QString refusal = refusalOf(message); !refusal.isEmpty()) {
        refused_(refusal);
        return;
    }
    if (message.value("type").toInt() != InvokeMethod) {
        emit transport_->messageReceived(message, transport_.get());
        return;
    }
    invoked(message);
}

void RemotePageChannel::invoked(const QJsonObject& message)
{
    const QByteArray name = methodName(message.value("method"));
    const QJsonArray args = message.value("args").toArray();
    if (name == "uiReady") {
        if (asked_)
            return;
        asked_ = true;
    }
    // What others changed reaches this page first: its own call is then drawn on top of it.
    beforeCall_();
    const QMLWrapper::CachedDocuments before = bridge_.cachedDocuments();
    emit transport_->messageReceived(message, transport_.get());
    // The window's page (and every other) hears of a change made here as of one made on it.
    const QMLWrapper::CachedDocuments after = bridge_.cachedDocuments();
    if (after.senders != before.senders || after.connections != before.connections ||
        after.senderFailures != before.senderFailures)
        bridge_.republishRouting();
    if (name == "setAVDelay" && args.size() >= 2)
        bridge_.setAVDelayInUI(args.at(0).toString().toStdString(), args.at(1).toInt());
    // The page drew its own change as it made it.
    const QMLWrapper::CachedDocuments cached = bridge_.cachedDocuments();
    seenSenders_ = cached.senders;
    seenConnections_ = cached.connections;
    seenFailures_ = cached.senderFailures;
    if (name == "setAVDelay") {
        const QString sender = args.at(0).toString();
        seenDelays_.insert(sender, args.at(1).toInt());
        delayAskedAt_.insert(sender, Clock::now());
    }
}

void RemotePageChannel::sawSenders(const QJsonObject& senders)
{
    seenSenders_ = senders;
    // The senders are drawn anew, every delay slider at 0.
    seenDelays_ = {};
}

void RemotePageChannel::catchUp(const QJsonObject& senders, const QJsonArray& connections,
                                const QJsonObject& failures, const QJsonObject& delays)
{
    if (!asked_)
        return;
    if (senders != seenSenders_ || connections != seenConnections_ || failures != seenFailures_) {
        // In the bridge's order: the page empties its connections when the senders arrive.
        emit mirror_->sendersUpdated(compact(senders));
        emit mirror_->senderFailuresUpdated(compact(failures));
        emit mirror_->connectionsUpdated(compact(connections));
        sawSenders(senders);
        seenConnections_ = connections;
        seenFailures_ = failures;
    }
    const Clock::time_point now = Clock::now();
    for (auto it = delays.begin(); it != delays.end(); ++it) {
        const int delay = it.value().toInt();
        if (seenDelays_.value(it.key()).toInt(0) == delay)
            continue;
        if (const auto asked = delayAskedAt_.constFind(it.key());
            asked != delayAskedAt_.cend() && now - *asked < kDelayTakeUp)
            continue;
        delayAskedAt_.remove(it.key());
        seenDelays_.insert(it.key(), delay);
        emit mirror_->setAVDelaySignal(compact(QJsonObject {{"senderDelay", delay}, {"senderName", it.key()}}));
    }
}
