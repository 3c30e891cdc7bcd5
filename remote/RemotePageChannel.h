// The routing page in a browser: a RoutingPage of its own, published on a web channel of its own
// over the page's WebSocket (Qt WebChannel's standalone pattern).
#pragma once

#include <QJsonObject>
#include <QObject>
#include <QString>
#include <QWebChannelAbstractTransport>

#include <functional>
#include <memory>

class EngineBridge;
class QWebChannel;
class QWebSocket;
class RoutingPage;

// GUI thread: JSON messages as text frames on a WebSocket the caller owns and feeds.
class WebSocketTransport : public QWebChannelAbstractTransport {
    Q_OBJECT
public:
    explicit WebSocketTransport(QWebSocket& socket, QObject* parent = nullptr);
    void sendMessage(const QJsonObject& message) override;

private:
    QWebSocket& socket_;
};

// GUI thread, owned by the server for one authenticated browser page. The page object holds
// only what a page does, and the service checks every request it makes; what is refused here is
// what Qt's channel would let through and the page never sends: a message that is not a JSON
// object, and calls of what the page object inherits (QObject's deleteLater would destroy it).
class RemotePageChannel : public QObject {
    Q_OBJECT
public:
    // refused(reason) when the page sent what it never sends; the caller closes the page then.
    RemotePageChannel(EngineBridge& bridge, QWebSocket& socket, std::function<void(const QString&)> refused,
                      QObject* parent = nullptr);
    ~RemotePageChannel() override;

    // A text message of the page, after its token.
    void received(const QString& text);

    // Why the channel would not pass this message on; empty when it passes. Pure, for tests.
    static QString refusalOf(const QJsonObject& message);

    RoutingPage& page() { return *page_; }

private:
    std::unique_ptr<WebSocketTransport> transport_;
    std::unique_ptr<RoutingPage> page_;
    std::unique_ptr<QWebChannel> channel_;
    std::function<void(const QString&)> refused_;
};
