// Registration with an IS-04 registry.
#include "RegistryClient.h"

#include <QDebug>
#include <QEventLoop>
#include <QJsonDocument>
#include <QNetworkProxy>
#include <QNetworkReply>
#include <QNetworkRequest>

#include <algorithm>
#include <utility>

namespace {

constexpr const char* kApi = "x-nmos/registration/v1.3/";

// What a registry answers goes into the log as text, never as control characters.
QString printable(const QByteArray& bytes)
{
    QString text = QString::fromUtf8(bytes);
    for (QChar& c : text)
        if (c.unicode() < 0x20 || c.unicode() == 0x7f)
            c = QLatin1Char(' ');
    return text;
}

}  // namespace

// Nothing is sent until start() or moveTo(). The work is a queue: registerAll() and sync() fill
// steps_, next() sends the front one, and finished() takes it off and calls next() again.
// `resources` is called anew for each registration and each sync, so the steps carry what the node
// says at that moment.
RegistryClient::RegistryClient(QUrl registry, std::function<Resources()> resources, QObject* parent)
    : QObject(parent), registry_(std::move(registry)), resources_(std::move(resources))
{
    // The registry is on the studio's network: a proxy the system names is not in its path.
    network_.setProxy(QNetworkProxy::NoProxy);
    heartbeat_.setInterval(kHeartbeatMs);
    connect(&heartbeat_, &QTimer::timeout, this, &RegistryClient::heartbeat);
    retry_.setSingleShot(true);
    connect(&retry_, &QTimer::timeout, this, &RegistryClient::registerAll);
}

void RegistryClient::start()
{
    if (!registry_.isEmpty())
        registerAll();
}

void RegistryClient::moveTo(const QUrl& registry, bool afterRetry)
{
    // The same registry again changes nothing, so a registration under way or a retry already due
    // goes on undisturbed.
    if (registry == registry_)
        return;
    heartbeat_.stop();
    steps_.clear();
    // inFlight_ is emptied before the abort because abort() emits finished() at once: finished()
    // then sees a reply that is not the current one, frees it and returns, instead of taking it
    // for an unreachable registry.
    if (inFlight_)
        std::exchange(inFlight_, nullptr)->abort();
    registry_ = registry;
    registered_ = false;
    // A registry met afresh may hold the node from an earlier run.
    freshStart_ = true;
    // The retry timer stays armed and calls registerAll(), which reads registry_ only then and so
    // goes to the new one. retryMs_ and reachable_ are kept as well: the delay goes on growing and
    // the log is not filled with one warning per registry.
    if (afterRetry && retry_.isActive() && !registry_.isEmpty()) {
        qInfo().noquote() << "Registering with the NMOS registry at" << registry_.toString() << "next";
        return;
    }
    retry_.stop();
    reachable_ = true;
    retryMs_ = kFirstRetryMs;
    if (registry_.isEmpty()) {
        qInfo("No NMOS registry is known: the node is not registered");
        nodeId_.clear();
        return;
    }
    qInfo().noquote() << "Registering with the NMOS registry at" << registry_.toString();
    registerAll();
}

void RegistryClient::registerAll()
{
    heartbeat_.stop();
    steps_.clear();
    sources_.clear();
    registered_ = false;
    // The snapshot taken next already holds any move noted so far; one that comes later sets the
    // flag again.
    syncWanted_ = false;
    const Resources now = resources_();
    nodeId_ = now.node.value("id").toString();
    // Order matters: a device names its node and a source its device, and a registry refuses a
    // resource whose parent it does not hold.
    steps_.push_back({"POST", QStringLiteral("resource"), QJsonObject {{"type", "node"}, {"data", now.node}}, {}, {}});
    steps_.push_back({"POST", QStringLiteral("resource"), QJsonObject {{"type", "device"}, {"data", now.device}}, {}, {}});
    // Only sources carry an id and version in their step: finished() writes them to sources_ once
    // the registry has accepted them, and sync() compares against that.
    for (const QJsonObject& source : now.sources)
        steps_.push_back({"POST", QStringLiteral("resource"), QJsonObject {{"type", "source"}, {"data", source}},
                          source.value("id").toString(), source.value("version").toString()});
    if (!inFlight_)
        next();
}

void RegistryClient::resourcesMoved()
{
    // The wish is only noted while a request is out or a registration is unfinished; next() acts
    // on it once the queue is empty.
    syncWanted_ = true;
    if (registered_ && !inFlight_ && steps_.empty())
        sync();
}

// Queues the difference between what the registry accepted and what the node has now. With
// sources_ at A:1, B:1 and the node now at A:2, C:1, it posts A and C and deletes B. A source that
// was refused is not in sources_ with its new version, so the next sync posts it again.
void RegistryClient::sync()
{
    // Cleared first, since next() calls sync() while it is set: with nothing to send, the two
    // would otherwise call each other without end.
    syncWanted_ = false;
    const Resources now = resources_();
    std::vector<QString> wanted;
    for (const QJsonObject& source : now.sources) {
        const QString id = source.value("id").toString();
        const QString version = source.value("version").toString();
        wanted.push_back(id);
        const auto it = sources_.find(id);
        if (it == sources_.end() || it->second != version)
            steps_.push_back({"POST", QStringLiteral("resource"), QJsonObject {{"type", "source"}, {"data", source}}, id,
                              version});
    }
    for (const auto& [id, version] : sources_)
        if (std::find(wanted.begin(), wanted.end(), id) == wanted.end())
            steps_.push_back({"DELETE", QStringLiteral("resource/sources/") + id, {}, id, {}});
    next();
}

QNetworkReply* RegistryClient::send(const Step& step)
{
    QNetworkRequest request(registry_.resolved(QUrl(QString::fromLatin1(kApi) + step.path)));
    request.setTransferTimeout(kRequestTimeoutMs);
    if (step.method == "POST") {
        request.setHeader(QNetworkRequest::ContentTypeHeader, QByteArrayLiteral("application/json"));
        return network_.post(request, QJsonDocument(step.body).toJson(QJsonDocument::Compact));
    }
    return network_.deleteResource(request);
}

void RegistryClient::next()
{
    if (inFlight_)
        return;
    // An empty queue before registered_ is set means that the registration has run through.
    // Heartbeats start only here, when the node has been posted.
    if (steps_.empty()) {
        if (!registered_) {
            registered_ = true;
            freshStart_ = false;
            qInfo().noquote() << "Registered with the NMOS registry at" << registry_.toString() << "as node" << nodeId_;
            heartbeat_.start();
        }
        if (syncWanted_)
            sync();
        return;
    }
    // The step stays at the front while its request is out; finished() removes it.
    inFlight_ = send(steps_.front());
    QNetworkReply* reply = inFlight_;
    connect(reply, &QNetworkReply::finished, this, [this, reply] { finished(reply); });
}

void RegistryClient::finished(QNetworkReply* reply)
{
    reply->deleteLater();
    // A reply given up by moveTo() or leave() ends here, before it can touch the queue of the
    // registry that followed.
    if (reply != inFlight_)
        return;
    inFlight_ = nullptr;
    const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    const bool isHeartbeat = reply->property("heartbeat").toBool();
    // Status 0 means no HTTP answer came at all, such as a refused connection or a timeout. A 5xx
    // counts the same, so the whole registration is tried again later; a 4xx is an answer about
    // one step and the queue goes on.
    if (status == 0 || status >= 500) {
        unreachable(status == 0 ? reply->errorString() : QStringLiteral("it answered %1").arg(status));
        return;
    }
    if (!reachable_) {
        reachable_ = true;
        qInfo().noquote() << "The NMOS registry at" << registry_.toString() << "answers again";
    }
    retryMs_ = kFirstRetryMs;
    // A heartbeat has no entry in steps_, so it must return before the front step is taken off.
    if (isHeartbeat) {
        // 404: the registry has forgotten the node (a restart, or a heartbeat missed too long).
        if (status == 404)
            registerAll();
        else
            next();
        return;
    }
    const Step step = steps_.front();
    steps_.pop_front();
    const bool nodeStep = step.body.value("type") == QLatin1String("node");
    // A registry answers 201 to a node it creates and 200 to one it already held. The two pushes
    // put the DELETE ahead of the repeated POST, with the device and sources still behind them.
    // freshStart_ is cleared first so that this happens once, whatever the second POST answers.
    if (nodeStep && status == 200 && freshStart_) {
        // The registry still holds the node from an earlier run, with whatever it had then:
        // gone and registered afresh, so that nothing stale stays listed.
        freshStart_ = false;
        steps_.push_front(step);
        steps_.push_front({"DELETE", QStringLiteral("resource/nodes/") + nodeId_, {}, {}, {}});
    } else if (status >= 400 && !(step.method == "DELETE" && status == 404)) {
        qWarning().noquote() << "The NMOS registry at" << registry_.toString() << "refused" << step.method << step.path
                             << "(" << status << "):" << printable(reply->readAll().left(512));
    } else if (!step.sourceId.isEmpty()) {
        if (step.method == "DELETE")
            sources_.erase(step.sourceId);
        else
            sources_[step.sourceId] = step.version;
    }
    next();
}

void RegistryClient::unreachable(const QString& why)
{
    heartbeat_.stop();
    steps_.clear();
    registered_ = false;
    if (reachable_) {
        reachable_ = false;
        qWarning().noquote() << "The NMOS registry at" << registry_.toString() << "cannot be reached (" + why +
                                    "): trying again";
    }
    // The delays run 1, 2, 4, 8, 8 seconds, until finished() sets them back on an answer below
    // 500. The timer starts before the hook is called, because moveTo() with afterRetry looks for
    // an active retry.
    retry_.start(retryMs_);
    retryMs_ = std::min(retryMs_ * 2, kLongestRetryMs);
    if (onUnreachable_)
        onUnreachable_();
}

void RegistryClient::heartbeat()
{
    if (inFlight_)
        return;  // the next beat goes after it
    QNetworkRequest request(registry_.resolved(QUrl(QString::fromLatin1(kApi) + "health/nodes/" + nodeId_)));
    request.setTransferTimeout(kRequestTimeoutMs);
    request.setHeader(QNetworkRequest::ContentTypeHeader, QByteArrayLiteral("application/json"));
    inFlight_ = network_.post(request, QByteArray());
    // Tells finished() that this reply answers no queued step.
    inFlight_->setProperty("heartbeat", true);
    QNetworkReply* reply = inFlight_;
    connect(reply, &QNetworkReply::finished, this, [this, reply] { finished(reply); });
}

void RegistryClient::leave()
{
    heartbeat_.stop();
    retry_.stop();
    steps_.clear();
    if (inFlight_) {
        QNetworkReply* reply = std::exchange(inFlight_, nullptr);
        reply->abort();
    }
    // Also half-way through a registration: what the registry already holds goes.
    if (nodeId_.isEmpty() || registry_.isEmpty())
        return;
    // Events still run in the wait below; with this false and the timers stopped, a
    // resourcesMoved() that comes in then sends nothing.
    registered_ = false;
    QNetworkReply* reply = send({"DELETE", QStringLiteral("resource/nodes/") + nodeId_, {}, {}, {}});
    QEventLoop wait;
    connect(reply, &QNetworkReply::finished, &wait, &QEventLoop::quit);
    // Whichever comes first ends the wait, the answer or kLeaveWaitMs, which is shorter than the
    // request's own timeout. If it is the timer, the status reads 0, nothing is logged and the
    // abort below drops the request.
    QTimer::singleShot(kLeaveWaitMs, &wait, &QEventLoop::quit);
    wait.exec();
    const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    if (status >= 200 && status < 300)
        qInfo().noquote() << "Left the NMOS registry at" << registry_.toString();
    reply->abort();
    reply->deleteLater();
}
