// The routing page in a browser: the bridge published on a web channel of its own over the page's
// WebSocket (Qt WebChannel's standalone pattern), behind a filter that lets through what the page
// does and nothing else, with the changes other front ends made that the bridge does not signal.
#pragma once

#include <QHash>
#include <QJsonArray>
#include <QJsonObject>
#include <QObject>
#include <QString>
#include <QWebChannelAbstractTransport>

#include <chrono>
#include <functional>
#include <memory>

class QMLWrapper;
class QWebChannel;
class QWebSocket;

// GUI thread: JSON messages as text frames on a WebSocket the caller owns and feeds.
class WebSocketTransport : public QWebChannelAbstractTransport {
    Q_OBJECT
public:
    explicit WebSocketTransport(QWebSocket& socket, QObject* parent = nullptr);
    void sendMessage(const QJsonObject& message) override;
    // A message as it came; false when it is not a JSON object.
    bool deliver(const QString& text, QJsonObject* message);

private:
    QWebSocket& socket_;
};

// GUI thread. Published beside the bridge as "remotePage": the documents of the bridge's signals
// of the same name, sent to this page alone when the routing changed without a signal (another
// page, the window, the JSON API).
class RemotePageMirror : public QObject {
    Q_OBJECT
signals:
    void sendersUpdated(QString sendersJson);
    void senderFailuresUpdated(QString failuresJson);
    void connectionsUpdated(QString connectionsJson);
    void setAVDelaySignal(QString senderDelay);
};

// GUI thread, owned by the server for one authenticated browser page.
class RemotePageChannel : public QObject {
    Q_OBJECT
public:
    // Every call the page makes runs beforeCall first (the server brings every page up to date),
    // then the bridge's slot. refused(reason) when the page sent what it never sends.
    RemotePageChannel(QMLWrapper& bridge, QWebSocket& socket, std::function<void()> beforeCall,
                      std::function<void(const QString&)> refused, QObject* parent = nullptr);
    ~RemotePageChannel() override;

    // A text message of the page, after its token.
    void received(const QString& text);

    // Sends what differs from what the page shows now: the senders, their failures and the
    // connections together (the page draws connections anew with the senders), then the delays.
    // Nothing before the page has asked for the state (uiReady).
    void catchUp(const QJsonObject& senders, const QJsonArray& connections, const QJsonObject& failures,
                 const QJsonObject& delays);

    // What the bridge's own signals told every page (documents as sent).
    void sawSenders(const QJsonObject& senders);
    void sawConnections(const QJsonArray& connections) { seenConnections_ = connections; }
    void sawFailures(const QJsonObject& failures) { seenFailures_ = failures; }
    void sawDelay(const QString& sender, int delayMs) { seenDelays_.insert(sender, delayMs); }

    // Whether the page's call is one it makes, with arguments it could send. Pure, for tests.
    static QString refusalOf(const QJsonObject& message);

    static constexpr const char* kBridgeName = "qmlWrapper";
    static constexpr const char* kMirrorName = "remotePage";

private:
    using Clock = std::chrono::steady_clock;
    void invoked(const QJsonObject& message);

    QMLWrapper& bridge_;
    std::unique_ptr<WebSocketTransport> transport_;
    std::unique_ptr<RemotePageMirror> mirror_;
    std::unique_ptr<QWebChannel> channel_;
    std::function<void()> beforeCall_;
    std::function<void(const QString&)> refused_;
    bool asked_ = false;  // uiReady came: once a page, it starts a thread of the engine each time

    QJsonObject seenSenders_;
    QJsonArray seenConnections_;
    QJsonObject seenFailures_;
    QJsonObject seenDelays_;
    // A delay the page set is not sent back while the engine takes it up (a slider being dragged
    // would jump back).
    QHash<QString, Clock::time_point> delayAskedAt_;
    static constexpr auto kDelayTakeUp = std::chrono::seconds(1);
};
