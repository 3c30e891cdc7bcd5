// One routing page's interface: its calls through the routing service, its documents from the
// routing state.
#include "RoutingPage.h"

#include "EngineBridge.h"
#include "controller/RoutingRules.h"
#include "controller/RoutingEngine.h"
#include "controller/RoutingService.h"
#include "controller/SceneBook.h"
#include "controller/RoutingState.h"

#include <QDebug>
#include <QJsonArray>
#include <QJsonDocument>

#include <algorithm>
#include <cmath>
#include <set>

namespace {

// How far the page's delay slider reaches either way; its number field goes to the rule's limit.
constexpr int kDelaySliderMs = 2000;
// A line of the page's log is cut here: a browser's page could otherwise fill the log.
constexpr int kConsoleLineLength = 1000;

// Compact output carries no line breaks or indentation, so a routing document crosses to the page
// as a single line of text. toJson yields UTF-8 bytes, which fromUtf8 turns back into the QString
// the signal carries.
QString toText(const QJsonObject& object)
{
    return QString::fromUtf8(QJsonDocument(object).toJson(QJsonDocument::Compact));
}

// Decodes the standard string as UTF-8. The calls into the service encode with toStdString, so a
// name goes out and comes back as the same text.
QString text(const std::string& value)
{
    return QString::fromStdString(value);
}

// Inputs keep their order in the channel, which matters because the first one also supplies
// "source", "channel" and the fallback label. The page gets the channel's own label and the one to
// draw: an unlabelled channel whose first input is a source channel labelled "Mic" has "label" ""
// and "shownLabel" "Mic".
QJsonObject channelDocument(const RoutingSnapshot& snapshot, const SenderChannel& channel)
{
    QJsonArray inputs;
    for (const Crosspoint& input : channel.inputs)
        inputs.append(QJsonObject {{"source", text(input.sourceName)},
                                   {"channel", input.sourceChannel},
                                   {"gainDb", RoutingPage::gainValue(input.gainDb)},
                                   {"inverted", input.inverted}});
    QJsonObject document {
        {"inputs", inputs},
        {"faderDb", RoutingPage::gainValue(channel.faderDb)},
        {"muted", channel.muted},
        {"label", text(channel.label)},
        {"shownLabel", text(RoutingPage::shownLabel(snapshot, channel))},
    };
    // The first input as the page has always read a route.
    if (!channel.inputs.empty()) {
        // With inputs A channel 0 and B channel 3 these keys name A and 0. A channel with no
        // inputs has neither key, so a reader must test for their absence rather than for an empty
        // name.
        document.insert("source", text(channel.inputs.front().sourceName));
        document.insert("channel", channel.inputs.front().sourceChannel);
    }
    return document;
}

// Describes the sender in full: a change to one of its channels sends all of its channels again,
// so the page can replace what it holds for that name without merging.
QJsonObject senderDocument(const RoutingSnapshot& snapshot, const RoutingSnapshot::Sender& sender)
{
    QJsonArray channels;
    for (const SenderChannel& channel : sender.channels)
        channels.append(channelDocument(snapshot, channel));
    // Both branches are wrapped in QJsonValue because the conditional operator needs one common
    // type. An unlocked sender still has the "lock" key, with null as its value.
    const QJsonValue lock = sender.lock ? QJsonValue(QJsonObject {{"kind", SenderLock::kindName(sender.lock->kind)},
                                                                  {"holder", text(sender.lock->holder)}})
                                        : QJsonValue(QJsonValue::Null);
    return QJsonObject {
        {"channels", channels},          {"video", text(sender.videoSource)}, {"delayMs", sender.delayMs},
        {"failure", text(sender.failure)}, {"monitor", sender.monitor},       {"lock", lock},
    };
}

// One label for each channel of the source, "" where it has none.
QJsonArray sourceLabels(const RoutingSnapshot::Source& source)
{
    QJsonArray labels;
    // The longer of the two counts wins: 2 channels with 3 labels give 3 entries, 4 channels with
    // 1 label give that label and three empty ones. The inner max turns a negative channel count
    // into 0 before the cast, which would otherwise make it a huge size_t and the loop practically
    // endless.
    const size_t count = std::max(size_t(std::max(source.channels, 0)), source.labels.size());
    for (size_t k = 0; k < count; ++k)
        labels.append(k < source.labels.size() ? text(source.labels[k]) : QString());
    return labels;
}

// With nothing listened to, the answer is JSON null rather than an empty object. The words
// "source" and "sender" are the ones listen() accepts, so the two must change together.
QJsonValue listenDocument(const RoutingSnapshot::Listen& listen)
{
    using Kind = RoutingSnapshot::Listen::Kind;
    if (listen.kind == Kind::None)
        return QJsonValue::Null;
    return QJsonObject {{"kind", listen.kind == Kind::SourceChannel ? "source" : "sender"},
                        {"name", text(listen.name)},
                        {"channel", listen.channel}};
}

// A gain or fader of the page: a number of dB, or "off"; anything else is refused.
bool gainOf(const QJsonValue& value, double& gainDb)
{
    // The match is exact: "Off" or a number written as text such as "-6" is refused. No range is
    // tested here, so a finite number beyond the limits the page was given still goes on to the
    // service.
    if (value.isString() && value.toString() == QLatin1String("off")) {
        gainDb = RoutingRules::kGainOff;
        return true;
    }
    if (!value.isDouble() || !std::isfinite(value.toDouble()))
        return false;
    gainDb = value.toDouble();
    return true;
}

// A label of the page as the service takes it; a lone surrogate would become U+FFFD on its way
// to UTF-8 and pass as another text.
bool labelOf(const QString& label, std::string& into)
{
    // An empty label is valid text and passes. On false, into is untouched, so callers must test
    // the result before using it.
    if (!label.isValidUtf16())
        return false;
    into = label.toStdString();
    return true;
}

const char* refusalName(RoutingResult::Refusal refusal)
{
    // These words are what the page reads under "refusal", so renaming one changes the page's
    // interface. The switch has no default, which lets a compiler warn when a new enumerator is
    // not handled; the return after it serves a value outside the enumeration.
    switch (refusal) {
    case RoutingResult::Refusal::None: return "";
    case RoutingResult::Refusal::Invalid: return "invalid";
    case RoutingResult::Refusal::NotFound: return "notFound";
    case RoutingResult::Refusal::Conflict: return "conflict";
    case RoutingResult::Refusal::Failed: return "failed";
    case RoutingResult::Refusal::Forbidden: return "forbidden";
    case RoutingResult::Refusal::Locked: return "locked";
    }
    return "";
}

}  // namespace

// The bridge is held by reference and is called again in the destructor, so it must outlive the
// page. The chooser may be empty: load() and saveAs() then refuse instead of asking for a file.
RoutingPage::RoutingPage(EngineBridge& bridge, FileChooser chooser, QObject* parent)
    : QObject(parent), bridge_(bridge), chooser_(std::move(chooser))
{
    // Changes that arrive before uiReady() are dropped by sendChanges(); the whole document sent
    // at that point covers them.
    connect(&bridge_, &EngineBridge::routingChanged, this, &RoutingPage::sendChanges);
    // This and the connections below pass signal to signal, without the ready_ test that guards
    // the routing documents.
    connect(&bridge_, &EngineBridge::levelsUpdated, this, &RoutingPage::levelsUpdated);
    connect(&bridge_, &EngineBridge::saveResult, this, &RoutingPage::saveResult);
    connect(&bridge_, &EngineBridge::notice, this, &RoutingPage::notice);
    connect(&bridge_, &EngineBridge::remoteAccessChanged, this, &RoutingPage::remoteAccessChanged);
}

// Withdraws the request for levels that uiReady() made under this page's address, which means
// nothing once the page is gone. It also runs for a page that never became ready.
RoutingPage::~RoutingPage()
{
    bridge_.wantLevels(this, false);
}

QString RoutingPage::productVersion() const
{
    return bridge_.productVersion();
}

QString RoutingPage::ndiLibVersion() const
{
    return bridge_.ndiLibVersion();
}

bool RoutingPage::ndiLibBuiltIn() const
{
    return bridge_.ndiLibBuiltIn();
}

QString RoutingPage::title() const
{
    return bridge_.getTitle();
}

QString RoutingPage::remoteAccess() const
{
    return bridge_.remoteAccess();
}

// Gives the page the same bounds the rules use, so its fields need no numbers of their own. The
// delay slider's reach is the exception: it is a matter of display, and the number field may go
// beyond it up to maxDelayMs.
QJsonObject RoutingPage::limits()
{
    return QJsonObject {
        {"maxSenders", RoutingRules::kMaxSenders},
        {"maxSenderChannels", RoutingRules::kMaxSenderChannels},
        {"maxChannelsInAll", RoutingRules::kMaxChannelsInAll},
        {"maxDelayMs", RoutingRules::kMaxDelayMs},
        {"maxSenderNameLength", RoutingRules::kMaxSenderNameLength},
        {"delaySliderMs", kDelaySliderMs},
        {"maxLabelLength", RoutingRules::kMaxLabelLength},
        {"gainMinDb", RoutingRules::kGainMinDb},
        {"gainMaxDb", RoutingRules::kGainMaxDb},
        {"maxInputsPerChannel", RoutingRules::kMaxInputsPerChannel},
    };
}

// Without a before, every sender and source goes out and "whole" is true; both removal lists are
// then empty, so the page must discard what it held instead of waiting to be told what went. With
// a before, only the differences go out. The revision and the listen state are in both kinds.
QJsonObject RoutingPage::document(const RoutingSnapshot* before, const RoutingSnapshot& after)
{
    QJsonObject senders;
    QJsonArray sendersRemoved;
    QJsonObject sources;
    QJsonObject labels;
    QJsonArray sourcesRemoved;
    if (!before) {
        for (const auto& [name, sender] : after.senders)
            senders.insert(text(name), senderDocument(after, sender));
        for (const auto& [name, source] : after.sources) {
            sources.insert(text(name), source.channels);
            labels.insert(text(name), sourceLabels(source));
        }
    } else {
        // The lookups with at() below rely on each name listed as changed being present in after;
        // a name that is not there would throw.
        const RoutingSnapshot::Changes changes = RoutingSnapshot::changes(*before, after);
        // A source's new label moves what the sender channels it feeds show.
        std::set<std::string> relabelled;
        for (const std::string& name : changes.sourcesChanged) {
            // A source that has just appeared counts as relabelled too. A sender channel can name
            // a source that is not there and show no label; when that source arrives with the
            // label "Mic", the channel shows "Mic" although the sender itself did not change.
            const auto was = before->sources.find(name);
            if (was == before->sources.end() || was->second.labels != after.sources.at(name).labels)
                relabelled.insert(name);
        }
        // Being a set, it lists a sender once even when it changed itself and also shows a new
        // source label.
        std::set<std::string> moved(changes.sendersChanged.begin(), changes.sendersChanged.end());
        if (!relabelled.empty()) {
            // The conditions follow shownLabel(): only a channel without a label of its own
            // borrows one, and only from its first input. If that rule changes, this search has to
            // change with it, or the page would keep drawing old labels.
            for (const auto& [name, sender] : after.senders)
                for (const SenderChannel& channel : sender.channels)
                    if (!channel.inputs.empty() && channel.label.empty() &&
                        relabelled.count(channel.inputs.front().sourceName))
                        moved.insert(name);
        }
        for (const std::string& name : moved)
            senders.insert(text(name), senderDocument(after, after.senders.at(name)));
        for (const std::string& name : changes.sendersRemoved)
            sendersRemoved.append(text(name));
        // The channel count and the labels go out together even when just one of them differs, so
        // the page can replace both.
        for (const std::string& name : changes.sourcesChanged) {
            sources.insert(text(name), after.sources.at(name).channels);
            labels.insert(text(name), sourceLabels(after.sources.at(name)));
        }
        for (const std::string& name : changes.sourcesRemoved)
            sourcesRemoved.append(text(name));
    }
    // The revision is cast because QJsonValue has no constructor for an unsigned 64-bit number,
    // and the call would be ambiguous without it.
    return QJsonObject {
        {"revision", qint64(after.revision)}, {"whole", before == nullptr}, {"senders", senders},
        {"sendersRemoved", sendersRemoved},   {"sources", sources},         {"sourcesRemoved", sourcesRemoved},
        {"sourceLabels", labels},             {"listen", listenDocument(after.listen)},
    };
}

// Falls back in steps: the channel's own label, then the label of the source channel that its
// first input names, then empty. If the first input is channel 1 of a source labelled "L" and "R",
// the result is "R"; for channel 2 of that source it is empty.
std::string RoutingPage::shownLabel(const RoutingSnapshot& snapshot, const SenderChannel& channel)
{
    // One return serves both cases: a channel with its own label shows it, and a channel without
    // inputs has nothing to borrow from, so its own label is the answer even when empty.
    if (!channel.label.empty() || channel.inputs.empty())
        return channel.label;
    const Crosspoint& first = channel.inputs.front();
    const auto source = snapshot.sources.find(first.sourceName);
    // The order of the tests matters: the iterator is checked before it is dereferenced, and a
    // negative channel is ruled out before the cast to size_t.
    if (source == snapshot.sources.end() || first.sourceChannel < 0 ||
        size_t(first.sourceChannel) >= source->second.labels.size())
        return {};
    return source->second.labels[size_t(first.sourceChannel)];
}

// JSON has no way to write infinity or NaN, so a gain that is not finite becomes the word "off",
// which gainOf() accepts on the way back.
QJsonValue RoutingPage::gainValue(double gainDb)
{
    if (!std::isfinite(gainDb))
        return QStringLiteral("off");
    return gainDb;
}

// The page tells the two shapes apart by "ok": an applied result carries its revision, a refused
// one a reason to show and a refusal word to act on.
QJsonObject RoutingPage::resultDocument(const RoutingResult& result)
{
    if (result.applied())
        return QJsonObject {{"ok", true}, {"revision", qint64(result.revision)}};
    return QJsonObject {{"ok", false}, {"reason", text(result.reason)}, {"refusal", refusalName(result.refusal)}};
}

// An accepted change may still be refused when the engine takes it. If the state has already
// reached the result's revision, the outcome is known and returned at once; otherwise the page
// gets ok now and the revision is remembered for sendChanges(). For revision 12, a state at 12 is
// asked straight away, while a state at 11 puts 12 into awaited_.
QJsonObject RoutingPage::answer(const RoutingResult& result)
{
    // A refusal is final, and revision 0 names nothing that could be waited for, so neither enters
    // awaited_.
    if (!result.applied() || result.revision == 0)
        return resultDocument(result);
    // In force already (no clock, or a quick one): whether the engine took it is known now.
    if (bridge_.state().revision() >= result.revision) {
        const std::string reason = bridge_.state().refusalOf(result.revision);
        // Although the service accepted the change, the page is told it failed, with the engine's
        // reason under the conflict refusal.
        if (!reason.empty())
            return resultDocument(RoutingResult::refused(RoutingResult::Refusal::Conflict, reason));
        return resultDocument(result);
    }
    // Keeps the list bounded for a page that asks much and never becomes ready, since
    // sendChanges() then never empties it. The entry at the front gives way, and its outcome is no
    // longer reported in a routing document.
    if (awaited_.size() == kAwaitedRoom)
        awaited_.erase(awaited_.begin());
    awaited_.push_back(result.revision);
    return resultDocument(result);
}

// Compares the snapshot last sent with the one shown now and sends the difference, together with
// the fate of the revisions that answer() left open.
void RoutingPage::sendChanges()
{
    if (!ready_)
        return;
    const std::shared_ptr<const RoutingSnapshot> now = bridge_.routingShown();
    // Compares pointers, not contents: the same snapshot object means there is nothing new. After
    // uiReady() sent_ is null, so the test lets the whole document through.
    if (now == sent_)
        return;
    QJsonObject update = document(sent_.get(), *now);
    // The engine may still refuse what the service accepted (a sender that lost the channel
    // meanwhile): the page that asked hears why once the revision is in force.
    QJsonArray refused;
    // Moves the revisions still ahead to the front and those already reached to the back. With 7,
    // 9 and 8 awaited and the snapshot at 8, 9 stays in front while 7 and 8 are looked up and then
    // erased.
    const auto inForce = std::partition(awaited_.begin(), awaited_.end(),
                                        [&](uint64_t revision) { return revision > now->revision; });
    for (auto it = inForce; it != awaited_.end(); ++it) {
        const std::string reason = bridge_.state().refusalOf(*it);
        if (!reason.empty())
            refused.append(QJsonObject {{"revision", qint64(*it)}, {"reason", text(reason)}});
    }
    // Reached revisions go whether they were refused or taken, so each is reported at most once.
    awaited_.erase(inForce, awaited_.end());
    if (!refused.isEmpty())
        update.insert("refused", refused);
    // Set before the signal, so that a receiver which leads back into this method finds this
    // snapshot already recorded and does not send it twice. Holding the pointer also keeps the
    // snapshot alive as the base of the next difference.
    sent_ = now;
    emit routingUpdated(toText(update));
}

// connect() takes the source first, whereas disconnect() and setCrosspoint() take the sender
// first. Both ends are a string and an int, so arguments in the wrong order would still compile.
QJsonObject RoutingPage::link(const QString& sourceName, int sourceChannel, const QString& senderName,
                              int senderChannel)
{
    return answer(
        bridge_.routing().connect(sourceName.toStdString(), sourceChannel, senderName.toStdString(), senderChannel));
}

QJsonObject RoutingPage::unlink(const QString& sourceName, int sourceChannel, const QString& senderName,
                                int senderChannel)
{
    // A negative source channel would mean "whatever feeds it": the page names the one it shows.
    if (sourceChannel < 0)
        return resultDocument(RoutingResult::refused(RoutingResult::Refusal::Invalid, "No such source channel"));
    return answer(bridge_.routing().disconnect(senderName.toStdString(), senderChannel, sourceName.toStdString(),
                                               sourceChannel));
}

// Reads both lists completely before the service is called, so one malformed entry refuses the
// whole change and nothing of it is applied.
QJsonObject RoutingPage::change(const QJsonArray& removes, const QJsonArray& adds)
{
    // The limit holds for removals and additions together, and is tested before any entry is read.
    if (removes.size() + adds.size() > kMaxBatch)
        return resultDocument(RoutingResult::refused(RoutingResult::Refusal::Invalid,
                                                     "a change holds at most " + std::to_string(kMaxBatch) +
                                                         " connections"));
    // Anything but a whole crosspoint is refused as it stands: a missing source would mean
    // "whatever feeds it", and the page names what it shows.
    auto read = [](const QJsonArray& entries, std::vector<RoutingService::Crosspoint>& into) {
        for (const QJsonValue& value : entries) {
            // An entry that is not an object becomes an empty one, whose values are all undefined,
            // and so fails the tests below.
            const QJsonObject entry = value.toObject();
            const QJsonValue source = entry.value("sourceName");
            const QJsonValue sender = entry.value("senderName");
            const QJsonValue sourceChannel = entry.value("sourceChannel");
            const QJsonValue senderChannel = entry.value("senderChannel");
            const QJsonValue add = entry.value("add");
            // toInt(-1) falls back to -1 for a fraction or a number beyond int, so 2.5 compares
            // with -1 and fails while 3 passes. A real -1 passes here and is caught by the
            // separate test for negative channels.
            const auto whole = [](const QJsonValue& v) { return v.isDouble() && v.toDouble() == double(v.toInt(-1)); };
            if (!source.isString() || source.toString().isEmpty() || !source.toString().isValidUtf16() ||
                !sender.isString() || !sender.toString().isValidUtf16() || !whole(sourceChannel) ||
                !whole(senderChannel) || sourceChannel.toInt() < 0 || senderChannel.toInt() < 0 ||
                !(add.isUndefined() || add.isBool()))
                return false;
            RoutingService::Crosspoint c;
            c.sourceName = source.toString().toStdString();
            c.sourceChannel = sourceChannel.toInt();
            c.senderName = sender.toString().toStdString();
            c.senderChannel = senderChannel.toInt();
            // A missing "add" means false. One that is present must be a real boolean, so the text
            // "true" was already refused above.
            c.add = add.toBool(false);
            into.push_back(std::move(c));
        }
        return true;
    };
    std::vector<RoutingService::Crosspoint> toRemove;
    std::vector<RoutingService::Crosspoint> toAdd;
    if (!read(removes, toRemove) || !read(adds, toAdd))
        return resultDocument(RoutingResult::refused(
            RoutingResult::Refusal::Invalid, "each connection of a change names a source, a sender and their channels"));
    if (toRemove.empty() && toAdd.empty())
        return resultDocument(RoutingResult::refused(RoutingResult::Refusal::Invalid, "the change is empty"));
    return answer(bridge_.routing().change(toRemove, toAdd));
}

// The page names the source first, the service the sender first. An empty source name is not
// caught here, unlike in unlinkVideo(), but goes on as it came.
QJsonObject RoutingPage::linkVideo(const QString& sourceName, const QString& senderName)
{
    return answer(bridge_.routing().setVideo(senderName.toStdString(), sourceName.toStdString()));
}

QJsonObject RoutingPage::unlinkVideo(const QString& sourceName, const QString& senderName)
{
    // An empty source would mean "whatever it carries": the page names the one it shows.
    if (sourceName.isEmpty())
        return resultDocument(RoutingResult::refused(RoutingResult::Refusal::Invalid, "No source named"));
    return answer(bridge_.routing().clearVideo(senderName.toStdString(), sourceName.toStdString()));
}

QJsonObject RoutingPage::unlinkAll()
{
    return answer(bridge_.routing().disconnectAll());
}

QJsonObject RoutingPage::setDelay(const QString& senderName, int delayMs)
{
    return answer(bridge_.routing().setDelay(senderName.toStdString(), delayMs));
}

QJsonObject RoutingPage::addSender(const QString& name, int channels)
{
    // A lone surrogate would become U+FFFD on its way to UTF-8 and pass as another name.
    if (!name.isValidUtf16())
        return answer(RoutingResult::refused(RoutingResult::Refusal::Invalid, "a sender's name must be UTF-8 text"));
    return answer(bridge_.routing().addSender(name.toStdString(), channels));
}

QJsonObject RoutingPage::removeSender(const QString& name)
{
    return answer(bridge_.routing().removeSender(name.toStdString()));
}

// An empty kind leaves the optional unset, which is how the service is asked for no lock. The
// words are matched exactly, and an unknown one is refused so that a misspelt lock cannot pass as
// a request to unlock.
QJsonObject RoutingPage::setLock(const QString& senderName, const QString& kind)
{
    std::optional<SenderLock::Kind> lock;
    if (kind == QLatin1String("locked"))
        lock = SenderLock::Kind::Locked;
    else if (kind == QLatin1String("protected"))
        lock = SenderLock::Kind::Protected;
    else if (!kind.isEmpty())
        return resultDocument(
            RoutingResult::refused(RoutingResult::Refusal::Invalid, "a lock is \"locked\", \"protected\" or \"\""));
    return answer(bridge_.routing().setSenderLock(senderName.toStdString(), lock));
}

namespace {

// Entries that are not text are skipped without a word, so a list holding just a number comes out
// the same as an empty list. This differs from change(), where a bad entry refuses the request.
std::vector<std::string> namesOf(const QJsonArray& list)
{
    std::vector<std::string> names;
    for (const QJsonValue& value : list)
        if (value.isString())
            names.push_back(value.toString().toStdString());
    return names;
}

// Adds to a copy of the result document, so the page finds "ok" beside the two lists. Both lists
// are present even when empty or when the result is a refusal.
QJsonObject outcomeDocument(const QJsonObject& result, const SceneBook::Outcome& outcome)
{
    QJsonObject document = result;
    QJsonArray changes;
    for (const RoutingService::Change& change : outcome.changes)
        changes.append(QJsonObject {{"sender", text(change.sender)}, {"channel", change.channel}});
    QJsonArray notes;
    for (const std::string& note : outcome.notes)
        notes.append(text(note));
    document.insert("changes", changes);
    document.insert("notes", notes);
    return document;
}

}  // namespace

QJsonObject RoutingPage::scenes()
{
    SceneBook& book = bridge_.controller().scenes();
    QJsonArray list;
    for (const SceneBook::Entry& entry : book.list()) {
        QJsonArray senders;
        for (const std::string& sender : entry.senders)
            senders.append(text(sender));
        list.append(QJsonObject {{"name", text(entry.name)}, {"senders", senders}});
    }
    QJsonArray safe;
    for (const std::string& sender : book.recallSafe())
        safe.append(text(sender));
    return QJsonObject {{"scenes", list}, {"recallSafe", safe}};
}

// Uses resultDocument() rather than answer(), so no revision is put among those awaited from the
// engine.
QJsonObject RoutingPage::saveScene(const QString& name, const QJsonArray& senders, bool replace)
{
    return resultDocument(bridge_.controller().scenes().save(name.toStdString(), namesOf(senders), replace));
}

QJsonObject RoutingPage::renameScene(const QString& from, const QString& to)
{
    return resultDocument(bridge_.controller().scenes().rename(from.toStdString(), to.toStdString()));
}

QJsonObject RoutingPage::removeScene(const QString& name)
{
    return resultDocument(bridge_.controller().scenes().remove(name.toStdString()));
}

QJsonObject RoutingPage::recallScene(const QString& name, const QJsonArray& senders, bool preview, int crossfadeMs)
{
    const SceneBook::Outcome outcome =
        bridge_.controller().scenes().recall(name.toStdString(), namesOf(senders), preview, crossfadeMs);
    // A preview is reported as it stands, with nothing awaited. A real recall goes through
    // answer(), so a later refusal by the engine reaches the page like that of any other routing
    // change.
    return outcomeDocument(preview ? resultDocument(outcome.result) : answer(outcome.result), outcome);
}

QJsonObject RoutingPage::undoRecall()
{
    const SceneBook::Outcome outcome = bridge_.controller().scenes().undo();
    return outcomeDocument(answer(outcome.result), outcome);
}

QJsonObject RoutingPage::setRecallSafe(const QString& senderName, bool safe)
{
    return resultDocument(bridge_.controller().scenes().setRecallSafe(senderName.toStdString(), safe));
}

QJsonObject RoutingPage::addInput(const QString& sourceName, int sourceChannel, const QString& senderName,
                                  int senderChannel)
{
    return answer(bridge_.routing().addInput(sourceName.toStdString(), sourceChannel, senderName.toStdString(),
                                             senderChannel));
}

// setCrosspoint() takes gain and polarity as two optional values; this call fills in just the gain
// and setPolarity() just the other, so neither has to know the current value of both.
QJsonObject RoutingPage::setGain(const QString& senderName, int senderChannel, const QString& sourceName,
                                 int sourceChannel, const QJsonValue& gainDb)
{
    double gain = 0.0;
    if (!gainOf(gainDb, gain))
        return resultDocument(RoutingResult::refused(RoutingResult::Refusal::Invalid, "a gain is a number of dB or off"));
    return answer(bridge_.routing().setCrosspoint(senderName.toStdString(), senderChannel, sourceName.toStdString(),
                                                  sourceChannel, gain, std::nullopt));
}

QJsonObject RoutingPage::setPolarity(const QString& senderName, int senderChannel, const QString& sourceName,
                                     int sourceChannel, bool inverted)
{
    return answer(bridge_.routing().setCrosspoint(senderName.toStdString(), senderChannel, sourceName.toStdString(),
                                                  sourceChannel, std::nullopt, inverted));
}

// Reads the fader with the same helper as a gain, so "off" works here too. The mute is passed as
// not given; setMute() does the reverse.
QJsonObject RoutingPage::setFader(const QString& senderName, int senderChannel, const QJsonValue& faderDb)
{
    double fader = 0.0;
    if (!gainOf(faderDb, fader))
        return resultDocument(RoutingResult::refused(RoutingResult::Refusal::Invalid, "a fader is a number of dB or off"));
    return answer(bridge_.routing().setChannelLevel(senderName.toStdString(), senderChannel, fader, std::nullopt));
}

QJsonObject RoutingPage::setMute(const QString& senderName, int senderChannel, bool muted)
{
    return answer(bridge_.routing().setChannelLevel(senderName.toStdString(), senderChannel, std::nullopt, muted));
}

QJsonObject RoutingPage::setSenderChannelLabel(const QString& senderName, int senderChannel, const QString& label)
{
    // This local hides the helper function text() for the rest of the method.
    std::string text;
    if (!labelOf(label, text))
        return resultDocument(RoutingResult::refused(RoutingResult::Refusal::Invalid, "a label must be UTF-8 text"));
    return answer(bridge_.routing().setSenderChannelLabel(senderName.toStdString(), senderChannel, text));
}

QJsonObject RoutingPage::setSourceChannelLabel(const QString& sourceName, int sourceChannel, const QString& label)
{
    std::string text;
    if (!labelOf(label, text))
        return resultDocument(RoutingResult::refused(RoutingResult::Refusal::Invalid, "a label must be UTF-8 text"));
    return answer(bridge_.routing().setSourceChannelLabel(sourceName.toStdString(), sourceChannel, text));
}

// Only the kind is judged here; the name and the channel go to the service as they came.
QJsonObject RoutingPage::listen(const QString& kind, const QString& name, int channel)
{
    RoutingSnapshot::Listen listen;
    if (kind == QLatin1String("source"))
        listen.kind = RoutingSnapshot::Listen::Kind::SourceChannel;
    else if (kind == QLatin1String("sender"))
        listen.kind = RoutingSnapshot::Listen::Kind::SenderChannel;
    else
        return resultDocument(
            RoutingResult::refused(RoutingResult::Refusal::Invalid, "one listens to a source or a sender channel"));
    listen.name = name.toStdString();
    listen.channel = channel;
    return answer(bridge_.routing().setListen(listen));
}

QJsonObject RoutingPage::stopListening()
{
    return answer(bridge_.routing().clearListen());
}

QJsonObject RoutingPage::load()
{
    // Calling an empty std::function would throw, so a page without a chooser is answered before
    // the call.
    if (!chooser_)
        return resultDocument(
            RoutingResult::refused(RoutingResult::Refusal::Invalid, "This page chooses among the data folder's files"));
    const QString path = chooser_(FileChoice::Open);
    // An empty path means the dialog was cancelled: the service is not called, and there is no
    // reason to show.
    if (path.isEmpty()) {
        qWarning() << "File path is empty";
        return resultDocument(RoutingResult::refused(RoutingResult::Refusal::None, {}));
    }
    // A file that cannot be read or is refused changes nothing; the reason comes back.
    return answer(bridge_.routing().loadFile(path.toStdString()));
}

QJsonObject RoutingPage::save()
{
    // Files are an administrator's: a browser page's caller may be less (RoutingService::ActingAs).
    if (auto refusal = RoutingService::refusalFor(Caller::Role::Admin))
        return resultDocument(*refusal);
    MappingSession& session = bridge_.controller().session();
    // The path is the session's current one, which saveAs() sets to the file chosen there.
    const std::string path = session.configFilePath();
    // The page hears the result (saveResult); the log says where only once it is there.
    const bool ok = session.saveChannelMappings(path, MappingSession::SaveKind::Save).ok;
    if (ok)
        qInfo().noquote() << "Saved to" << text(path);
    // Holds just "ok", without the "reason" and "refusal" keys of resultDocument(); a page that
    // wants to show why a save failed takes it from the saveResult signal.
    return QJsonObject {{"ok", ok}};
}

QJsonObject RoutingPage::saveAs()
{
    // Tested before the chooser runs, so a caller without the role never opens the dialog.
    if (auto refusal = RoutingService::refusalFor(Caller::Role::Admin))
        return resultDocument(*refusal);
    if (!chooser_)
        return resultDocument(
            RoutingResult::refused(RoutingResult::Refusal::Invalid, "This page saves into the data folder by name"));
    const QString path = chooser_(FileChoice::Save);
    if (path.isEmpty())
        return resultDocument(RoutingResult::refused(RoutingResult::Refusal::None, {}));
    MappingSession& session = bridge_.controller().session();
    const bool ok = session.saveChannelMappings(path.toStdString(), MappingSession::SaveKind::SaveAs).ok;
    if (ok)
        qInfo().noquote() << "Saved to" << path;
    session.setConfigFilePath(path.toStdString());
    return QJsonObject {{"ok", ok}};
}

void RoutingPage::uiReady()
{
    // A page loaded again draws everything anew.
    ready_ = true;
    // Without a snapshot to compare with, the next document is a whole one. ready_ has to be set
    // before sendChanges(), which otherwise returns at once, and the bridge is told of the page
    // only after that document has gone out.
    sent_.reset();
    sendChanges();
    bridge_.pageReady();
    bridge_.wantLevels(this, true);
}

void RoutingPage::console(const QString& message)
{
    // A browser's page is a remote client: a line break or a terminal escape of its text would
    // write log lines of its own, so each control or direction mark is written as \uXXXX.
    QString line;
    // The cut is made before the escaping, so a line of nothing but control characters can still
    // grow to six times the limit, 6000 characters.
    for (const QChar c : message.left(kConsoleLineLength)) {
        const char16_t code = c.unicode();
        if (code < 0x20 || (code >= 0x7f && code <= 0x9f) || c.category() == QChar::Other_Format)
            line += QStringLiteral("\\u%1").arg(int(code), 4, 16, QLatin1Char('0'));
        else
            line += c;
    }
    // noquote() keeps QDebug from putting the text in quotes and escaping it a second time, which
    // would double each backslash written above.
    qDebug().noquote() << "page:" << line;
}
