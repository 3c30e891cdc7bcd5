// Feeds arbitrary bytes to a browser page's channel as one message, over a real page object on a
// real engine (nothing clocks it): nothing may crash; a message the channel takes must be of the
// page's kinds, and a call it lets through must name a method the page object declares itself
// with arguments of its parameters' types (what it asks is checked by the routing service, like
// every other front end's request); everything the channel answers must be a message
// qwebchannel.js reads.
#include "RemotePageChannel.h"

#include "EngineBridge.h"
#include "RoutingPage.h"
#include "support/RuntimeDir.h"

#include <QCoreApplication>
#include <QJsonArray>
#include <QJsonDocument>
#include <QMetaMethod>
#include <QMetaObject>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <vector>

namespace {

[[noreturn]] void fault(const char* what)
{
    std::fprintf(stderr, "remote page: %s\n", what);
    std::abort();
}

struct Harness {
    Harness()
    {
        bridge.controller().blocks().setFormat(48000, 32);
        RemotePageChannel::Peer peer;
        peer.send = [this](const QString& text) { sent.push_back(text); };
        peer.behind = [] { return false; };
        peer.refused = [this](const QString&) { refused = true; };
        channel = std::make_unique<RemotePageChannel>(bridge, std::move(peer));
    }
    int argc = 1;
    char name[32] = "remote-page-fuzz";
    char* argv[2] = {name, nullptr};
    QCoreApplication app {argc, argv};
    RuntimeDir dir;
    EngineBridge bridge {RoutingEngine::Clock::None};
    std::unique_ptr<RemotePageChannel> channel;
    std::vector<QString> sent;
    bool refused = false;
};

// A message that the channel let through: a call must be one of the page object's own methods,
// never one it inherits (deleteLater, destroyed, ...), with one argument of its type each.
void checkTaken(const QJsonObject& message, const RemotePageChannel::Message& read)
{
    if (read.type != 6)
        return;
    const QMetaObject& meta = RoutingPage::staticMetaObject;
    if (read.index < meta.methodOffset() || read.index >= meta.methodCount())
        fault("a call to a method the page object does not declare");
    const QMetaMethod method = meta.method(read.index);
    if (method.methodType() == QMetaMethod::Signal || method.name() != message.value("method").toString().toUtf8())
        fault("a call let through to another method than it names");
    if (read.args.size() != method.parameterCount())
        fault("a call let through with another number of arguments");
    for (int i = 0; i < read.args.size(); ++i)
        if (read.args[i].metaType().id() != method.parameterType(i))
            fault("a call let through with an argument of another type");
}

// What the channel sends: a signal, a property update or a response, as qwebchannel.js reads them.
void checkSent(const QString& text)
{
    const QJsonDocument document = QJsonDocument::fromJson(text.toUtf8());
    if (!document.isObject())
        fault("the channel sent what is not a JSON object");
    const QJsonObject message = document.object();
    const int type = message.value("type").toInt(-1);
    if (type == 10 && !message.contains("id"))
        fault("a response without its id");
    if (type != 1 && type != 2 && type != 10)
        fault("the channel sent a message of a kind the page does not read");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static Harness harness;
    const QByteArray bytes = QByteArray::fromRawData(reinterpret_cast<const char*>(data), qsizetype(size));
    const QJsonDocument document = QJsonDocument::fromJson(bytes);
    if (document.isObject()) {
        RemotePageChannel::Message read;
        if (RemotePageChannel::check(document.object(), read).isEmpty())
            checkTaken(document.object(), read);
    }
    harness.sent.clear();
    harness.refused = false;
    harness.channel->received(QString::fromUtf8(bytes));
    if (harness.refused && !harness.sent.empty())
        fault("a refused message was answered");
    // What the calls queued goes in force, and what the page hears of it is sent.
    harness.bridge.controller().processQueue();
    QCoreApplication::processEvents();
    for (const QString& text : harness.sent)
        checkSent(text);
    return 0;
}
