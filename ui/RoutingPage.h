// One routing page's interface to the application: the calls the page makes, each answered with
// its result, and the documents it draws, all read from the one routing state and sent through
// the one routing service. The window's page and every browser page get one each.
#pragma once

#include "controller/RoutingResult.h"
#include "controller/RoutingSnapshot.h"

#include <QJsonArray>
#include <QJsonArray>
#include <QJsonObject>
#include <QJsonValue>
#include <QObject>
#include <QString>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

class EngineBridge;

// GUI thread, all of it (the web channel calls the slots there). Published on the page's web
// channel as kChannelName; it has nothing but what the page does, so a channel may publish it to
// a browser as it is.
//
// Every operation returns {"ok":true,"revision":n}: accepted, in force once a routing document
// of revision >= n has come; or {"ok":false,"reason":text,"refusal":kind}: nothing changed, and
// why (kind: "invalid", "notFound", "conflict", "failed", "forbidden", "locked"; "" for a file dialog cancelled, whose
// reason is empty). Channels count from 0.
class RoutingPage : public QObject {
    Q_OBJECT
    Q_PROPERTY(QString productVersion READ productVersion CONSTANT)
    Q_PROPERTY(QString ndiLibVersion READ ndiLibVersion CONSTANT)
    // True when the NDI library in use is the project's own runtime, false for the vendor's.
    Q_PROPERTY(bool ndiLibBuiltIn READ ndiLibBuiltIn CONSTANT)
    Q_PROPERTY(QString title READ title CONSTANT)
    // Where the remote interface listens (never a token: those are kept as hashes only); empty
    // while it is off.
    Q_PROPERTY(QString remoteAccess READ remoteAccess NOTIFY remoteAccessChanged)
    // The routing's limits (RoutingRules): {"maxSenders","maxSenderChannels","maxChannelsInAll",
    // "maxDelayMs","maxSenderNameLength","delaySliderMs","maxLabelLength","gainMinDb","gainMaxDb",
    // "maxInputsPerChannel"}.
    Q_PROPERTY(QJsonObject limits READ limits CONSTANT)
    // Whether load and saveAs open the application's own file dialog (the window); a browser
    // chooses among the data folder's files instead.
    Q_PROPERTY(bool asksForFiles READ asksForFiles CONSTANT)

public:
    static constexpr const char* kChannelName = "routingPage";
    static constexpr int kMaxBatch = 1024;

    // The window's file dialog for load and saveAs, an empty path when cancelled; without one
    // those two are refused.
    enum class FileChoice { Open, Save };
    using FileChooser = std::function<QString(FileChoice)>;

    explicit RoutingPage(EngineBridge& bridge, FileChooser chooser = {}, QObject* parent = nullptr);
    ~RoutingPage() override;

    QString productVersion() const;
    QString ndiLibVersion() const;
    bool ndiLibBuiltIn() const;
    QString title() const;
    QString remoteAccess() const;
    static QJsonObject limits();
    bool asksForFiles() const { return bool(chooser_); }

    // The routing document from `before` (null: nothing shown yet) to `after`:
    // {"revision":n,"whole":bool,
    //  "senders":{name:{"channels":[channel,...],"video":name|"","delayMs":n,"failure":text|"",
    //                   "monitor":bool,"lock":{"kind":"locked"|"protected","holder":user}|null}},
    //  "sendersRemoved":[name,...],"sources":{name:channels},"sourceLabels":{name:[label,...]},
    //  "sourcesRemoved":[name,...],"listen":null|{"kind":"source"|"sender","name","channel"}}
    // with only the senders and sources that moved, all of them when whole; "sourceLabels" has
    // one entry for each source of "sources", a label for each of its channels ("" for none).
    // A sender channel: {"source":name,"channel":n (its first input, absent when it has none),
    // "inputs":[{"source","channel","gainDb":dB|"off","inverted":bool}],"faderDb":dB|"off",
    // "muted":bool,"label":own label,"shownLabel":own label, else the first input's}. A source's
    // channels are -1 while not known, 0 for video only. Pure, for tests.
    static QJsonObject document(const RoutingSnapshot* before, const RoutingSnapshot& after);
    // What a sender channel is called where it is shown: its own label, else that of the source
    // channel of its first input ("" when neither has one).
    static std::string shownLabel(const RoutingSnapshot& snapshot, const SenderChannel& channel);
    // A gain or fader as the documents write it: dB, or "off".
    static QJsonValue gainValue(double gainDb);
    static QJsonObject resultDocument(const RoutingResult& result);

public slots:
    QJsonObject link(const QString& sourceName, int sourceChannel, const QString& senderName, int senderChannel);
    // Refused unless that source channel is what feeds the sender channel now.
    QJsonObject unlink(const QString& sourceName, int sourceChannel, const QString& senderName, int senderChannel);
    // Several at once, all or nothing, in one batch: each entry {"sourceName","sourceChannel",
    // "senderName","senderChannel"}, an addition with "add":true summed onto what feeds the
    // channel (else it replaces it, as link); a removal takes off that input alone and is refused
    // unless it feeds that sender channel now. At most kMaxBatch entries in all.
    QJsonObject change(const QJsonArray& removes, const QJsonArray& adds);
    QJsonObject linkVideo(const QString& sourceName, const QString& senderName);
    // Refused unless the sender carries that source's video now.
    QJsonObject unlinkVideo(const QString& sourceName, const QString& senderName);
    // Every audio route and video source of every sender.
    QJsonObject unlinkAll();
    // Milliseconds. The pictures follow at once; the new audio ring is built off the clock thread.
    QJsonObject setDelay(const QString& senderName, int delayMs);
    QJsonObject addSender(const QString& name, int channels);
    QJsonObject removeSender(const QString& name);
    // kind "locked": no change from anyone until unlocked; "protected": only this page's user
    // (the window's: the local administrator) may change it; "": taken off (its holder, or an
    // administrator). A change a lock refuses answers refusal "locked" with who holds it.
    QJsonObject setLock(const QString& senderName, const QString& kind);
    // Scenes (SceneBook): {"scenes":[{"name","senders":[...]}],"recallSafe":[...]}; kept (the
    // senders named, all when none; `replace` writes over one of that name), renamed, removed;
    // recalled for the senders named (all when none), or only previewed, answered with the
    // result and {"changes":[{"sender","channel": n from 0 | -1 for video}],"notes":[text]}; the
    // last recall undone; a sender marked recall safe or not.
    QJsonObject scenes();
    QJsonObject saveScene(const QString& name, const QJsonArray& senders, bool replace);
    QJsonObject renameScene(const QString& from, const QString& to);
    QJsonObject removeScene(const QString& name);
    QJsonObject recallScene(const QString& name, const QJsonArray& senders, bool preview, int crossfadeMs);
    QJsonObject undoRecall();
    QJsonObject setRecallSafe(const QString& senderName, bool safe);

    // The router-mixer. addInput sums the source channel onto what feeds the sender channel
    // (link replaces it); refused when it feeds it already or the channel sums the most inputs.
    QJsonObject addInput(const QString& sourceName, int sourceChannel, const QString& senderName, int senderChannel);
    // One input's gain (dB, 0.1 dB steps, or "off") or polarity; refused unless that source
    // channel feeds that sender channel.
    QJsonObject setGain(const QString& senderName, int senderChannel, const QString& sourceName, int sourceChannel,
                        const QJsonValue& gainDb);
    QJsonObject setPolarity(const QString& senderName, int senderChannel, const QString& sourceName,
                            int sourceChannel, bool inverted);
    // A sender channel's fader (after the sum; as a gain) and mute.
    QJsonObject setFader(const QString& senderName, int senderChannel, const QJsonValue& faderDb);
    QJsonObject setMute(const QString& senderName, int senderChannel, bool muted);
    // Labels: "" clears one; a source's are kept by its name, also while it is away.
    QJsonObject setSenderChannelLabel(const QString& senderName, int senderChannel, const QString& label);
    QJsonObject setSourceChannelLabel(const QString& sourceName, int sourceChannel, const QString& label);
    // "Monitor" plays this source channel (kind "source") or sender channel ("sender") instead of
    // its own mix, no route changed; refused ("no sound card") when there is none to play it.
    QJsonObject listen(const QString& kind, const QString& name, int channel);
    QJsonObject stopListening();
    // The window's dialogs (a modal dialog; refused without one). load answers once the file is
    // accepted: its routing follows in the documents.
    QJsonObject load();
    QJsonObject saveAs();
    // The current mapping file; saveResult tells how it went.
    QJsonObject save();
    // The page is ready: the whole routing document comes (routingUpdated), then changes only;
    // levels start.
    void uiReady();
    void console(const QString& message);

signals:
    void remoteAccessChanged();
    // A routing document (see document) with, when the engine refused a request of this page
    // after its result, "refused":[{"revision":n,"reason":text}].
    void routingUpdated(QString routingJson);
    // The bridge's levels, saveResult and notice documents (EngineBridge).
    void levelsUpdated(QString levelsJson);
    void saveResult(QString resultJson);
    void notice(QString noticeJson);

private:
    // Sends what moved since the revision this page last drew.
    void sendChanges();
    // Remembers an applied result, so that a refusal of the engine's at its revision is told.
    QJsonObject answer(const RoutingResult& result);

    EngineBridge& bridge_;
    FileChooser chooser_;
    bool ready_ = false;
    // What this page was last sent (an immutable snapshot of the state, not a copy of its own).
    std::shared_ptr<const RoutingSnapshot> sent_;
    // Revisions of this page's applied results not yet in force, oldest first.
    std::vector<uint64_t> awaited_;
    static constexpr size_t kAwaitedRoom = 256;
};
