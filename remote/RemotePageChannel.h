// The routing page in a browser: its own page object on the web channel's JSON protocol (what
// qwebchannel.js speaks), over the page's WebSocket.
#pragma once

#include <QJsonObject>
#include <QJsonValue>
#include <QObject>
#include <QSet>
#include <QString>
#include <QVariantList>

#include <functional>
#include <map>
#include <memory>

class EngineBridge;
class RoutingPage;

// GUI thread, owned by the server for one authenticated browser page. The protocol is spoken here
// rather than by Qt WebChannel, whose library brings Qt's QML engine into a service that shows no
// window; the window's page keeps the real QWebChannel (app/).
//
// What is published is the page object's own interface, read from its meta-object: its slots,
// properties and signals, nothing it inherits. Every message of the browser is untrusted: one
// that is not a JSON object of the channel's kinds, that names another object, a method or signal
// not published, or that gives a call other arguments than the method's (count and JSON type, an
// int a whole number in range) is refused, and the caller closes the page. The page object's
// calls go to the routing service, which checks what they ask like every other front end's.
class RemotePageChannel : public QObject {
    Q_OBJECT
public:
    // The page's side of the socket, as the server holds it.
    struct Peer {
        // One text message to the page.
        std::function<void(const QString&)> send;
        // True while the page has so much unread that its levels are better dropped.
        std::function<bool()> behind;
        // The page sent what it never sends, and why: the caller closes the page.
        std::function<void(const QString&)> refused;
    };

    // A message longer than this (UTF-8) is refused; the page's are far shorter.
    static constexpr int kMaxMessageBytes = 4096;

    RemotePageChannel(EngineBridge& bridge, Peer peer, QObject* parent = nullptr);
    ~RemotePageChannel() override;

    // A text message of the page, after its token.
    void received(const QString& text);

    // A message the channel takes, with a call's arguments typed as its method's parameters.
    struct Message {
        int type = 0;
        QJsonValue id;
        int index = -1;  // the meta-object's index of the method or signal named
        QVariantList args;
    };
    // Why the channel would not take this message; empty when it takes it, `read` filled in.
    static QString check(const QJsonObject& message, Message& read);
    static QString refusalOf(const QJsonObject& message)
    {
        Message ignored;
        return check(message, ignored);
    }
    // The published interface's methods and signals by name, for tests: {"methods":[..],
    // "signals":[..],"properties":[..]}.
    static QJsonObject published();

    RoutingPage& page() { return *page_; }

private slots:
    // The page object's signals, by their shape: what it emits goes to the browser.
    void forwardSignal();
    void forwardText(const QString& text);

private:
    void emitted(int signal, const QJsonArray& args);
    // The init answer: every published method, property (with its value) and signal.
    QJsonObject describe() const;
    // Sends the property changes held back while the page was busy with the last ones.
    void sendPropertyUpdates();
    void send(const QJsonObject& message);

    std::unique_ptr<RoutingPage> page_;
    Peer peer_;
    // Signals the page listens to (connectToSignal); notify signals go as property updates.
    QSet<int> connected_;
    // The page has taken the last property update (it says so with an idle message).
    bool idle_ = false;
    // Notify signals emitted since the last property update, with their arguments.
    std::map<int, QJsonArray> pendingNotifies_;
};
