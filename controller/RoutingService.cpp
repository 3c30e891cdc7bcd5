// The one way into the routing: every request checked against the rules and the routing as it
// will stand, queued, and answered.
#include "controller/RoutingService.h"

#include "controller/BlockEngine.h"
#include "controller/CommandQueue.h"
#include "controller/EngineCommands.h"
#include "controller/MappingSession.h"
#include "controller/RoutingRules.h"
#include "records/NDISenderData.h"
#include "records/SenderData.h"

#include <QDebug>
#include <QString>

#include <algorithm>
#include <cmath>
#include <functional>
#include <map>
#include <set>
#include <mutex>
#include <utility>

namespace {

using Refusal = RoutingResult::Refusal;

std::string quoted(const std::string& text)
{
    return '"' + text + '"';
}

// The senders as they will stand once every queued command is applied: the tables, with the
// queue played over them in order. Built under the model lock, one sender at a time as a
// request looks at it, so that a request copies only the senders it touches.
class PendingRouting {
public:
    // Holds the parts of a sender that the rule checks read: its channels in order, its video
    // source (empty when it carries none), and whether a table record stands behind it or so far
    // just a queued command.
    struct Sender {
        std::vector<SenderChannel> channels;
        std::string videoSource;
        bool inTables = false;
    };

    // Keeps references to the live tables and queue and copies nothing yet. The model lock must
    // stay held for as long as this object is used, since entries are still filled in on later
    // lookups.
    PendingRouting(const BlockEngine& blocks, const CommandQueue& queue) : _blocks(blocks), _queue(queue) {}

    // Applies a command of the request's batch over what was looked at so far.
    void play(const QueuedCommand& message)
    {
        // A command that names no sender, such as a listen change, has no bearing on the senders
        // and is passed over.
        const std::string* name = senderOf(message);
        if (!name)
            return;
        // entryOf() first brings the sender to the state the tables and queue give it, so the
        // batch command lands on top of these. A batch command must not be in the queue yet at
        // this point, or a first look would apply it twice.
        Entry& entry = entryOf(*name);
        apply(entry, message);
    }

    // Null means the sender will not exist, either because it was never there or because a queued
    // command removes it. The pointer stays good while other senders are looked at, since map
    // nodes do not move, but play() changes what it points to.
    const Sender* find(const std::string& name) const
    {
        const Entry& entry = entryOf(name);
        return entry.exists ? &entry.sender : nullptr;
    }
    // Every sender as it will stand, each looked at.
    std::vector<std::string> names() const
    {
        // Gathers candidates from the tables, the queue and the entries already looked at, then
        // lets find() drop those that end up removed. The names are collected before find() runs
        // because find() adds to _entries, and the set makes them unique and sorted.
        std::set<std::string> all;
        for (const auto& [name, record] : _blocks.ndiSendersData())
            all.insert(name);
        for (const QueuedCommand& message : _queue)
            if (const SenderData* data = message.senderData())
                all.insert(data->name);
        for (const auto& [name, entry] : _entries)
            all.insert(name);
        std::vector<std::string> present;
        for (const std::string& name : all)
            if (find(name))
                present.push_back(name);
        return present;
    }
    // Totals the channels of every other sender as they will stand, so a limit on the whole can be
    // tested for one sender without counting it twice. It looks at every sender, which copies them
    // all into _entries.
    long long channelsBesides(const std::string& name) const
    {
        long long total = 0;
        for (const std::string& other : names())
            if (other != name)
                total += (long long)find(other)->channels.size();
        return total;
    }

private:
    // An entry is kept for an unknown name too, with exists left false, so a second lookup of the
    // same missing sender does not walk the queue again.
    struct Entry {
        bool exists = false;
        Sender sender;
    };

    // Gives the name a command acts on, or null. The pointer leads into the message itself and is
    // good only as long as the message is.
    static const std::string* senderOf(const QueuedCommand& message)
    {
        if (const auto* removed = message.as<command::SenderRemoved>())
            return &removed->sender;
        if (const auto* channel = message.as<command::SenderChannelChanged>())
            return &channel->sender;
        if (const auto* video = message.as<command::VideoSourceChanged>())
            return &video->sender;
        if (const SenderData* data = message.senderData())
            return &data->name;
        return nullptr;
    }

    // Repeats on the copy what a command does to a sender. entryOf() uses it for queued commands
    // and play() for those of the batch, so both follow the same rules.
    static void apply(Entry& entry, const QueuedCommand& message)
    {
        // A removal resets the entry altogether, inTables included. A sender of the same name
        // added later in the queue therefore counts as new and not as the one in the tables.
        if (message.as<command::SenderRemoved>()) {
            entry = Entry();
        } else if (const auto* changed = message.as<command::SenderChannelChanged>()) {
            // A change for a sender that is gone, or for a channel beyond its current count, has
            // no effect. With 2 channels, senderChannel 2 is ignored and 1 is the last that
            // counts.
            if (!entry.exists || changed->senderChannel < 0 ||
                size_t(changed->senderChannel) >= entry.sender.channels.size())
                return;
            entry.sender.channels[size_t(changed->senderChannel)] = changed->channel;
        } else if (const auto* video = message.as<command::VideoSourceChanged>()) {
            if (entry.exists && !isMonitorName(video->sender))
                entry.sender.videoSource = video->source;
        } else if (const SenderData* data = message.senderData()) {
            // A reshape replaces a sender that exists, while a plain addition works only on a free
            // name; both carry SenderData, so the type of the command has to tell them apart.
            const bool reshaped = message.as<command::SenderReshaped>() != nullptr;
            if (!reshaped && entry.exists)
                return;  // a name in use: the engine retires the new one
            // Read before the entry is overwritten. A reshaped sender stays in the tables if it
            // was there, whereas one that is merely added has no table record until the engine
            // takes the command.
            const bool inTables = entry.exists && entry.sender.inTables;
            entry.exists = true;
            // The channels and video source come from the record the command carries. Without such
            // a record the sender still exists, with whatever the entry held before.
            if (const NDISenderData* record = data->record()) {
                entry.sender.channels = record->channels;
                entry.sender.videoSource = record->videoSource;
            }
            entry.sender.inTables = inTables && reshaped;
        }
    }

    // The first look at a name builds its entry from the table record and then every queued
    // command for it, in queue order. Later looks return the stored entry unchanged, so commands
    // pushed to the queue after that first look are not seen.
    Entry& entryOf(const std::string& name) const
    {
        const auto known = _entries.find(name);
        if (known != _entries.end())
            return known->second;
        // Inserted before anything is known, so a name found in neither the tables nor the queue
        // leaves an entry that says it does not exist.
        Entry& entry = _entries[name];
        const auto record = _blocks.ndiSendersData().find(name);
        if (record != _blocks.ndiSendersData().end() && record->second) {
            entry.exists = true;
            entry.sender.channels = record->second->channels;
            entry.sender.videoSource = record->second->videoSource;
            entry.sender.inTables = true;
        }
        // Order matters here: a removal followed by an addition leaves a new sender, and the same
        // two the other way round leave none.
        for (const QueuedCommand& message : _queue)
            if (const std::string* sender = senderOf(message); sender && *sender == name)
                apply(entry, message);
        return entry;
    }

    const BlockEngine& _blocks;
    const CommandQueue& _queue;
    // Mutable because a const lookup fills it. It is a map rather than a vector so that pointers
    // handed out by find() survive further insertions.
    mutable std::map<std::string, Entry> _entries;
};

// The command carries the complete channel and not just the field that changed, so it must be
// built from the channel as it will stand. A ramp of 0 samples is the default; putInForce() passes
// another for a crossfade.
QueuedCommand channelCommand(const std::string& senderName, int senderChannel, SenderChannel channel,
                             int32_t rampSamples = 0)
{
    return command::SenderChannelChanged {senderName, senderChannel, std::move(channel), rampSamples};
}

// An empty sourceName takes the video off the sender.
QueuedCommand videoCommand(const std::string& senderName, const std::string& sourceName)
{
    return command::VideoSourceChanged {senderName, sourceName};
}

// Does nothing for an applied result, so callers hand over every outcome without testing it first.
void logRefusal(const char* what, const RoutingResult& result)
{
    if (!result.applied())
        qWarning().noquote() << what << "refused:" << QString::fromStdString(result.reason);
}

}  // namespace

namespace {

// The caller of the requests this thread makes: set by ActingAs, none for the local administrator.
thread_local const Caller* actingCaller = nullptr;

}  // namespace

// Stores the address of the caller and not a copy, so the Caller must outlive this object. The
// previous pointer is kept, which lets scopes nest.
RoutingService::ActingAs::ActingAs(const Caller& caller) : _previous(actingCaller)
{
    actingCaller = &caller;
}

// Puts back whoever was acting before, so scopes must end in the reverse order of their start and
// on the thread that opened them, the pointer being thread local.
RoutingService::ActingAs::~ActingAs()
{
    actingCaller = _previous;
}

// Falls back to the local administrator on a thread where no ActingAs is in scope. The reference
// may lead to the Caller an ActingAs was given and should not be kept beyond that scope.
const Caller& RoutingService::caller()
{
    static const Caller localAdministrator = Caller::local();
    return actingCaller ? *actingCaller : localAdministrator;
}

// An empty optional means the caller may go on. The public methods that use it ask before they
// take the queue's mutex, since the answer depends on the caller alone.
std::optional<RoutingResult> RoutingService::refusalFor(Caller::Role needed)
{
    const Caller& who = caller();
    if (who.mayAtLeast(needed))
        return std::nullopt;
    return RoutingResult::refused(Refusal::Forbidden, "the role " + std::string(Caller::roleName(who.role)) +
                                                          " of " + quoted(who.user) + " may not do this");
}

RoutingService::RoutingService(CommandQueue& queue, BlockEngine& blocks, EngineCommands& commands,
                               MappingSession& session, RoutingState& state)
    : _queue(queue), _blocks(blocks), _commands(commands), _session(session), _state(state),
      _locks(SenderLocks::defaultPath())
{
}

namespace {

// Channels count from 0 in the code and from 1 in messages: channel 0 of "Hall" reads "Hall" CH 1,
// with the name in quotes.
std::string channelText(const std::string& name, int channel)
{
    return quoted(name) + " CH " + std::to_string(channel + 1);
}

// Caller holds the model lock for these. The sender channel as it will stand, or why it is not
// there.
RoutingResult findChannel(const PendingRouting& routing, const std::string& senderName, int senderChannel,
                          const SenderChannel*& channel)
{
    // Cleared first, so the out parameter is null on every refusal. On success it points into the
    // routing, whose owner must outlive its use.
    channel = nullptr;
    const PendingRouting::Sender* sender = routing.find(senderName);
    if (!sender)
        return RoutingResult::refused(Refusal::NotFound, "there is no sender " + quoted(senderName));
    if (senderChannel < 0 || size_t(senderChannel) >= sender->channels.size())
        return RoutingResult::refused(Refusal::NotFound, "sender " + quoted(senderName) + " has no channel " +
                                                             std::to_string(senderChannel + 1));
    channel = &sender->channels[size_t(senderChannel)];
    // The revision 0 only says that the check passed; the real ticket is set once a command has
    // been queued.
    return RoutingResult::appliedAt(0);
}

// Why a source channel cannot be taken from (empty result: it can).
RoutingResult checkSource(const EngineCommands& commands, const std::string& sourceName, int sourceChannel,
                          const char* what)
{
    // Runs from the cheapest test to the one that needs the model: the form of the name, the
    // channel range, then ownership. The caller must hold the model lock for the last of these.
    if (const std::string problem = RoutingRules::sourceNameProblem(sourceName); !problem.empty())
        return RoutingResult::refused(Refusal::Invalid, problem);
    if (sourceChannel < 0 || sourceChannel >= RoutingRules::kMaxSenderChannels)
        return RoutingResult::refused(Refusal::Invalid, "a source has channels 1 to " +
                                                            std::to_string(RoutingRules::kMaxSenderChannels));
    // A sender fed from itself would loop its own audio back, block after block.
    if (commands.isOwnSourceLocked(sourceName))
        return RoutingResult::refused(Refusal::Conflict, std::string("cannot ") + what + " " + quoted(sourceName) +
                                                             ": it is one of this application's own senders");
    return RoutingResult::appliedAt(0);
}

// A gain that was not given passes, which lets callers hand over optional values as they are. The
// word in what names the value in the refusal text.
RoutingResult checkGain(const std::optional<double>& gainDb, const char* what)
{
    if (gainDb)
        if (const std::string problem = RoutingRules::gainProblem(*gainDb, what); !problem.empty())
            return RoutingResult::refused(Refusal::Invalid, problem);
    return RoutingResult::appliedAt(0);
}

// The channel with the input or inputs a removal names taken out, or why not.
RoutingResult removed(const PendingRouting& routing, const RoutingService::Crosspoint& c, SenderChannel& out)
{
    // Leaves the routing untouched and writes the result to out, so the caller decides whether it
    // becomes a command.
    const SenderChannel* channel = nullptr;
    if (RoutingResult missing = findChannel(routing, c.senderName, c.senderChannel, channel); !missing.applied())
        return missing;
    out = *channel;
    // With no source named the whole channel is cleared, and that succeeds even when it had no
    // inputs. The check for a connection in force applies just to a named source.
    if (c.sourceName.empty()) {
        out.inputs.clear();
        return RoutingResult::appliedAt(0);
    }
    // A negative sourceChannel matches every channel of the source. With inputs A CH 1, A CH 2 and
    // B CH 1, removing A with -1 leaves B CH 1, and removing A with 1 leaves A CH 1 and B CH 1.
    const auto match = [&c](const Crosspoint& input) {
        return input.sourceName == c.sourceName && (c.sourceChannel < 0 || input.sourceChannel == c.sourceChannel);
    };
    const auto kept = std::remove_if(out.inputs.begin(), out.inputs.end(), match);
    // Only a connection in force is undone: a client out of step would otherwise silence a
    // channel another source feeds.
    if (kept == out.inputs.end())
        return RoutingResult::refused(
            Refusal::NotFound, "no connection from " + quoted(c.sourceName) +
                                   (c.sourceChannel >= 0 ? " CH " + std::to_string(c.sourceChannel + 1) : std::string()) +
                                   " to " + channelText(c.senderName, c.senderChannel));
    // remove_if only moved the inputs to keep to the front, in their old order; this cuts off the
    // leftovers behind them.
    out.inputs.erase(kept, out.inputs.end());
    return RoutingResult::appliedAt(0);
}

// The channel with the input an addition brings (in place of every other, or summed), or why not.
RoutingResult added(const PendingRouting& routing, const EngineCommands& commands, const RoutingService::Crosspoint& c,
                    SenderChannel& out)
{
    // The source and gain are judged before the sender is looked up, so a request with several
    // things wrong reports the source first.
    if (RoutingResult bad = checkSource(commands, c.sourceName, c.sourceChannel, "route from"); !bad.applied())
        return bad;
    if (RoutingResult bad = checkGain(c.gainDb, "a gain"); !bad.applied())
        return bad;
    const SenderChannel* channel = nullptr;
    if (RoutingResult missing = findChannel(routing, c.senderName, c.senderChannel, channel); !missing.applied())
        return missing;
    // Starts from the channel as it will stand, so the fader, mute and label set earlier are
    // carried into the new command along with the other inputs.
    out = *channel;
    const ::Crosspoint input {c.sourceName, c.sourceChannel, RoutingRules::roundedGain(c.gainDb), c.inverted};
    // A plain connection replaces all inputs with this one, so neither the test for a duplicate
    // nor the limit on inputs is needed: one input is left whatever was there.
    if (!c.add) {
        out.inputs.assign(1, input);
        return RoutingResult::appliedAt(0);
    }
    // The same source channel may be summed into a channel once. Its gain or polarity is changed
    // through setCrosspoint() and not by adding it again.
    if (out.inputFrom(c.sourceName, c.sourceChannel))
        return RoutingResult::refused(Refusal::Conflict, channelText(c.sourceName, c.sourceChannel) + " feeds " +
                                                             channelText(c.senderName, c.senderChannel) + " already");
    // Tested before the push, so a channel may reach kMaxInputsPerChannel inputs exactly and the
    // next addition is refused.
    if (out.inputs.size() >= size_t(RoutingRules::kMaxInputsPerChannel))
        return RoutingResult::refused(Refusal::Conflict, channelText(c.senderName, c.senderChannel) + " sums " +
                                                             std::to_string(RoutingRules::kMaxInputsPerChannel) +
                                                             " inputs already, the most it can");
    out.inputs.push_back(input);
    return RoutingResult::appliedAt(0);
}

}  // namespace

// A single addition with no removals; gain, polarity and the add flag keep the defaults of the
// struct.
RoutingResult RoutingService::connect(const std::string& sourceName, int sourceChannel, const std::string& senderName,
                                      int senderChannel)
{
    return change({}, {Crosspoint {sourceName, sourceChannel, senderName, senderChannel}});
}

// The trailing true is the add flag, which makes added() sum this input with those already on the
// channel.
RoutingResult RoutingService::addInput(const std::string& sourceName, int sourceChannel, const std::string& senderName,
                                       int senderChannel, double gainDb, bool inverted)
{
    return change({}, {Crosspoint {sourceName, sourceChannel, senderName, senderChannel, gainDb, inverted, true}});
}

RoutingResult RoutingService::disconnect(const std::string& senderName, int senderChannel,
                                         const std::string& fromSource, int fromChannel)
{
    // With no source given the channel is set to -1 as it has no meaning, and removed() clears all
    // inputs. With a source given, a negative fromChannel takes out every channel of that source.
    RoutingResult result = change({Crosspoint {fromSource, fromSource.empty() ? -1 : fromChannel, senderName, senderChannel}}, {});
    return result;
}

// Applies the removals and then the additions as one step under one hold of the mutex. Commands
// gather in a batch and are pushed only when every item has passed, so a refusal part way leaves
// the queue as it was.
RoutingResult RoutingService::change(const std::vector<Crosspoint>& removes, const std::vector<Crosspoint>& adds)
{
    if (auto refusal = refusalFor(Caller::Role::Operate))
        return *refusal;
    RoutingResult result = RoutingResult::appliedAt(0);
    {
        std::lock_guard<std::mutex> lock(_queue.mutex());
        PendingRouting routing(_blocks, _queue);
        std::vector<QueuedCommand> batch;
        // Each is checked on the routing the ones before it leave, so a batch may move a route.
        for (const Crosspoint& c : removes) {
            // The lock is tested before the channel is looked up, so for a sender the caller is
            // kept from, the lock is the reason given, whatever else is wrong.
            if (auto held = _locks.refusalLocked(c.senderName, caller())) {
                result = std::move(*held);
                break;
            }
            SenderChannel channel;
            result = removed(routing, c, channel);
            if (!result.applied())
                break;
            batch.push_back(channelCommand(c.senderName, c.senderChannel, std::move(channel)));
            // Without this, the next item on the same channel would start from the old inputs, and
            // its command, which carries the whole channel, would undo this one.
            routing.play(batch.back());
        }
        // The condition on the result skips the additions altogether when a removal was refused,
        // so the first reason is the one that is returned.
        for (size_t i = 0; result.applied() && i < adds.size(); ++i) {
            const Crosspoint& c = adds[i];
            if (auto held = _locks.refusalLocked(c.senderName, caller())) {
                result = std::move(*held);
                break;
            }
            SenderChannel channel;
            // The limit on inputs is measured after the removals were played: on a full channel,
            // taking one input out and adding another in the same request passes.
            result = added(routing, _commands, c, channel);
            if (!result.applied())
                break;
            batch.push_back(channelCommand(c.senderName, c.senderChannel, std::move(channel)));
            routing.play(batch.back());
        }
        if (result.applied()) {
            for (QueuedCommand& message : batch)
                _queue.pushLocked(std::move(message));
            // The ticket of the last command stands for the whole batch, so a caller that waits on
            // it needs just one number. With both lists empty it is the last ticket already given
            // out.
            result.revision = _queue.lastTicketLocked();
        }
    }
    logRefusal(adds.empty() ? "Disconnect" : "Connection", result);
    return result;
}

// Shared path for edits to one channel: find it, test the lock, let edit change a copy, then queue
// the copy. Edits build on queued ones: a mute sent right after a fader move starts from the new
// fader, so neither is lost.
RoutingResult RoutingService::changeChannel(const char* what, const std::string& senderName, int senderChannel,
                                            const std::function<RoutingResult(SenderChannel&)>& edit)
{
    if (auto refusal = refusalFor(Caller::Role::Operate))
        return *refusal;
    RoutingResult result;
    {
        // The mutex is held while edit runs, so edit must not take it again or call a public
        // method that does; std::mutex is not recursive.
        std::lock_guard<std::mutex> lock(_queue.mutex());
        const PendingRouting routing(_blocks, _queue);
        const SenderChannel* channel = nullptr;
        result = findChannel(routing, senderName, senderChannel, channel);
        // Here a missing sender or channel is reported ahead of a lock, as the lock's refusal is
        // used only when the channel was found.
        if (auto held = _locks.refusalLocked(senderName, caller()); held && result.applied())
            result = std::move(*held);
        if (result.applied()) {
            SenderChannel changed = *channel;
            // edit may refuse after changing its copy, because the copy is dropped unless the
            // result is applied.
            result = edit(changed);
            if (result.applied()) {
                _queue.pushLocked(channelCommand(senderName, senderChannel, std::move(changed)));
                result = RoutingResult::appliedAt(_queue.lastTicketLocked());
            }
        }
    }
    logRefusal(what, result);
    return result;
}

RoutingResult RoutingService::setCrosspoint(const std::string& senderName, int senderChannel,
                                            const std::string& sourceName, int sourceChannel,
                                            std::optional<double> gainDb, std::optional<bool> inverted)
{
    // The range of a gain does not depend on the routing, so it is tested before the mutex is
    // taken. It has to be logged here, since this path does not reach the logging in
    // changeChannel().
    if (RoutingResult bad = checkGain(gainDb, "a gain"); !bad.applied()) {
        logRefusal("Crosspoint", bad);
        return bad;
    }
    return changeChannel("Crosspoint", senderName, senderChannel, [&](SenderChannel& channel) {
        ::Crosspoint* input = channel.inputFrom(sourceName, sourceChannel);
        // The input is looked up on the copy that includes queued commands, so a connection made a
        // moment ago can be adjusted before the engine has taken it.
        if (!input)
            return RoutingResult::refused(Refusal::NotFound, "no connection from " +
                                                                 channelText(sourceName, sourceChannel) + " to " +
                                                                 channelText(senderName, senderChannel));
        // A value that was not given leaves the input's own in place, so gain and polarity can be
        // set separately.
        if (gainDb)
            input->gainDb = RoutingRules::roundedGain(*gainDb);
        if (inverted)
            input->inverted = *inverted;
        return RoutingResult::appliedAt(0);
    });
}

RoutingResult RoutingService::setChannelLevel(const std::string& senderName, int senderChannel,
                                              std::optional<double> faderDb, std::optional<bool> muted)
{
    if (RoutingResult bad = checkGain(faderDb, "a fader"); !bad.applied()) {
        logRefusal("Channel level", bad);
        return bad;
    }
    return changeChannel("Channel level", senderName, senderChannel, [&](SenderChannel& channel) {
        // Fader and mute are independent: muting leaves the fader where it was, so unmuting brings
        // back the same level.
        if (faderDb)
            channel.faderDb = RoutingRules::roundedGain(*faderDb);
        if (muted)
            channel.muted = *muted;
        return RoutingResult::appliedAt(0);
    });
}

RoutingResult RoutingService::setSenderChannelLabel(const std::string& senderName, int senderChannel,
                                                    const std::string& label)
{
    if (const std::string problem = RoutingRules::labelProblem(label); !problem.empty()) {
        const RoutingResult bad = RoutingResult::refused(Refusal::Invalid, problem);
        logRefusal("Label", bad);
        return bad;
    }
    // The label travels in the channel command like a level does, so the inputs, fader and mute go
    // along unchanged.
    return changeChannel("Label", senderName, senderChannel, [&](SenderChannel& channel) {
        channel.label = label;
        return RoutingResult::appliedAt(0);
    });
}

RoutingResult RoutingService::setSourceChannelLabel(const std::string& sourceName, int sourceChannel,
                                                    const std::string& label)
{
    if (auto refusal = refusalFor(Caller::Role::Operate))
        return *refusal;
    // Labels of source channels are not part of any sender, so neither the pending routing nor the
    // senders' locks are consulted; a source need not be routed anywhere to have one.
    RoutingResult result;
    if (const std::string problem = RoutingRules::sourceNameProblem(sourceName); !problem.empty())
        result = RoutingResult::refused(Refusal::Invalid, problem);
    else if (sourceChannel < 0 || sourceChannel >= RoutingRules::kMaxSenderChannels)
        result = RoutingResult::refused(Refusal::Invalid, "a source has channels 1 to " +
                                                              std::to_string(RoutingRules::kMaxSenderChannels));
    else if (const std::string problem = RoutingRules::labelProblem(label); !problem.empty())
        result = RoutingResult::refused(Refusal::Invalid, problem);
    else {
        std::lock_guard<std::mutex> lock(_queue.mutex());
        const auto held = _blocks.sourceLabels().find(sourceName);
        // Clearing counts as already done when the source has no labels, when its list ends before
        // this channel, or when the slot is blank. The current revision is returned and nothing is
        // queued.
        if (label.empty() && (held == _blocks.sourceLabels().end() || held->second.size() <= size_t(sourceChannel) ||
                              held->second[size_t(sourceChannel)].empty()))
            return RoutingResult::appliedAt(_state.revision());  // nothing to clear
        // The limit applies just to a source that has no labels yet. One that is already listed
        // can still be relabelled or cleared when the list is full.
        if (held == _blocks.sourceLabels().end() &&
            _blocks.sourceLabels().size() >= size_t(RoutingRules::kMaxSources) * 4)
            result = RoutingResult::refused(Refusal::Invalid, "labels are kept for at most " +
                                                                  std::to_string(RoutingRules::kMaxSources * 4) +
                                                                  " sources");
        else {
            // Works on a copy, as the tables are changed through setSourceLabelsLocked() alone.
            std::vector<std::string> labels =
                held == _blocks.sourceLabels().end() ? std::vector<std::string>() : held->second;
            // Lists are only as long as the highest channel labelled. Labelling channel index 3 on
            // a list of 1 grows it to 4, with indexes 1 and 2 blank.
            if (labels.size() <= size_t(sourceChannel))
                labels.resize(size_t(sourceChannel) + 1);
            labels[size_t(sourceChannel)] = label;
            _blocks.setSourceLabelsLocked(sourceName, std::move(labels));
            // The labels were already written under the mutex, so this command carries no data. It
            // gives the change a ticket that can be waited for.
            _queue.pushLocked(command::SourceLabelChanged {});
            result = RoutingResult::appliedAt(_queue.lastTicketLocked());
        }
    }
    logRefusal("Source label", result);
    return result;
}

RoutingResult RoutingService::setListen(const RoutingSnapshot::Listen& listen)
{
    using Kind = RoutingSnapshot::Listen::Kind;
    // Handed over before the mutex is taken, because clearListen() locks the same mutex and would
    // deadlock if it were already held.
    if (listen.kind == Kind::None)
        return clearListen();
    RoutingResult result;
    {
        std::lock_guard<std::mutex> lock(_queue.mutex());
        if (!_blocks.playsOutput()) {
            result = RoutingResult::refused(Refusal::Failed, "no sound card");
        } else if (listen.kind == Kind::SourceChannel) {
            // A source is checked as for a route, so one of the application's own senders cannot
            // be heard as a source; its channels are reached through the sender branch below.
            result = checkSource(_commands, listen.name, listen.channel, "listen to");
        } else {
            // The sender is looked up as it will stand, so a channel of a sender still in the
            // queue can be chosen, and one whose removal is queued cannot.
            const PendingRouting routing(_blocks, _queue);
            const SenderChannel* channel = nullptr;
            result = findChannel(routing, listen.name, listen.channel, channel);
        }
        if (result.applied()) {
            _queue.pushLocked(command::ListenChanged {listen});
            result = RoutingResult::appliedAt(_queue.lastTicketLocked());
        }
    }
    logRefusal("Listen", result);
    return result;
}

RoutingResult RoutingService::clearListen()
{
    RoutingResult result;
    {
        std::lock_guard<std::mutex> lock(_queue.mutex());
        // A listen in force (or queued) can always be taken off, even once the sound card is gone.
        bool listening = _blocks.listen().kind != RoutingSnapshot::Listen::Kind::None;
        // Each queued listen change overrides the one before, so after the loop the flag tells
        // what will be in force last. A queued listen followed by a queued clear gives false.
        for (const QueuedCommand& message : _queue)
            if (const auto* listen = message.as<command::ListenChanged>())
                listening = listen->listen.kind != RoutingSnapshot::Listen::Kind::None;
        if (!listening && !_blocks.playsOutput()) {
            result = RoutingResult::refused(Refusal::Failed, "no sound card");
        } else {
            // Queued even when nothing is being listened to, as long as there is a sound card, so
            // a repeated clear succeeds.
            _queue.pushLocked(command::ListenChanged {});
            result = RoutingResult::appliedAt(_queue.lastTicketLocked());
        }
    }
    logRefusal("Listen", result);
    return result;
}

RoutingResult RoutingService::disconnectAll()
{
    if (auto refusal = refusalFor(Caller::Role::Operate))
        return *refusal;
    // Held across both passes, so that no other request can change a lock or a route between the
    // check and the commands.
    std::lock_guard<std::mutex> lock(_queue.mutex());
    const PendingRouting routing(_blocks, _queue);
    // All or nothing: a sender a lock keeps, that this would change, leaves every one as it is.
    for (const std::string& name : routing.names()) {
        const PendingRouting::Sender& sender = *routing.find(name);
        // A locked sender with no video and no inputs does not stand in the way, as nothing would
        // be queued for it.
        const bool routed = !sender.videoSource.empty() ||
                            std::any_of(sender.channels.begin(), sender.channels.end(),
                                        [](const SenderChannel& channel) { return !channel.inputs.empty(); });
        if (auto held = _locks.refusalLocked(name, caller()); held && routed) {
            logRefusal("Disconnect all", *held);
            return std::move(*held);
        }
    }
    // The second pass reads the entries stored during the first. The commands it pushes are
    // therefore not played back into the senders it is going through.
    for (const std::string& name : routing.names()) {
        const PendingRouting::Sender& sender = *routing.find(name);
        for (size_t channel = 0; channel < sender.channels.size(); ++channel)
            if (!sender.channels[channel].inputs.empty()) {
                // Just the inputs are emptied, so the label, fader and mute of the channel outlast
                // the disconnection. Channels without inputs get no command.
                SenderChannel silent = sender.channels[channel];
                silent.inputs.clear();
                _queue.pushLocked(channelCommand(name, int(channel), std::move(silent)));
            }
        if (!sender.videoSource.empty())
            _queue.pushLocked(videoCommand(name, {}));
    }
    // When nothing was routed no command was pushed, and this is the ticket of whatever was queued
    // last before.
    return RoutingResult::appliedAt(_queue.lastTicketLocked());
}

RoutingResult RoutingService::setVideo(const std::string& senderName, const std::string& sourceName)
{
    if (auto refusal = refusalFor(Caller::Role::Operate))
        return *refusal;
    RoutingResult result;
    {
        std::lock_guard<std::mutex> lock(_queue.mutex());
        const PendingRouting routing(_blocks, _queue);
        // The order of the tests decides which reason the client sees: the form of the source
        // name, the sender, the monitor, the lock, and last whether the source is one of our own.
        if (const std::string problem = RoutingRules::sourceNameProblem(sourceName); !problem.empty())
            result = RoutingResult::refused(Refusal::Invalid, problem);
        else if (!routing.find(senderName))
            result = RoutingResult::refused(Refusal::NotFound, "there is no sender " + quoted(senderName));
        else if (isMonitorName(senderName))
            result = RoutingResult::refused(Refusal::Conflict, "\"Monitor\" plays on the sound card and carries no video");
        else if (auto held = _locks.refusalLocked(senderName, caller()))
            result = std::move(*held);
        else if (_commands.isOwnSourceLocked(sourceName))
            result = RoutingResult::refused(Refusal::Conflict, "cannot take video from " + quoted(sourceName) +
                                                                   ": it is one of this application's own senders");
        else {
            _queue.pushLocked(videoCommand(senderName, sourceName));
            result = RoutingResult::appliedAt(_queue.lastTicketLocked());
        }
    }
    logRefusal("Video source", result);
    return result;
}

// An empty fromSource means whatever video is there, while a named one must match what the sender
// will carry. If "A" was replaced by "B" in a command still queued, clearing "A" is refused and
// "B" stays.
RoutingResult RoutingService::clearVideo(const std::string& senderName, const std::string& fromSource)
{
    if (auto refusal = refusalFor(Caller::Role::Operate))
        return *refusal;
    RoutingResult result;
    {
        std::lock_guard<std::mutex> lock(_queue.mutex());
        const PendingRouting routing(_blocks, _queue);
        const PendingRouting::Sender* sender = routing.find(senderName);
        if (!sender)
            result = RoutingResult::refused(Refusal::NotFound, "there is no sender " + quoted(senderName));
        else if (!fromSource.empty() && sender->videoSource != fromSource)
            // The sender may carry another source's video by now: that one stays.
            result = RoutingResult::refused(Refusal::NotFound, "sender " + quoted(senderName) +
                                                                   " does not carry the video of " + quoted(fromSource));
        else if (auto held = _locks.refusalLocked(senderName, caller()))
            result = std::move(*held);
        else {
            // With no fromSource this is queued even for a sender that has no video, so clearing
            // twice succeeds.
            _queue.pushLocked(videoCommand(senderName, {}));
            result = RoutingResult::appliedAt(_queue.lastTicketLocked());
        }
    }
    logRefusal("Video removal", result);
    return result;
}

RoutingResult RoutingService::addSender(const std::string& name, int channels)
{
    if (auto refusal = refusalFor(Caller::Role::Admin))
        return *refusal;
    // Checked on the routing as it will stand, then again when the made sender is queued: the
    // NDI sender is made outside the lock, and another client may have taken the name meanwhile.
    const auto refusalLocked = [this, &name, channels]() -> RoutingResult {
        const PendingRouting routing(_blocks, _queue);
        if (routing.find(name))
            return RoutingResult::refused(Refusal::Conflict, "the name " + quoted(name) + " is in use");
        // Counts senders as they will stand: a queued addition takes up a place and a queued
        // removal frees one.
        if (routing.names().size() >= size_t(RoutingRules::kMaxSenders))
            return RoutingResult::refused(Refusal::Invalid, "at most " + std::to_string(RoutingRules::kMaxSenders) +
                                                                " senders are possible");
        // The new sender's channels are judged together with those of all the others, so a count
        // that is fine by itself can still be refused for the total.
        if (const std::string problem = RoutingRules::channelCountProblem(channels, routing.channelsBesides(name));
            !problem.empty())
            return RoutingResult::refused(Refusal::Invalid, problem);
        return RoutingResult::appliedAt(0);
    };
    RoutingResult result;
    if (const std::string problem = RoutingRules::senderNameProblem(name); !problem.empty()) {
        result = RoutingResult::refused(Refusal::Invalid, problem);
    } else {
        {
            // The inner scope ends the hold before addSenderUnless() is called, as the slow work
            // of making the sender should not block other requests.
            std::lock_guard<std::mutex> lock(_queue.mutex());
            result = refusalLocked();
        }
        if (result.applied()) {
            // The callback stores its full refusal in result and passes on just the text, empty
            // meaning go on. When it refuses, the ticket is 0 and result still holds the kind of
            // refusal, which the text alone would lose.
            const uint64_t ticket = _commands.addSenderUnless(name, channels, [&]() -> std::string {
                result = refusalLocked();
                return result.applied() ? std::string() : result.reason;
            });
            if (ticket != 0)
                result = RoutingResult::appliedAt(ticket);
        }
    }
    logRefusal("Sender", result);
    return result;
}

RoutingResult RoutingService::removeSender(const std::string& name)
{
    if (auto refusal = refusalFor(Caller::Role::Admin))
        return *refusal;
    RoutingResult result;
    {
        std::lock_guard<std::mutex> lock(_queue.mutex());
        const PendingRouting routing(_blocks, _queue);
        // Looked up as it will stand, so a second removal sent before the engine took the first is
        // answered with not found.
        if (!routing.find(name)) {
            result = RoutingResult::refused(Refusal::NotFound, "there is no sender " + quoted(name));
        } else if (auto held = _locks.refusalLocked(name, caller())) {
            result = std::move(*held);
        } else {
            // Later requests already see the sender as gone, because PendingRouting plays this
            // removal, so its name can be used again at once.
            _queue.pushLocked(command::SenderRemoved {name});
            result = RoutingResult::appliedAt(_queue.lastTicketLocked());
        }
    }
    logRefusal("Sender removal", result);
    return result;
}

RoutingResult RoutingService::setDelay(const std::string& senderName, int delayMs)
{
    if (auto refusal = refusalFor(Caller::Role::Operate))
        return *refusal;
    RoutingResult result;
    if (const std::string problem = RoutingRules::delayProblem(delayMs); !problem.empty()) {
        result = RoutingResult::refused(Refusal::Invalid, problem);
    } else {
        // Everything that needs the model is gathered into these locals under the mutex. The
        // answer is chosen after it is released, because setSenderDelay() is called without
        // holding it.
        bool inTables = false;
        bool known = false;
        std::string memory;
        std::optional<RoutingResult> held;
        {
            std::lock_guard<std::mutex> lock(_queue.mutex());
            const PendingRouting routing(_blocks, _queue);
            const PendingRouting::Sender* sender = routing.find(senderName);
            known = sender != nullptr;
            held = _locks.refusalLocked(senderName, caller());
            // A delay is kept in the sender's table record, so a sender that exists only as a
            // queued command has nowhere to put it yet and is refused below with a request to try
            // again.
            inTables = sender && sender->inTables;
            // The delay lines in force beside this one, at the delays their records hold.
            long long others = 0;
            // One rate serves for all the lines, so the total and the new line are measured alike.
            const int rate = _blocks.sampleRate();
            // The sender being changed is left out, as its new line takes the place of the old
            // one. The monitor is left out too and is not tested for memory below.
            for (const auto& [name, record] : _blocks.ndiSendersData())
                if (name != senderName && !record->monitor)
                    others += RoutingRules::delayLineBytes(
                        int(record->channels.size()),
                        int(std::lround(record->delayBuffer.delaySeconds.load(std::memory_order_acquire) * 1000.0)),
                        rate);
            // Uses the channel count the sender will have, so a queued reshape is taken into
            // account, with the requested delay in place of the current one.
            if (sender && !isMonitorName(senderName))
                memory = RoutingRules::delayMemoryProblem(
                    RoutingRules::delayLineBytes(int(sender->channels.size()), delayMs, rate), others);
        }
        uint64_t ticket = 0;
        // The order sets which reason wins: no such sender, then the lock, then not in force yet,
        // then memory.
        if (!known)
            result = RoutingResult::refused(Refusal::NotFound, "there is no sender " + quoted(senderName));
        else if (held)
            result = std::move(*held);
        else if (!inTables)
            result = RoutingResult::refused(Refusal::Conflict, "the sender " + quoted(senderName) +
                                                                   " is not in force yet: try again");
        else if (!memory.empty())
            result = RoutingResult::refused(Refusal::Invalid, memory);
        else if (!_commands.setSenderDelay(senderName, delayMs, &ticket))
            result = RoutingResult::refused(Refusal::NotFound, "there is no sender " + quoted(senderName));
        else
            result = RoutingResult::appliedAt(ticket);
    }
    logRefusal("Delay", result);
    return result;
}

RoutingResult RoutingService::loadFile(const std::string& path)
{
    if (auto refusal = refusalFor(Caller::Role::Admin))
        return *refusal;
    {
        // A file may change any sender: none that a lock keeps from this caller may be there.
        std::lock_guard<std::mutex> lock(_queue.mutex());
        // What the file holds is not known here, so one lock that binds this caller is enough to
        // refuse the load. Locks that do not bind the caller are passed over.
        for (const auto& [sender, held] : _locks.heldLocked())
            if (auto refusal = _locks.refusalLocked(sender, caller())) {
                logRefusal("Load", *refusal);
                return std::move(*refusal);
            }
    }
    std::string reason;
    // Called after the mutex is released. The session fills in the reason when it fails, and that
    // text becomes the refusal.
    if (!_session.restoreSavedChannelMappings(path, &reason))
        return RoutingResult::refused(Refusal::Failed, reason);
    // There is no single ticket for a load, and with revision 0 awaitInForce() returns the result
    // at once.
    return RoutingResult::appliedAt(0);
}

// Compares the wanted senders with the routing as it will stand and queues just the differences,
// all or none. A dry run goes through the same checks and reports the same changes and notes, but
// pushes nothing.
RoutingService::Recall RoutingService::putInForce(const std::vector<SenderSetting>& wanted, bool dryRun,
                                                  int crossfadeMs)
{
    Recall recall;
    if (auto refusal = refusalFor(Caller::Role::Operate)) {
        recall.result = *refusal;
        return recall;
    }
    if (crossfadeMs < 0 || crossfadeMs > RoutingRules::kMaxCrossfadeMs) {
        recall.result = RoutingResult::refused(Refusal::Invalid, "a crossfade is 0 to " +
                                                                     std::to_string(RoutingRules::kMaxCrossfadeMs) +
                                                                     " ms");
        return recall;
    }
    recall.result = RoutingResult::appliedAt(0);
    {
        std::lock_guard<std::mutex> lock(_queue.mutex());
        const PendingRouting routing(_blocks, _queue);
        // In the engine's samples; before the clock has a rate, at the usual 48 kHz.
        const int rate = _blocks.sampleRate() > 0 ? _blocks.sampleRate() : 48000;
        // Milliseconds times rate over 1000, rounded: 10 ms at 48000 gives 480 samples, and 5 ms
        // at 44100 is 220.5 and gives 221.
        const int32_t rampSamples = crossfadeMs > 0 ? int32_t(std::lround(double(crossfadeMs) * rate / 1000.0)) : 0;
        std::vector<QueuedCommand> batch;
        for (const SenderSetting& setting : wanted) {
            // A sender that has gone is noted and skipped instead of failing the recall, so the
            // rest can still be put in force.
            const PendingRouting::Sender* sender = routing.find(setting.name);
            if (!sender) {
                recall.notes.push_back("there is no sender " + quoted(setting.name) + " now: left out");
                continue;
            }
            // Just the channels both sides have are compared. With 4 stored and 2 present, fits is
            // 2 and the note says channels 3 to 4 are left out; with 2 stored and 4 present, the
            // last two stay as they are.
            const size_t fits = std::min(sender->channels.size(), setting.channels.size());
            if (fits < setting.channels.size())
                recall.notes.push_back("the sender " + quoted(setting.name) + " has " +
                                       std::to_string(sender->channels.size()) + " channels now: channels " +
                                       std::to_string(fits + 1) + " to " + std::to_string(setting.channels.size()) +
                                       " left out");
            // The channels are filled in further down, once it is known that something changes,
            // which spares copying them for a sender already as wanted.
            SenderSetting before {setting.name, {}, sender->videoSource};
            bool changed = false;
            for (size_t ch = 0; ch < fits; ++ch) {
                const SenderChannel& next = setting.channels[ch];
                // An equal channel gets no command, so it is not ramped or listed as a change, and
                // its sources are not checked either.
                if (next == sender->channels[ch])
                    continue;
                for (const ::Crosspoint& input : next.inputs)
                    if (RoutingResult bad = checkSource(_commands, input.sourceName, input.sourceChannel, "route from");
                        !bad.applied()) {
                        recall.result = bad;
                        break;
                    }
                // The break above leaves just the loop over inputs. This test and the one after
                // the channels carry the refusal out through the two outer loops.
                if (!recall.result.applied())
                    break;
                batch.push_back(channelCommand(setting.name, int(ch), next, rampSamples));
                recall.changes.push_back({setting.name, int(ch)});
                changed = true;
            }
            if (!recall.result.applied())
                break;
            if (setting.videoSource != sender->videoSource && !isMonitorName(setting.name)) {
                batch.push_back(videoCommand(setting.name, setting.videoSource));
                // Channel -1 in the list of changes stands for the sender's video.
                recall.changes.push_back({setting.name, -1});
                changed = true;
            }
            // Left before the lock is tested, so a locked sender that is already as wanted does
            // not block the recall.
            if (!changed)
                continue;
            if (auto held = _locks.refusalLocked(setting.name, caller())) {
                recall.result = std::move(*held);
                break;
            }
            // All channels are kept, the unchanged ones too, so before shows the complete state of
            // the sender ahead of this recall.
            before.channels = sender->channels;
            recall.before.push_back(std::move(before));
        }
        // Commands are pushed after every sender has passed, so a refusal at the last one leaves
        // the first ones untouched as well.
        if (recall.result.applied() && !dryRun && !batch.empty()) {
            for (QueuedCommand& message : batch)
                _queue.pushLocked(std::move(message));
            recall.result.revision = _queue.lastTicketLocked();
        } else if (recall.result.applied()) {
            // A dry run or a recall that changes nothing queues no command, so it answers with the
            // revision now in force.
            recall.result.revision = _state.revision();
        }
    }
    // A refused recall changed nothing, so it must not list changes or a state to go back to. The
    // notes stay.
    if (!recall.result.applied()) {
        recall.changes.clear();
        recall.before.clear();
    }
    logRefusal("Recall", recall.result);
    return recall;
}

// A kind sets or replaces the lock, and an empty kind takes it off. The lock is changed under the
// mutex and written to disk after it is released.
RoutingResult RoutingService::setSenderLock(const std::string& senderName, std::optional<SenderLock::Kind> kind)
{
    if (auto refusal = refusalFor(Caller::Role::Operate))
        return *refusal;
    const Caller& who = caller();
    RoutingResult result;
    SenderLocks::Held held;
    uint64_t generation = 0;
    {
        std::lock_guard<std::mutex> lock(_queue.mutex());
        const PendingRouting routing(_blocks, _queue);
        // Looked up before the sender is tested, because a lock can be held for a name that has no
        // sender at the moment.
        const auto current = _locks.heldLocked().find(senderName);
        const bool locked = current != _locks.heldLocked().end();
        // A sender must exist to be locked, but a lock already held can be taken off without one;
        // otherwise a lock left behind by a removed sender could not be cleared.
        if (!routing.find(senderName) && !(locked && !kind)) {
            result = RoutingResult::refused(Refusal::NotFound, "there is no sender " + quoted(senderName));
        } else if (auto refusal = _locks.lockRefusalLocked(senderName, who)) {
            result = std::move(*refusal);
        } else if (!kind && !locked) {
            result = RoutingResult::appliedAt(_state.revision());  // nothing to take off
        } else {
            // The lock records the user who set it along with its kind. Passing nullopt erases the
            // entry.
            _locks.setLocked(senderName,
                             kind ? std::optional<SenderLock>(SenderLock {*kind, who.user}) : std::nullopt);
            // A copy is taken while the mutex is held, together with its generation, so the file
            // can be written without blocking other requests on the disk.
            held = _locks.heldLocked();
            generation = _locks.generationLocked();
            _queue.pushLocked(command::SenderLockChanged {});
            result = RoutingResult::appliedAt(_queue.lastTicketLocked());
        }
    }
    // The generation stays 0 on each path that changed no lock, so refusals and needless unlocks
    // do not write the file.
    if (generation != 0) {
        std::string error;
        // A failed write is logged and does not change the answer: the lock is in force for this
        // run and may be missing after a restart.
        if (!_locks.save(held, generation, &error))
            qWarning().noquote() << "The senders' locks cannot be kept over a restart:" << QString::fromStdString(error);
        qInfo().noquote() << "Sender" << QString::fromStdString(senderName)
                          << (kind ? SenderLock::kindName(*kind) : "unlocked") << "by" << QString::fromStdString(who.user);
    }
    logRefusal("Lock", result);
    return result;
}

// Turns "queued" into "in force" for callers that need to know the outcome. It blocks the calling
// thread for up to limit, so it must not be called with the queue's mutex held.
RoutingResult RoutingService::awaitInForce(const RoutingResult& result, std::chrono::milliseconds limit) const
{
    // A refusal has nothing to wait for, and revision 0 means no ticket was given, so both are
    // returned as they came.
    if (!result.applied() || result.revision == 0)
        return result;
    // Running out of time does not take the command back. It stays queued and may still come into
    // force after this refusal was returned.
    if (!_state.waitFor(result.revision, limit))
        return RoutingResult::refused(Refusal::Failed, "the engine did not put the change in force in time");
    // A request can pass the checks here and still be turned down when the engine applies it, so
    // the engine's own reason is asked for once the revision is reached.
    if (std::string reason = _state.refusalOf(result.revision); !reason.empty())
        return RoutingResult::refused(Refusal::Conflict, std::move(reason));
    return result;
}
