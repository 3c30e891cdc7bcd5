// The routing page in a browser: its own page object on a web channel over the page's WebSocket.
#include "RemotePageChannel.h"

#include "ui/RoutingPage.h"

#include <QJsonDocument>
#include <QMetaMethod>
#include <QWebChannel>
#include <QWebSocket>

namespace {

QString compact(const QJsonObject& object)
{
    return QString::fromUtf8(QJsonDocument(object).toJson(QJsonDocument::Compact));
}

// Qt WebChannel's message types (qwebchannel.js): what a client sends.
enum MessageType {
    Init = 3,
    Idle = 4,
    InvokeMethod = 6,
    ConnectToSignal = 7,
    DisconnectFromSignal = 8,
};

// Whether a call names a method the page object declares itself, by name or by index
// (qwebchannel.js sends either).
bool isPagesOwn(const QJsonValue& method)
{
    const QMetaObject& meta = RoutingPage::staticMetaObject;
    if (method.isString()) {
        const QByteArray name = method.toString().toUtf8();
        for (int i = meta.methodOffset(); i < meta.methodCount(); ++i)
            if (meta.method(i).name() == name)
                return true;
        return false;
    }
    if (!method.isDouble())
        return false;
    const double index = method.toDouble();
    return index >= meta.methodOffset() && index < meta.methodCount() && index == double(int(index));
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

RemotePageChannel::RemotePageChannel(EngineBridge& bridge, QWebSocket& socket,
                                     std::function<void(const QString&)> refused, QObject* parent)
    : QObject(parent),
      transport_(std::make_unique<WebSocketTransport>(socket)),
      page_(std::make_unique<RoutingPage>(bridge)),
      channel_(std::make_unique<QWebChannel>()),
      refused_(std::move(refused))
{
    channel_->registerObject(QString::fromLatin1(RoutingPage::kChannelName), page_.get());
    channel_->connectTo(transport_.get());
}

RemotePageChannel::~RemotePageChannel()
{
    // The channel lets go of the page and the transport before they go.
    channel_.reset();
}

QString RemotePageChannel::refusalOf(const QJsonObject& message)
{
    switch (message.value("type").toInt(-1)) {
    case Init:
    case Idle:
    case ConnectToSignal:
    case DisconnectFromSignal:
        return {};
    case InvokeMethod:
        if (message.value("object").toString() != QLatin1String(RoutingPage::kChannelName))
            return QStringLiteral("calls to the page object only");
        if (!isPagesOwn(message.value("method")))
            return QStringLiteral("not a call of the page");
        return {};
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
    emit transport_->messageReceived(message, transport_.get());
}
