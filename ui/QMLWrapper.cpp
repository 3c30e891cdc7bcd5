// The bridge between the routing page and the engine: published on the web channel as
// "qmlWrapper", it turns the page's calls into engine commands and the engine's reports into JSON
// documents for the page.
#include "QMLWrapper.h"

#include "NdiLib.h"

#include <QDebug>
#include <QJsonDocument>
#include <QJsonValue>
#include <QStringList>

#include <algorithm>
#include <cmath>

namespace {

constexpr const char* kProductVersion = VELTRANE_VERSION;
constexpr const char* kProductTitle = "Orvandel";
constexpr const char* kChannelName = "qmlWrapper";
constexpr const char* kVideo = "Video";
constexpr const char* kMonitor = "Monitor";

QString toText(const QJsonObject& object)
{
    return QString::fromUtf8(QJsonDocument(object).toJson(QJsonDocument::Compact));
}

QString toText(const QJsonArray& array)
{
    return QString::fromUtf8(QJsonDocument(array).toJson(QJsonDocument::Compact));
}

QJsonObject connection(const QString& senderName, const QJsonValue& senderChannel,
                       const QString& sourceName, const QJsonValue& sourceChannel)
{
    QJsonObject element;
    element.insert("senderChannel", senderChannel);
    element.insert("senderName", senderName);
    element.insert("sourceChannel", sourceChannel);
    element.insert("sourceName", sourceName);
    return element;
}

QJsonObject audioConnection(const QString& senderName, int senderChannel, const QString& sourceName,
                            int sourceChannel)
{
    return connection(senderName, senderChannel, sourceName, sourceChannel);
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

QJsonObject videoConnection(const QString& senderName, const QString& sourceName)
{
    return connection(senderName, QString::fromLatin1(kVideo), sourceName, QString::fromLatin1(kVideo));
}

}  // namespace

QMLWrapper::QMLWrapper(AudioController::Clock clock)
    : QObject(nullptr),
      productVersion_(QString::fromLatin1(kProductVersion)),
      ndiLibVersion_(versionFromText(QString::fromUtf8(NDIlib_version()))),
      ndiLibBuiltIn_(NdiLibrary::current().isBuiltIn())
{
    webChannel_.registerObject(QString::fromLatin1(kChannelName), this);
    controller_ = std::make_unique<AudioController>(this, clock);
    levelsTimer_.setInterval(kLevelsIntervalMs);
    connect(&levelsTimer_, &QTimer::timeout, this, &QMLWrapper::publishLevels);
}

QMLWrapper::~QMLWrapper() = default;

void QMLWrapper::setRemoteAccess(const QString& text)
{
    if (text == remoteAccess_)
        return;
    remoteAccess_ = text;
    emit remoteAccessChanged();
}

QString QMLWrapper::getTitle() const
{
    return QString::fromLatin1(kProductTitle);
}

QString QMLWrapper::versionFromText(const QString& text)
{
    return text.split(QLatin1Char(' '), Qt::KeepEmptyParts).last();
}

// ---- the engine's reports ----------------------------------------------------------------------

void QMLWrapper::sendersInitialized(std::unordered_map<std::string, std::vector<ChannelMapping>>& mappings,
                                    std::unordered_map<std::string, std::string>& videoSources)
{
    QJsonObject senders;
    QJsonArray connections;
    for (const auto& [name, channels] : mappings) {
        const QString senderName = QString::fromStdString(name);
        senders.insert(senderName, int(channels.size()));
        for (size_t i = 0; i < channels.size(); ++i) {
            if (channels[i].sourceChannel == -1)
                continue;
            connections.append(audioConnection(senderName, int(i), QString::fromStdString(channels[i].sourceName),
                                               channels[i].sourceChannel));
        }
        const auto video = videoSources.find(name);
        if (name != kMonitor && video != videoSources.end() && !video->second.empty())
            connections.append(videoConnection(senderName, QString::fromStdString(video->second)));
    }
    std::lock_guard<std::mutex> lock(cacheMutex_);
    senders_ = senders;
    connections_ = connections;
    // A new set (a file loaded) keeps the failures of its own senders only: each was reported
    // as it was made, before this.
    for (const QString& name : senderFailures_.keys())
        if (!senders_.contains(name))
            senderFailures_.remove(name);
    // The page empties its connection list when the senders arrive: senders first.
    emit sendersUpdated(toText(senders_));
    emit senderFailuresUpdated(toText(senderFailures_));
    emit connectionsUpdated(toText(connections_));
    // A new set (a file loaded) may route sources.
    wakeLevelsSoon();
}

void QMLWrapper::senderStateInUI(const std::string& senderName, const std::string& failure)
{
    const QString name = QString::fromStdString(senderName);
    std::lock_guard<std::mutex> lock(cacheMutex_);
    const QJsonValue was = senderFailures_.value(name);
    if (failure.empty())
        senderFailures_.remove(name);
    else
        senderFailures_.insert(name, QString::fromStdString(failure));
    if (senderFailures_.value(name) != was)
        emit senderFailuresUpdated(toText(senderFailures_));
}

void QMLWrapper::saveResultInUI(const std::string& kind, const std::string& path, bool ok,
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

void QMLWrapper::noticeInUI(const std::string& message)
{
    QJsonObject document;
    document.insert("message", QString::fromStdString(message));
    const QString text = toText(document);
    std::lock_guard<std::mutex> lock(cacheMutex_);
    if (!pageSeen_) {
        pendingNotices_.append(text);
        return;
    }
    emit notice(text);
}

void QMLWrapper::addSourceToUI(const std::string& name, int channels)
{
    {
        std::lock_guard<std::mutex> lock(cacheMutex_);
        sources_.insert(QString::fromStdString(name), channels);
        emit sourcesUpdated(toText(sources_));
    }
    // A source that returns may have routes waiting for it.
    wakeLevelsSoon();
}

void QMLWrapper::removeSourceFromUI(const std::string& name)
{
    {
        std::lock_guard<std::mutex> lock(cacheMutex_);
        sources_.remove(QString::fromStdString(name));
        emit sourcesUpdated(toText(sources_));
    }
    wakeLevelsSoon();
}

void QMLWrapper::updateSourceChannelsInUI(const std::string& name, int channels)
{
    {
        std::lock_guard<std::mutex> lock(cacheMutex_);
        sources_.insert(QString::fromStdString(name), channels);
        emit sourcesUpdated(toText(sources_));
    }
    wakeLevelsSoon();
}

void QMLWrapper::setAVDelayInUI(const std::string& senderName, int delay)
{
    QJsonObject document;
    document.insert("senderDelay", delay);
    document.insert("senderName", QString::fromStdString(senderName));
    emit setAVDelaySignal(toText(document));
}

// ---- the page's calls --------------------------------------------------------------------------

bool QMLWrapper::acceptsConnection(const char* operation, const QString& sourceName, int sourceChannel,
                                   const QString& senderName, int senderChannel)
{
    int channels = -1;
    {
        std::lock_guard<std::mutex> lock(cacheMutex_);
        channels = senders_.value(senderName).toInt(-1);
    }
    if (channels < 0) {
        qWarning().noquote() << operation << "refused: no sender" << senderName;
        return false;
    }
    if (senderChannel < 0 || senderChannel >= channels) {
        qWarning().noquote() << operation << "refused: sender" << senderName << "has no channel" << senderChannel;
        return false;
    }
    if (sourceChannel < 0) {
        qWarning().noquote() << operation << "refused: source" << sourceName << "has no channel" << sourceChannel;
        return false;
    }
    return true;
}

bool QMLWrapper::removeCachedConnection(const QJsonObject& element)
{
    std::lock_guard<std::mutex> lock(cacheMutex_);
    for (qsizetype i = 0; i < connections_.size(); ++i) {
        if (connections_.at(i).toObject() == element) {
            connections_.removeAt(i);
            return true;
        }
    }
    return false;
}

QStringList QMLWrapper::takeCachedConnectionsOf(const QString& senderName, const QJsonValue& senderChannel)
{
    QStringList sources;
    std::lock_guard<std::mutex> lock(cacheMutex_);
    for (qsizetype i = connections_.size() - 1; i >= 0; --i) {
        const QJsonObject element = connections_.at(i).toObject();
        if (element.value("senderName").toString() != senderName)
            continue;
        if (!senderChannel.isUndefined() && element.value("senderChannel") != senderChannel)
            continue;
        sources.prepend(element.value("sourceName").toString());
        connections_.removeAt(i);
    }
    return sources;
}

void QMLWrapper::refuseOwnSource(const QJsonObject& refused)
{
    QJsonObject document = refused;
    document.insert("message", "Cannot route from " + refused.value("sourceName").toString() +
                                   ": it is one of this application's own senders");
    emit connectionRefused(toText(document));
}

void QMLWrapper::connectionAdded(QString sourceName, int sourceChannel, QString senderName, int senderChannel)
{
    if (!acceptsConnection("connectionAdded", sourceName, sourceChannel, senderName, senderChannel))
        return;
    if (!controller_->commands().connectChannel(sourceName.toStdString(), sourceChannel, senderName.toStdString(),
                                     senderChannel)) {
        // The engine logged why; the channel keeps what it had.
        refuseOwnSource(audioConnection(senderName, senderChannel, sourceName, sourceChannel));
        return;
    }
    // A sender channel takes one source: what it took before is replaced, whatever the page did
    // first (the engine counts each source's routes from the routing itself).
    takeCachedConnectionsOf(senderName, QJsonValue(senderChannel));
    wakeLevels();
    {
        std::lock_guard<std::mutex> lock(cacheMutex_);
        connections_.append(audioConnection(senderName, senderChannel, sourceName, sourceChannel));
    }
    emit routingChangedHere();
}

void QMLWrapper::connectionRemoved(QString sourceName, int sourceChannel, QString senderName, int senderChannel)
{
    if (!acceptsConnection("connectionRemoved", sourceName, sourceChannel, senderName, senderChannel))
        return;
    // Only a connection in force is undone: a page out of step would otherwise silence a channel
    // another source feeds, and release a source that still feeds other routes.
    if (!removeCachedConnection(audioConnection(senderName, senderChannel, sourceName, sourceChannel))) {
        qWarning().noquote() << "connectionRemoved refused: no connection from" << sourceName << "channel"
                             << sourceChannel << "to" << senderName << "channel" << senderChannel;
        return;
    }
    controller_->commands().disconnectChannel(sourceName.toStdString(), senderName.toStdString(), senderChannel);
    emit routingChangedHere();
}

void QMLWrapper::videoConnectionAdded(QString sourceName, QString senderName)
{
    bool known = false;
    {
        std::lock_guard<std::mutex> lock(cacheMutex_);
        known = senders_.contains(senderName);
    }
    if (!known || senderName == QLatin1String(kMonitor)) {
        qWarning().noquote() << "videoConnectionAdded refused: sender" << senderName << "takes no video";
        return;
    }
    if (!controller_->commands().connectVideo(sourceName.toStdString(), senderName.toStdString())) {
        refuseOwnSource(videoConnection(senderName, sourceName));
        return;
    }
    qInfo().noquote() << "conn added: " + sourceName + "<->" + senderName;
    // One video source a sender: the command replaces the one before, so does the cache.
    takeCachedConnectionsOf(senderName, QString::fromLatin1(kVideo));
    wakeLevels();
    {
        std::lock_guard<std::mutex> lock(cacheMutex_);
        connections_.append(videoConnection(senderName, sourceName));
    }
    emit routingChangedHere();
}

void QMLWrapper::videoConnectionRemoved(QString sourceName, QString senderName)
{
    // The sender may carry another source's video by now: that one stays.
    if (!removeCachedConnection(videoConnection(senderName, sourceName))) {
        qWarning().noquote() << "videoConnectionRemoved refused: sender" << senderName
                             << "does not carry the video of" << sourceName;
        return;
    }
    qInfo().noquote() << "conn removed: " + sourceName + "<->" + senderName;
    controller_->commands().removeVideoSource(senderName.toStdString());
    emit routingChangedHere();
}

void QMLWrapper::setAVDelay(QString senderName, int delay)
{
    if (controller_->commands().setSenderDelay(senderName.toStdString(), delay))
        emit routingChangedHere();
}

void QMLWrapper::console(QString msg)
{
    qDebug().noquote() << msg;
}

void QMLWrapper::uiReady()
{
    {
        std::lock_guard<std::mutex> lock(cacheMutex_);
        emit sourcesUpdated(toText(sources_));
        emit sendersUpdated(toText(senders_));
        emit senderFailuresUpdated(toText(senderFailures_));
        emit connectionsUpdated(toText(connections_));
        // What the start had to say reaches the first page that is ready.
        pageSeen_ = true;
        for (const QString& text : pendingNotices_)
            emit notice(text);
        pendingNotices_.clear();
    }
    controller_->setUiReady();
    // A page that has just loaded has no levels yet: the next document goes out whatever it says.
    lastLevels_.clear();
    levelsWanted_ = true;
    levelsTimer_.start();
}

void QMLWrapper::wakeLevels()
{
    if (!levelsWanted_)
        return;
    // The change that woke it may wait a few blocks in the engine's queue: the timer does not
    // rest again before it has had time to be applied and seen.
    levelsAwakeUntil_ = SourceHealth::Clock::now() + kSteadyLevelsFor;
    if (!levelsTimer_.isActive())
        levelsTimer_.start();
}

void QMLWrapper::wakeLevelsSoon()
{
    QMetaObject::invokeMethod(this, &QMLWrapper::wakeLevels, Qt::QueuedConnection);
}

void QMLWrapper::republishRouting()
{
    {
        std::lock_guard<std::mutex> lock(cacheMutex_);
        // In the order the page expects: it empties its connections when the senders arrive.
        emit sendersUpdated(toText(senders_));
        emit senderFailuresUpdated(toText(senderFailures_));
        emit connectionsUpdated(toText(connections_));
    }
    // A page draws its senders anew with their delays at 0: the delays in force follow.
    const QJsonObject delays = senderDelays();
    for (auto it = delays.begin(); it != delays.end(); ++it)
        if (it.value().toInt() != 0)
            setAVDelayInUI(it.key().toStdString(), it.value().toInt());
}

void QMLWrapper::publishLevels()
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

void QMLWrapper::senderAdded(QString senderName, int numChannels)
{
    if (numChannels < 0 || numChannels > kMaxSenderChannels) {
        qWarning().noquote() << "senderAdded refused: sender" << senderName << "cannot have" << numChannels
                             << "channels";
        return;
    }
    bool inUse = false;
    {
        std::lock_guard<std::mutex> lock(cacheMutex_);
        inUse = senders_.contains(senderName);
    }
    if (inUse) {
        qWarning().noquote() << "senderAdded refused: the name" << senderName << "is in use";
        return;
    }
    controller_->commands().addSender(senderName.toStdString(), numChannels);
    {
        std::lock_guard<std::mutex> lock(cacheMutex_);
        senders_.insert(senderName, numChannels);
    }
    emit routingChangedHere();
}

void QMLWrapper::senderRemoved(QString senderName)
{
    qInfo().noquote() << "senderRemoved" << senderName;
    controller_->commands().removeSender(senderName.toStdString());
    // The engine released what the sender's channels still took; its connections go with it,
    // so a page that asks again is not sent connections of a sender that is gone.
    takeCachedConnectionsOf(senderName, QJsonValue(QJsonValue::Undefined));
    {
        std::lock_guard<std::mutex> lock(cacheMutex_);
        senders_.remove(senderName);
        if (senderFailures_.contains(senderName)) {
            senderFailures_.remove(senderName);
            emit senderFailuresUpdated(toText(senderFailures_));
        }
    }
    emit routingChangedHere();
}

void QMLWrapper::loadFileButtonPressed()
{
    const QString path = fileChooser_ ? fileChooser_(FileChoice::Open) : QString();
    if (path.isEmpty()) {
        qWarning() << "File path is empty";
        return;
    }
    // A file that cannot be read or is refused changes nothing; the page is told why.
    controller_->session().restoreSavedChannelMappings(path.toStdString());
}

void QMLWrapper::saveFileButtonPressed()
{
    const std::string path = controller_->session().configFilePath();
    // The page hears the result (saveResult); the log says where only once it is there.
    if (controller_->session().saveChannelMappings(path, MappingSession::SaveKind::Save).ok)
        qInfo().noquote() << "Saved to" << QString::fromStdString(path);
}

void QMLWrapper::saveAsFileButtonPressed()
{
    const QString path = fileChooser_ ? fileChooser_(FileChoice::Save) : QString();
    if (path.isEmpty())
        return;
    if (controller_->session().saveChannelMappings(path.toStdString(), MappingSession::SaveKind::SaveAs).ok)
        qInfo().noquote() << "Saved to" << path;
    controller_->session().setConfigFilePath(path.toStdString());
}

QMLWrapper::CachedDocuments QMLWrapper::cachedDocuments()
{
    std::lock_guard<std::mutex> lock(cacheMutex_);
    return {sources_, senders_, connections_, senderFailures_};
}

QJsonObject QMLWrapper::senderDelays()
{
    QJsonObject delays;
    std::lock_guard<std::mutex> lock(controller_->blocks().queueMutex());
    for (const auto& [name, record] : controller_->blocks().ndiSendersData())
        delays.insert(QString::fromStdString(name),
                      int(std::lround(record->delayBuffer.delaySeconds.load(std::memory_order_acquire) * 1000.0)));
    return delays;
}
