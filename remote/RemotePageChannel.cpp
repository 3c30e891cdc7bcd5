// The routing page in a browser: its own page object on the web channel's JSON protocol.
#include "RemotePageChannel.h"

#include "ui/RoutingPage.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QMetaMethod>
#include <QMetaProperty>

#include <array>
#include <cmath>
#include <limits>
#include <vector>

namespace {

// The message types of qwebchannel.js.
enum MessageType {
    // These numbers travel in each message's "type", read in check() and written through send(),
    // so they must stay those of qwebchannel.js. A type not listed here, such as 9, which sets a
    // property there, ends in check()'s default case and is refused.
    Signal = 1,
    PropertyUpdate = 2,
    Init = 3,
    Idle = 4,
    InvokeMethod = 6,
    ConnectToSignal = 7,
    DisconnectFromSignal = 8,
    Response = 10,
};

// The types a call's arguments, a result or a property may have: each has one JSON form.
bool spoken(int type)
{
    // The same types as the cases of typed() below. One added here alone would publish methods
    // whose calls typed() then refuses for that argument.
    switch (type) {
    case QMetaType::QString:
    case QMetaType::Int:
    case QMetaType::Bool:
    case QMetaType::Double:
    case QMetaType::QJsonObject:
    case QMetaType::QJsonArray:
    case QMetaType::QJsonValue:
        return true;
    default:
        return false;
    }
}

// What of the page object the channel publishes, read once from its meta-object: its own public
// methods (each name once: a call names its method, and an overload would leave the choice to
// the arguments' JSON), properties and signals of a shape the channel forwards.
struct Interface {
    std::map<QString, int> methods;
    std::map<int, QString> signalNames;  // index → name, notify signals excepted
    std::map<int, int> notifies;         // notify signal → its property
    std::vector<int> properties;
};

bool forwardable(const QMetaMethod& signal)
{
    // The two shapes match the two slots, forwardSignal() and forwardText(). A signal of another
    // shape would have no slot to be connected to.
    return signal.parameterCount() == 0 || (signal.parameterCount() == 1 && signal.parameterType(0) == QMetaType::QString);
}

const Interface& pageInterface()
{
    // Built on the first call and shared by all channels afterwards, which works because the
    // meta-object does not change at run time. The meta-object's indexes double as the numbers the
    // browser uses for signals and properties.
    static const Interface interface = [] {
        Interface page;
        const QMetaObject& meta = RoutingPage::staticMetaObject;
        std::map<QString, int> seen;
        std::vector<int> signalIndices;
        // Starting at the class's own offset leaves out what QObject brings, such as
        // deleteLater(), which a browser could otherwise call.
        for (int i = meta.methodOffset(); i < meta.methodCount(); ++i) {
            const QMetaMethod method = meta.method(i);
            if (method.access() != QMetaMethod::Public)
                continue;
            const QString name = QString::fromLatin1(method.name());
            if (method.methodType() == QMetaMethod::Signal) {
                if (forwardable(method))
                    signalIndices.push_back(i);
                continue;
            }
            bool typed = method.returnType() == QMetaType::Void || spoken(method.returnType());
            for (int p = 0; p < method.parameterCount(); ++p)
                typed = typed && spoken(method.parameterType(p));
            // The count only grows, so a name met twice is erased and stays out even if it comes a
            // third time. An overload with unspoken types counts as well. A slot with default
            // arguments is listed by moc once for each argument count, so it is left out by the
            // same rule.
            if (++seen[name] == 1 && typed)
                page.methods[name] = i;
            else
                page.methods.erase(name);
        }
        for (int i = meta.propertyOffset(); i < meta.propertyCount(); ++i) {
            const QMetaProperty property = meta.property(i);
            if (!property.isReadable() || !spoken(property.userType()))
                continue;
            page.properties.push_back(i);
            // A property whose notify signal has another shape is still published, but without a
            // signal: the browser gets its value in the init answer and no updates.
            if (property.hasNotifySignal() && forwardable(property.notifySignal()))
                page.notifies[property.notifySignalIndex()] = i;
        }
        // Needs the property loop to have run: only then is it known which signals are notify
        // signals. Those travel as property updates and must not be offered for connecting as
        // well.
        for (int i : signalIndices)
            if (!page.notifies.count(i))
                page.signalNames[i] = QString::fromLatin1(meta.method(i).name());
        return page;
    }();
    return interface;
}

// qwebchannel.js numbers its calls from 0; a number that is no whole one, or beyond what a double
// holds exactly, is no id it made.
bool isId(const QJsonValue& id)
{
    if (!id.isDouble())
        return false;
    const double value = id.toDouble();
    return std::isfinite(value) && value == std::floor(value) && std::fabs(value) <= 9007199254740992.0;
}

// An argument in the JSON form of its parameter's type, converted; false for any other form.
bool typed(const QJsonValue& value, int type, QVariant& out)
{
    switch (type) {
    case QMetaType::QString:
        if (!value.isString())
            return false;
        out = value.toString();
        return true;
    case QMetaType::Int: {
        if (!value.isDouble())
            return false;
        const double number = value.toDouble();
        // Written as a negated equality so that NaN fails too. The range is tested before the
        // cast, because converting a double outside int's range is undefined: 3.0 gives 3, while
        // 2.5 and 3e9 are refused.
        if (!(number == std::floor(number)) || number < double(std::numeric_limits<int>::min()) ||
            number > double(std::numeric_limits<int>::max()))
            return false;
        out = int(number);
        return true;
    }
    case QMetaType::Bool:
        if (!value.isBool())
            return false;
        out = value.toBool();
        return true;
    case QMetaType::Double:
        if (!value.isDouble())
            return false;
        out = value.toDouble();
        return true;
    case QMetaType::QJsonObject:
        if (!value.isObject())
            return false;
        out = QVariant::fromValue(value.toObject());
        return true;
    case QMetaType::QJsonArray:
        if (!value.isArray())
            return false;
        out = QVariant::fromValue(value.toArray());
        return true;
    case QMetaType::QJsonValue:
        // A parameter of type QJsonValue takes any JSON form, so the method itself has to look at
        // what it was given.
        out = QVariant::fromValue(value);
        return true;
    default:
        return false;
    }
}

bool namesThePage(const QJsonObject& message)
{
    // A message without "object" gives an undefined value, which equals no string and so is
    // refused like a wrong name.
    return message.value("object") == QLatin1String(RoutingPage::kChannelName);
}

QJsonArray indexed(const QString& name, int index)
{
    return QJsonArray {name, index};
}

}  // namespace

RemotePageChannel::RemotePageChannel(EngineBridge& bridge, Peer peer, QObject* parent)
    : QObject(parent), page_(std::make_unique<RoutingPage>(bridge)), peer_(std::move(peer))
{
    const Interface& page = pageInterface();
    const QMetaObject& meta = RoutingPage::staticMetaObject;
    // The slots are looked up by their signature as text. Renaming a slot or changing its
    // parameter still compiles but leaves an invalid method here, and the signals would no longer
    // be connected.
    const QMetaMethod bare = staticMetaObject.method(staticMetaObject.indexOfSlot("forwardSignal()"));
    const QMetaMethod withText = staticMetaObject.method(staticMetaObject.indexOfSlot("forwardText(QString)"));
    const auto forward = [&](int index) {
        const QMetaMethod signal = meta.method(index);
        connect(page_.get(), signal, this, signal.parameterCount() == 0 ? bare : withText);
    };
    // All forwarded signals are connected from the start, whether the browser listens or not;
    // emitted() decides what is sent.
    for (const auto& [index, name] : page.signalNames)
        forward(index);
    for (const auto& [index, property] : page.notifies)
        forward(index);
}

RemotePageChannel::~RemotePageChannel()
{
    // The page goes first: nothing it emits while it goes reaches the socket.
    disconnect(page_.get(), nullptr, this, nullptr);
}

QJsonObject RemotePageChannel::published()
{
    const Interface& page = pageInterface();
    const QMetaObject& meta = RoutingPage::staticMetaObject;
    QJsonArray methods;
    for (const auto& [name, index] : page.methods)
        methods.append(name);
    QJsonArray signalNames;
    for (const auto& [index, name] : page.signalNames)
        signalNames.append(name);
    QJsonArray properties;
    for (int index : page.properties)
        properties.append(QString::fromLatin1(meta.property(index).name()));
    return QJsonObject {{"methods", methods}, {"signals", signalNames}, {"properties", properties}};
}

// Reads the message without touching a channel, a page or a socket, so it can be run on its own.
// On a refusal `read` may be partly filled and must not be used.
QString RemotePageChannel::check(const QJsonObject& message, Message& read)
{
    read = Message();
    const Interface& page = pageInterface();
    // A missing, textual or fractional type becomes -1, which no case below has, and ends as a
    // refusal.
    read.type = message.value("type").toInt(-1);
    switch (read.type) {
    case Idle:
        return {};
    case Init:
        read.id = message.value("id");
        return isId(read.id) ? QString() : QStringLiteral("a message without its id");
    case ConnectToSignal:
    case DisconnectFromSignal: {
        if (!namesThePage(message))
            return QStringLiteral("signals of the page object only");
        const QJsonValue signal = message.value("signal");
        // Only indexes in signalNames pass. A notify signal is not among them, so asking to
        // connect to one is refused: its changes come as property updates without being asked for.
        const int index = signal.toInt(-1);
        if (!signal.isDouble() || !page.signalNames.count(index))
            return QStringLiteral("not a signal of the page");
        read.index = index;
        return {};
    }
    case InvokeMethod: {
        if (!namesThePage(message))
            return QStringLiteral("calls to the page object only");
        read.id = message.value("id");
        if (!isId(read.id))
            return QStringLiteral("a message without its id");
        // Calls are found by name, though describe() also gives the index; a method given as a
        // number is refused by the isString() test.
        const auto method = page.methods.find(message.value("method").toString());
        if (!message.value("method").isString() || method == page.methods.end())
            return QStringLiteral("not a call of the page");
        read.index = method->second;
        const QMetaMethod meta = RoutingPage::staticMetaObject.method(read.index);
        const QJsonArray args = message.value("args").toArray();
        // The count must match exactly before the loop below reads args.at(i) for each parameter.
        // A call without arguments still has to send an empty array.
        if (!message.value("args").isArray() || args.size() != meta.parameterCount())
            return QStringLiteral("%1 takes %2 arguments").arg(method->first).arg(meta.parameterCount());
        for (int i = 0; i < meta.parameterCount(); ++i) {
            QVariant arg;
            if (!typed(args.at(i), meta.parameterType(i), arg)) {
                read.args.clear();
                return QStringLiteral("argument %1 of %2 is not a %3")
                    .arg(i + 1)
                    .arg(method->first, QString::fromLatin1(QMetaType(meta.parameterType(i)).name()));
            }
            read.args.append(arg);
        }
        return {};
    }
    default:
        return QStringLiteral("not a message of the page");
    }
}

// Length, JSON form and check() come before anything is changed or called, so a refused message
// leaves the page object and this channel's state as they were.
void RemotePageChannel::received(const QString& text)
{
    // The limit counts bytes of UTF-8 rather than QString's units: 3000 times "é" is 3000 units
    // but 6000 bytes, and is refused.
    const QByteArray bytes = text.toUtf8();
    if (bytes.size() > kMaxMessageBytes) {
        peer_.refused(QStringLiteral("a message too long"));
        return;
    }
    const QJsonDocument document = QJsonDocument::fromJson(bytes);
    if (!document.isObject()) {
        peer_.refused(QStringLiteral("not a JSON object"));
        return;
    }
    Message message;
    if (const QString refusal = check(document.object(), message); !refusal.isEmpty()) {
        // The caller may close and drop this channel here: nothing of it is touched after.
        peer_.refused(refusal);
        return;
    }
    switch (message.type) {
    case Init:
        // The answer carries the current property values. It does not set idle_, so later changes
        // are held until the browser sends its first idle message.
        send({{"type", Response}, {"id", message.id}, {"data", QJsonObject {{RoutingPage::kChannelName, describe()}}}});
        return;
    case Idle:
        // Set before the call, which sends nothing while idle_ is false. Changes held back
        // meanwhile go out at once, as one update.
        idle_ = true;
        sendPropertyUpdates();
        return;
    case ConnectToSignal:
        // A set, so connecting twice counts once and a single disconnect ends it.
        connected_.insert(message.index);
        return;
    case DisconnectFromSignal:
        connected_.remove(message.index);
        return;
    case InvokeMethod: {
        const QMetaMethod method = RoutingPage::staticMetaObject.method(message.index);
        QVariant result;
        QGenericReturnArgument returned;
        // invoke() writes the return value into storage the caller provides, so a default value of
        // the method's return type is made first and its address handed over. A void method leaves
        // `result` invalid, which becomes null in the response.
        if (method.returnType() != QMetaType::Void) {
            result = QVariant(method.returnMetaType());
            returned = QGenericReturnArgument(method.typeName(), result.data());
        }
        // QMetaMethod::invoke() takes ten arguments at most, and the places left empty mark the
        // end. The entries point into message.args, which must therefore stay unchanged until the
        // call has returned.
        std::array<QGenericArgument, 10> args {};
        for (int i = 0; i < message.args.size(); ++i)
            args[size_t(i)] = QGenericArgument(message.args[i].typeName(), message.args[i].constData());
        // A direct call, so the result is there for the response below. What the page object emits
        // during the call is forwarded before that response.
        method.invoke(page_.get(), Qt::DirectConnection, returned, args[0], args[1], args[2], args[3], args[4],
                      args[5], args[6], args[7], args[8], args[9]);
        send({{"type", Response}, {"id", message.id}, {"data", QJsonValue::fromVariant(result)}});
        return;
    }
    }
}

QJsonObject RemotePageChannel::describe() const
{
    const Interface& page = pageInterface();
    const QMetaObject& meta = RoutingPage::staticMetaObject;
    QJsonArray methods;
    for (const auto& [name, index] : page.methods)
        methods.append(indexed(name, index));
    QJsonArray properties;
    for (int index : page.properties) {
        const QMetaProperty property = meta.property(index);
        // The notify place is null for a property without a notify signal, and for one whose
        // signal is not forwarded, so the browser does not wait for updates that never come.
        const QJsonValue notify = property.hasNotifySignal() && page.notifies.count(property.notifySignalIndex())
            ? QJsonValue(indexed(QString::fromLatin1(property.notifySignal().name()), property.notifySignalIndex()))
            : QJsonValue();
        properties.append(QJsonArray {index, QString::fromLatin1(property.name()), notify,
                                      QJsonValue::fromVariant(property.read(page_.get()))});
    }
    QJsonArray signalList;
    for (const auto& [index, name] : page.signalNames)
        signalList.append(indexed(name, index));
    return QJsonObject {{"methods", methods}, {"properties", properties}, {"signals", signalList}, {"enums", QJsonObject()}};
}

void RemotePageChannel::forwardSignal()
{
    // senderSignalIndex() tells which signal is being delivered, which lets one slot serve all
    // signals of its shape. It only works while a signal is calling the slot; a direct call would
    // give -1.
    emitted(senderSignalIndex(), QJsonArray());
}

void RemotePageChannel::forwardText(const QString& text)
{
    emitted(senderSignalIndex(), QJsonArray {text});
}

void RemotePageChannel::emitted(int signal, const QJsonArray& args)
{
    // Notify signals are queued as property updates whether or not the browser connected to
    // anything; other signals go out singly, and only while connected.
    if (pageInterface().notifies.count(signal)) {
        // A later emission replaces the earlier arguments, so a property that changes five times
        // while the page is busy costs one entry.
        pendingNotifies_[signal] = args;
        sendPropertyUpdates();
        return;
    }
    if (!connected_.contains(signal))
        return;
    // Levels come again in a moment: a page that does not keep up loses some, not its channel.
    static const int kLevels = RoutingPage::staticMetaObject.indexOfSignal("levelsUpdated(QString)");
    // Without a `behind` function the levels are sent regardless.
    if (signal == kLevels && peer_.behind && peer_.behind())
        return;
    send({{"type", Signal}, {"object", RoutingPage::kChannelName}, {"signal", signal}, {"args", args}});
}

void RemotePageChannel::sendPropertyUpdates()
{
    // As the web channel does: one update at a time, the next once the page says it is idle.
    if (!idle_ || pendingNotifies_.empty())
        return;
    const Interface& page = pageInterface();
    const QMetaObject& meta = RoutingPage::staticMetaObject;
    QJsonObject signalArgs;
    QJsonObject properties;
    for (const auto& [signal, args] : pendingNotifies_) {
        signalArgs.insert(QString::number(signal), args);
        const int property = page.notifies.at(signal);
        // The value is read now rather than when the signal came, so the update carries the latest
        // state even after several changes.
        properties.insert(QString::number(property), QJsonValue::fromVariant(meta.property(property).read(page_.get())));
    }
    // The map is emptied and the page marked busy before sending, so any change from here on
    // gathers for the next update, which waits for the next idle message.
    pendingNotifies_.clear();
    idle_ = false;
    send({{"type", PropertyUpdate},
          {"data", QJsonArray {QJsonObject {
                       {"object", RoutingPage::kChannelName}, {"signals", signalArgs}, {"properties", properties}}}}});
}

void RemotePageChannel::send(const QJsonObject& message)
{
    peer_.send(QString::fromUtf8(QJsonDocument(message).toJson(QJsonDocument::Compact)));
}
