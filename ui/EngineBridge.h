// The bridge between the engine and the front ends: it owns the engine, tells the GUI thread
// when the routing state moves, and keeps the one levels timer. Pages do not see it: each talks
// to a RoutingPage of its own.
#pragma once

#include "controller/RoutingEngine.h"
#include "controller/RoutingSnapshot.h"
#include "controller/SignalReport.h"
#include "controller/SourceHealth.h"
#include "ThreadWake.h"

#include <QObject>
#include <QHash>
#include <QMetaObject>
#include <QString>
#include <QStringList>
#include <QTimer>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>

class RoutingService;
class RoutingState;

// Threads: see THREADS.md (the listener's calls and their threads). Everything public runs on
// the GUI thread unless it says otherwise. The routing state's listener runs on the housekeeping
// thread and only posts to the GUI thread; signals are emitted on the GUI thread, save results
// and notices excepted (they come from the engine's threads and reach receivers queued).
class EngineBridge : public QObject, public RoutingEngine::Listener {
    Q_OBJECT

public:
    // Builds and starts the engine; returns once it runs. Clock::None leaves the blocks to the
    // caller (tests), who then delivers the state's revisions by processing the queue and then
    // the GUI thread's events.
    explicit EngineBridge(RoutingEngine::Clock clock = RoutingEngine::Clock::Device);
    // Stops listening to the state, then stops the engine (which saves the mapping file).
    ~EngineBridge() override;

    QString productVersion() const { return productVersion_; }
    QString ndiLibVersion() const { return ndiLibVersion_; }
    // True when the NDI library in use is the project's own runtime, false for the vendor's.
    bool ndiLibBuiltIn() const { return ndiLibBuiltIn_; }
    QString getTitle() const;
    // Where the remote interface listens, for the pages to show (no token: the tokens are kept
    // as hashes, and every page may read this); empty while it is off.
    QString remoteAccess() const { return remoteAccess_; }
    void setRemoteAccess(const QString& text);

    // The last word of the NDI library's version text; empty when the text is empty or ends in a
    // space.
    static QString versionFromText(const QString& text);

    // The engine this bridge owns, its routing state and the one way into it.
    RoutingEngine& controller() { return *controller_; }
    RoutingState& state();
    RoutingService& routing();

    // The revision of the state the GUI thread has been told of (routingChanged): what every
    // page draws towards. Never null.
    std::shared_ptr<const RoutingSnapshot> routingShown() const { return shown_; }

    // A page is ready: the notices of the start that waited for one reach it now (notice), and
    // the engine starts routing if it has not.
    void pageReady();

    // The levels timer runs while anyone wants levels: a page, or another front end with no page
    // (the remote interface's event clients, headless). Each asker is counted once, and is
    // forgotten when it is destroyed. levelsUpdated is the document they all get.
    void wantLevels(QObject* who, bool want);

    // Reads the engine's meters and sends one levels document (the timer's work; tests call it
    // directly). Once the document has stayed the same past the held peaks' fall with no source
    // routed or received and every sender silent, nothing can move a meter until the routing
    // changes: the timer rests, and the next revision of the state starts it again.
    void publishLevels();
    static constexpr int kLevelsIntervalMs = 50;
    // Whether the meters' timer runs (tests).
    bool levelsTimerActive() const { return levelsTimer_.isActive(); }

    // RoutingEngine::Listener (threads: THREADS.md); the routing itself comes from the state.
    void saveResultInUI(const std::string& kind, const std::string& path, bool ok, const std::string& reason) override;
    void noticeInUI(const std::string& message) override;

signals:
    void remoteAccessChanged();
    // The state moved to routingShown() (posts from the housekeeping thread merged into one).
    void routingChanged();
    // At most 20 times a second while levels are wanted: one document with the levels of every
    // sender channel and of every received source's channels (dBFS, peak since the last
    // document), and each source's state:
    // {"senders":{name:[dB,...]},"sources":{name:{"dropped":n,"levels":[dB,...],"state":text}}}.
    // A source that is not received is left out; a lost one has no levels.
    void levelsUpdated(QString levelsJson);
    // The result of a save, once the file is on the disk or the save has failed:
    // {"kind":"save"|"saveAs"|"autosave","ok":bool,"path":text,"message":text}; an autosave's
    // success only after a failure, and a failure once until it succeeds again.
    void saveResult(QString resultJson);
    // Something the user must know: {"message":text}. Those of the start (a mapping file that
    // could not be read) wait for the first page.
    void notice(QString noticeJson);

private:
    // GUI thread: takes the state's latest snapshot and tells the pages.
    void takeRoutingState();
    // The meters' timer runs again if it rested.
    void wakeLevels();

    const QString productVersion_;
    const QString ndiLibVersion_;
    const bool ndiLibBuiltIn_;
    QString remoteAccess_;
    // Notices that came before any page was ready, and whether one has been.
    std::mutex noticesMutex_;
    QStringList pendingNotices_;
    bool pageSeen_ = false;
    // Woken by the state's listener on the housekeeping thread; made before the engine and gone
    // after it, so no listener call finds it missing.
    ThreadWake routingWake_ {[this] { takeRoutingState(); }};
    std::unique_ptr<RoutingEngine> controller_;
    int stateListener_ = 0;
    std::shared_ptr<const RoutingSnapshot> shown_;
    // The meters' timer, who wants it, and what it keeps from look to look.
    QTimer levelsTimer_;
    QHash<QObject*, QMetaObject::Connection> levelsWanted_;
    SignalReport signals_;
    SourceHealth health_;
    // The last levels document sent and when it last differed: one that stays the same is sent
    // only until the page's held peaks have had time to fall, then not again until it changes.
    QString lastLevels_;
    SourceHealth::Clock::time_point levelsChangedAt_ {};
    SourceHealth::Clock::time_point levelsAwakeUntil_ {};  // a wake keeps it running this long
    static constexpr auto kSteadyLevelsFor = std::chrono::milliseconds(2000);
};
