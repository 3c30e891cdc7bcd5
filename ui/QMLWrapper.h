// The bridge between the routing page and the engine: published on the web channel as
// "qmlWrapper", it turns the page's calls into engine commands and the engine's reports into JSON
// documents for the page.
#pragma once

#include "WebUIControllerWebChannel.h"

#include "controller/AudioController.h"
#include "controller/SignalReport.h"
#include "controller/SourceHealth.h"

#include <QJsonArray>
#include <QJsonObject>
#include <QJsonValue>
#include <QObject>
#include <QString>
#include <QStringList>
#include <QTimer>

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>

// Threads: see THREADS.md (the listener's calls and their threads, the lock order). The slots run
// on the GUI thread (the page calls them through the web channel). Signals are emitted on the
// reporting thread; the web channel's receiver lives on the GUI thread, so emissions from the
// others reach the page queued, each with its own copy of the text.
class QMLWrapper : public QObject, public AudioController::Listener {
    Q_OBJECT
    Q_PROPERTY(WebUIControllerWebChannel* webUIControllerWebChannel READ webUIControllerWebChannel NOTIFY
                   webUIControllerWebChannelChanged)
    Q_PROPERTY(QString productVersion READ productVersion NOTIFY productVersionChanged)
    Q_PROPERTY(QString ndiLibVersion READ ndiLibVersion NOTIFY ndiLibVersionChanged)
    // True when the NDI library in use is the project's own runtime, false for the vendor's.
    Q_PROPERTY(bool ndiLibBuiltIn READ ndiLibBuiltIn NOTIFY ndiLibVersionChanged)
    Q_PROPERTY(QString getTitle READ getTitle NOTIFY getTitleChanged)
    // Where the remote interface listens and its access token, for the window to show; empty
    // while it is off.
    Q_PROPERTY(QString remoteAccess READ remoteAccess NOTIFY remoteAccessChanged)

public:
    // GUI thread. Builds and starts the engine; returns once it runs. Clock::None leaves the
    // blocks to the caller (tests).
    explicit QMLWrapper(AudioController::Clock clock = AudioController::Clock::Device);
    // GUI thread. Stops the engine (which saves the mapping file) before the caches go, since the
    // engine may still report while it shuts down.
    ~QMLWrapper() override;

    WebUIControllerWebChannel* webUIControllerWebChannel() { return &webChannel_; }
    QString productVersion() const { return productVersion_; }
    QString ndiLibVersion() const { return ndiLibVersion_; }
    bool ndiLibBuiltIn() const { return ndiLibBuiltIn_; }
    QString getTitle() const;
    QString remoteAccess() const { return remoteAccess_; }
    // GUI thread, once the remote interface listens.
    void setRemoteAccess(const QString& text);

    // The window's modal file dialog, which Load Config and Save Config As of the page ask for a
    // file; an empty path when it is cancelled. The window sets it, so that the bridge needs no
    // widgets: without one (--headless) those two ask nothing and do nothing. GUI thread.
    enum class FileChoice { Open, Save };
    using FileChooser = std::function<QString(FileChoice)>;
    void setFileChooser(FileChooser chooser) { fileChooser_ = std::move(chooser); }

    // The last word of the NDI library's version text; empty when the text is empty or ends in a
    // space.
    static QString versionFromText(const QString& text);

    // The engine this bridge owns (the entry function and tests).
    AudioController& controller() { return *controller_; }

    // AudioController::Listener (threads: THREADS.md).
    void sendersInitialized(std::unordered_map<std::string, std::vector<ChannelMapping>>& mappings,
                            std::unordered_map<std::string, std::string>& videoSources) override;
    void addSourceToUI(const std::string& name, int channels) override;
    void removeSourceFromUI(const std::string& name) override;
    void updateSourceChannelsInUI(const std::string& name, int channels) override;
    void setAVDelayInUI(const std::string& senderName, int delay) override;
    void senderStateInUI(const std::string& senderName, const std::string& failure) override;
    void saveResultInUI(const std::string& kind, const std::string& path, bool ok, const std::string& reason) override;
    void noticeInUI(const std::string& message) override;

signals:
    void webUIControllerWebChannelChanged();
    void productVersionChanged();
    void ndiLibVersionChanged();
    void getTitleChanged();
    void remoteAccessChanged();
    void sourcesUpdated(QString sourcesJson);
    void sendersUpdated(QString sendersJson);
    void connectionsUpdated(QString connectionsJson);
    void setAVDelaySignal(QString senderDelay);
    // GUI thread, at most 20 times a second once a page is ready: one document with the levels
    // of every sender channel and of every received source's channels (dBFS, peak since the
    // last document), and each source's state:
    // {"senders":{name:[dB,...]},"sources":{name:{"dropped":n,"levels":[dB,...],"state":text}}}.
    // A source that is not received is left out; a lost one has no levels.
    void levelsUpdated(QString levelsJson);
    // The senders the NDI library would not make, with what the page shows of each:
    // {name: "not on the network"}; the whole document at every change and after every senders
    // document of uiReady and of a new sender set. A sender not named in it is on the network.
    void senderFailuresUpdated(QString failuresJson);
    // A connection of the page that the engine refused, with why, for the page to undo and show:
    // {"message":text,"senderChannel":..,"senderName":..,"sourceChannel":..,"sourceName":..},
    // channels as in connectionsUpdated ("Video" for a video connection).
    void connectionRefused(QString refusalJson);
    // The result of a save, once the file is on the disk or the save has failed:
    // {"kind":"save"|"saveAs"|"autosave","ok":bool,"path":text,"message":text}; an autosave's
    // success only after a failure, and a failure once until it succeeds again.
    void saveResult(QString resultJson);
    // Something the user must know, for the page to show: {"message":text}. Those of the start
    // (a mapping file that could not be read) wait for the page.
    void notice(QString noticeJson);
    // GUI thread: a slot changed the routing (a connection, a video source, a delay, a sender),
    // which sends no document of its own: other front ends compare their documents now.
    void routingChangedHere();

public slots:
    // GUI thread. Channels count from 0. Refused, with a warning and no change, when the sender is
    // not a known sender, the sender channel is not one of its channels, or the source channel is
    // negative; and, told to the page with connectionRefused, when the source is one of the
    // application's own senders.
    void connectionAdded(QString sourceName, int sourceChannel, QString senderName, int senderChannel);
    void connectionRemoved(QString sourceName, int sourceChannel, QString senderName, int senderChannel);
    // GUI thread. Refused for an unknown sender and for the monitor mix, which carries no video;
    // and, told to the page, for a source that is one of the application's own senders.
    void videoConnectionAdded(QString sourceName, QString senderName);
    // GUI thread. May wait briefly while the video pass serves this sender.
    void videoConnectionRemoved(QString sourceName, QString senderName);
    // GUI thread, milliseconds. The pictures follow at once; the sender's new audio ring is built
    // on the housekeeping thread, after any earlier change of it, and swapped in by the clock.
    void setAVDelay(QString senderName, int delay);
    void console(QString msg);
    // GUI thread. Sends the whole cached state; the engine starts routing 2 seconds later.
    void uiReady();
    // GUI thread. Refused for a count outside 0..kMaxSenderChannels and for a name in use.
    void senderAdded(QString senderName, int numChannels);
    void senderRemoved(QString senderName);
    // GUI thread. Each shows a modal file dialog.
    void loadFileButtonPressed();
    void saveFileButtonPressed();
    void saveAsFileButtonPressed();

public:
    // GUI thread: the routing changed by a client other than the window's page (the remote
    // interface, a page in a browser): the senders, failures and connections documents go out
    // again, so the window's page draws it too.
    void republishRouting();

    // GUI thread: reads the engine's meters and sends the page one levels document (the timer's
    // work; tests call it directly). Once the document has stayed the same past the held peaks'
    // fall with no source routed or received and every sender silent, nothing can move a meter
    // until the routing changes: the timer rests, and the next change of the routing or of the
    // sources starts it again (wakeLevels).
    void publishLevels();
    static constexpr int kLevelsIntervalMs = 50;
    // Whether the meters' timer runs (tests).
    bool levelsTimerActive() const { return levelsTimer_.isActive(); }

    // The most audio channels a sender may have: what one NDI audio frame of the runtime carries.
    static constexpr int kMaxSenderChannels = 1024;

private:
    // Under cacheMutex_: whether a connection names a known sender's channel. Logs a refusal.
    bool acceptsConnection(const char* operation, const QString& sourceName, int sourceChannel,
                           const QString& senderName, int senderChannel);
    bool removeCachedConnection(const QJsonObject& connection);
    // GUI thread: the meters' timer runs again if it rested. From the engine's threads the call
    // is queued to the GUI thread.
    void wakeLevels();
    void wakeLevelsSoon();
    // Takes cacheMutex_: removes the cached connections of a sender's channel ("Video" for its
    // video; undefined for all of the sender's) and returns their source names, in cache order.
    QStringList takeCachedConnectionsOf(const QString& senderName, const QJsonValue& senderChannel);
    // A connection the engine refused because its source is one of the application's own senders.
    void refuseOwnSource(const QJsonObject& connection);

    WebUIControllerWebChannel webChannel_;
    const QString productVersion_;
    const QString ndiLibVersion_;
    const bool ndiLibBuiltIn_;
    QString remoteAccess_;
    FileChooser fileChooser_;
    // The caches come before the engine, so they outlive it. No slot calls into the engine while
    // it holds cacheMutex_, and the engine never reports holding its model lock.
    std::mutex cacheMutex_;
    QJsonObject sources_;
    QJsonObject senders_;
    QJsonArray connections_;
    QJsonObject senderFailures_;
    // Notices that came before any page was ready, and whether one has been (under cacheMutex_).
    QStringList pendingNotices_;
    bool pageSeen_ = false;
    std::unique_ptr<AudioController> controller_;
    // GUI thread: the meters' timer and what it keeps from look to look.
    QTimer levelsTimer_;
    SignalReport signals_;
    SourceHealth health_;
    // The last levels document sent and when it last differed: one that stays the same is sent
    // only until the page's held peaks have had time to fall, then not again until it changes.
    QString lastLevels_;
    SourceHealth::Clock::time_point levelsChangedAt_ {};
    bool levelsWanted_ = false;  // a page is ready: the timer runs, or rests while nothing moves
    SourceHealth::Clock::time_point levelsAwakeUntil_ {};  // a wake keeps it running this long
    static constexpr auto kSteadyLevelsFor = std::chrono::milliseconds(2000);

public:
    // Copies of the cached documents, as uiReady would send them now: other front ends (the
    // remote interface) read what the page sees. Any thread but the clock thread.
    struct CachedDocuments {
        QJsonObject sources;
        QJsonObject senders;
        QJsonArray connections;
        QJsonObject senderFailures;
    };
    CachedDocuments cachedDocuments();
    // Each sender's delay in force, ms, from the engine's tables: {name: ms}. A sender still
    // queued is not in it. Any thread but the clock thread; takes the model lock briefly.
    QJsonObject senderDelays();
};
