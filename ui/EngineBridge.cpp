// The bridge between the engine and the front ends: the engine, the routing state's revisions on
// the GUI thread, the levels timer, and the notices of the start.
#include "EngineBridge.h"

#include "NdiLib.h"
#include "controller/RoutingService.h"
#include "controller/RoutingState.h"

#include <QDebug>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QMetaObject>

#include <algorithm>
#include <cmath>

namespace {

constexpr const char* kProductVersion = VELTRANE_VERSION;
constexpr const char* kProductTitle = "Orvandel";

QString toText(const QJsonObject& object)
{
    return QString::fromUtf8(QJsonDocument(object).toJson(QJsonDocument::Compact));
}

// A level as the page gets it: dBFS to a tenth, digital silence at the floor.
double levelDb(float peak)
{
    return std::round(ChannelMeters::toDbfs(peak) * 10.0) / 10.0;
}

QJsonArray levelsOf(const std::vector<float>& peaks)
{
    QJsonArray levels;
    for (float peak : peaks)
        levels.append(levelDb(peak));
    return levels;
}

}  // namespace

EngineBridge::EngineBridge(RoutingEngine::Clock clock)
    : QObject(nullptr),
      productVersion_(QString::fromLatin1(kProductVersion)),
      ndiLibVersion_(versionFromText(QString::fromUtf8(NDIlib_version()))),
      ndiLibBuiltIn_(NdiLibrary::current().isBuiltIn())
{
    controller_ = std::make_unique<RoutingEngine>(this, clock);
    shown_ = state().snapshot();
    // Housekeeping thread: one wake, however many revisions come before the GUI thread looks.
    stateListener_ = state().subscribe([this](uint64_t) { routingWake_.wake(); });
    levelsTimer_.setInterval(kLevelsIntervalMs);
    connect(&levelsTimer_, &QTimer::timeout, this, &EngineBridge::publishLevels);
}

EngineBridge::~EngineBridge()
{
    // No post may reach a bridge that is going; the engine still reports saves and notices while
    // it stops.
    state().unsubscribe(stateListener_);
}

RoutingState& EngineBridge::state()
{
    return controller_->state();
}

RoutingService& EngineBridge::routing()
{
    return controller_->routing();
}

void EngineBridge::setRemoteAccess(const QString& text)
{
    if (text == remoteAccess_)
        return;
    remoteAccess_ = text;
    emit remoteAccessChanged();
}

QString EngineBridge::getTitle() const
{
    return QString::fromLatin1(kProductTitle);
}

QString EngineBridge::versionFromText(const QString& text)
{
    return text.split(QLatin1Char(' '), Qt::KeepEmptyParts).last();
}

void EngineBridge::takeRoutingState()
{
    std::shared_ptr<const RoutingSnapshot> latest = state().snapshot();
    if (latest == shown_)
        return;
    shown_ = std::move(latest);
    // A route or a source that came may move a meter.
    wakeLevels();
    emit routingChanged();
}

void EngineBridge::pageReady()
{
    {
        std::lock_guard<std::mutex> lock(noticesMutex_);
        pageSeen_ = true;
        for (const QString& text : pendingNotices_)
            emit notice(text);
        pendingNotices_.clear();
    }
    controller_->setUiReady();
    // A page that has just loaded has no levels yet: the next document goes out whatever it says.
    lastLevels_.clear();
}

void EngineBridge::wantLevels(QObject* who, bool want)
{
    if (!who)
        return;
    if (want && !levelsWanted_.contains(who)) {
        // Forgotten when it goes, so an asker that never says "no more" holds no timer.
        levelsWanted_.insert(who, connect(who, &QObject::destroyed, this, [this, who] { wantLevels(who, false); }));
        lastLevels_.clear();
        wakeLevels();
    } else if (!want && levelsWanted_.contains(who)) {
        disconnect(levelsWanted_.take(who));
        if (levelsWanted_.isEmpty())
            levelsTimer_.stop();
    }
}

void EngineBridge::wakeLevels()
{
    if (levelsWanted_.isEmpty())
        return;
    // The change that woke it may wait a few blocks in the engine's queue: the timer does not
    // rest again before it has had time to be applied and seen.
    levelsAwakeUntil_ = SourceHealth::Clock::now() + kSteadyLevelsFor;
    if (!levelsTimer_.isActive())
        levelsTimer_.start();
}

// ---- the engine's reports ----------------------------------------------------------------------

void EngineBridge::saveResultInUI(const std::string& kind, const std::string& path, bool ok,
                                const std::string& reason)
{
    QJsonObject document;
    document.insert("kind", QString::fromStdString(kind));
    document.insert("ok", ok);
    document.insert("path", QString::fromStdString(path));
    document.insert("message", ok ? QString() : "Cannot save to " + QString::fromStdString(path) + ": " +
                                                   QString::fromStdString(reason));
    emit saveResult(toText(document));
}

void EngineBridge::noticeInUI(const std::string& message)
{
    QJsonObject document;
    document.insert("message", QString::fromStdString(message));
    const QString text = toText(document);
    std::lock_guard<std::mutex> lock(noticesMutex_);
    if (!pageSeen_) {
        pendingNotices_.append(text);
        return;
    }
    emit notice(text);
}


// ---- levels ------------------------------------------------------------------------------------

void EngineBridge::publishLevels()
{
    controller_->commands().readSignals(signals_);
    const auto now = SourceHealth::Clock::now();
    // Nothing can move a meter while no source is routed or received and every sender is silent.
    bool still = true;
    QJsonObject senders;
    for (size_t i = 0; i < signals_.senderCount; ++i) {
        const std::vector<float>& peaks = signals_.senders[i].peaks;
        still = still && std::all_of(peaks.begin(), peaks.end(), [](float peak) { return peak == 0.0f; });
        senders.insert(QString::fromStdString(signals_.senders[i].name), levelsOf(peaks));
    }
    QJsonObject sources;
    for (size_t i = 0; i < signals_.sourceCount; ++i) {
        const SignalReport::Source& source = signals_.sources[i];
        const SourceHealth::State state = health_.update(source, now);
        still = still && !source.routed && state == SourceHealth::State::None;
        if (state == SourceHealth::State::None)
            continue;
        QJsonObject entry;
        entry.insert("state", QString::fromLatin1(SourceHealth::label(state)));
        entry.insert("dropped", qint64(source.dropped));
        if (state != SourceHealth::State::Lost)
            entry.insert("levels", levelsOf(source.peaks));
        sources.insert(QString::fromStdString(source.name), entry);
    }
    health_.sweep();
    QJsonObject document;
    document.insert("senders", senders);
    document.insert("sources", sources);
    QString text = toText(document);
    // Twenty identical documents a second cost the page and the web engine for nothing once the
    // meters have settled.
    if (text != lastLevels_) {
        levelsChangedAt_ = now;
    } else if (now - levelsChangedAt_ > kSteadyLevelsFor) {
        if (still && now > levelsAwakeUntil_)
            levelsTimer_.stop();
        return;
    }
    lastLevels_ = text;
    emit levelsUpdated(text);
}
