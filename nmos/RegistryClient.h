// Registration with an IS-04 registry (Registration API v1.3): the node, its device and its
// sources, a heartbeat every few seconds, and everything registered again when the registry
// has forgotten the node (a restart) or comes back after it could not be reached.
#pragma once

#include <QJsonObject>
#include <QNetworkAccessManager>
#include <QObject>
#include <QString>
#include <QTimer>
#include <QUrl>

#include <deque>
#include <functional>
#include <map>
#include <vector>

class QNetworkReply;

// GUI thread, all of it. One request at a time, in order.
class RegistryClient : public QObject {
public:
    struct Resources {
        QJsonObject node;
        QJsonObject device;
        std::vector<QJsonObject> sources;
    };
    // `registry`: "http(s)://host:port", where the Registration API is served; empty: none yet
    // (one found by DNS-SD comes through moveTo).
    RegistryClient(QUrl registry, std::function<Resources()> resources, QObject* parent = nullptr);

    void start();
    // Registers with `registry` from now on (empty: with none). The one left is not told: it
    // has gone away, or forgets the node when its heartbeats stop. `afterRetry`: at the retry
    // already due, keeping its growing delay, so that registries none of which answers are not
    // tried in a tight loop.
    void moveTo(const QUrl& registry, bool afterRetry = false);
    const QUrl& registry() const { return registry_; }
    // Called (GUI thread) each time the registry cannot be reached, after the retry is set: one
    // found by DNS-SD gives way to the next there.
    void setOnUnreachable(std::function<void()> hook) { onUnreachable_ = std::move(hook); }
    // What the sources say may have moved: those that did are registered again, those gone are
    // deleted.
    void resourcesMoved();
    // The application stops: the node is deleted from the registry (its device and sources go
    // with it), waiting up to kLeaveWaitMs, so no controller is shown a node that is gone.
    void leave();

    static constexpr int kHeartbeatMs = 5000;
    static constexpr int kFirstRetryMs = 1000;
    static constexpr int kLongestRetryMs = 8000;
    static constexpr int kRequestTimeoutMs = 3000;
    static constexpr int kLeaveWaitMs = 1000;

private:
    struct Step {
        QByteArray method;
        QString path;       // under /x-nmos/registration/v1.3/
        QJsonObject body;   // POST
        QString sourceId;   // a source's registration (or deletion) being kept in step
        QString version;
    };
    void registerAll();
    void next();
    void finished(QNetworkReply* reply);
    void unreachable(const QString& why);
    void heartbeat();
    void sync();
    QNetworkReply* send(const Step& step);

    QUrl registry_;
    const std::function<Resources()> resources_;
    std::function<void()> onUnreachable_;
    QNetworkAccessManager network_;
    QTimer heartbeat_;
    QTimer retry_;
    int retryMs_ = kFirstRetryMs;
    std::deque<Step> steps_;
    QNetworkReply* inFlight_ = nullptr;
    QString nodeId_;
    bool registered_ = false;
    bool freshStart_ = true;  // no registration of this run yet: a node the registry knows is stale
    bool reachable_ = true;   // as last logged
    bool syncWanted_ = false;
    std::map<QString, QString> sources_;  // registered source -> its version
};
