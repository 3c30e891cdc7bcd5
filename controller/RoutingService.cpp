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

#include <cmath>
#include <map>
#include <mutex>
#include <utility>

namespace {

using Refusal = RoutingResult::Refusal;

std::string quoted(const std::string& text)
{
    return '"' + text + '"';
}

// The senders as they will stand once every queued command is applied: the tables, with the
// queue played over them in order. Built under the model lock.
class PendingRouting {
public:
    struct Sender {
        std::vector<ChannelMapping> channels;
        std::string videoSource;
        bool inTables = false;
    };

    PendingRouting(const BlockEngine& blocks, const CommandQueue& queue)
    {
        for (const auto& [name, record] : blocks.ndiSendersData()) {
            Sender& sender = senders[name];
            sender.channels = record->mappings;
            sender.videoSource = record->videoSource;
            sender.inTables = true;
        }
        for (const QueuedCommand& message : queue)
            play(message);
    }

    void play(const QueuedCommand& message)
    {
        if (const auto* removed = message.as<command::SenderRemoved>()) {
            senders.erase(removed->sender);
        } else if (const auto* mapping = message.as<command::ChannelMappingChanged>()) {
            const auto it = senders.find(mapping->sender);
            if (it == senders.end() || mapping->senderChannel < 0 ||
                size_t(mapping->senderChannel) >= it->second.channels.size())
                return;
            ChannelMapping& route = it->second.channels[size_t(mapping->senderChannel)];
            route.sourceChannel = mapping->sourceChannel;
            route.sourceName = mapping->sourceChannel < 0 ? std::string() : mapping->source;
        } else if (const auto* video = message.as<command::VideoSourceChanged>()) {
            const auto it = senders.find(video->sender);
            if (it != senders.end() && !isMonitorName(video->sender))
                it->second.videoSource = video->source;
        } else if (const SenderData* data = message.senderData()) {
            const bool reshaped = message.as<command::SenderReshaped>() != nullptr;
            const bool kept = senders.count(data->name) != 0;
            if (!reshaped && kept)
                return;  // a name in use: the engine retires the new one
            Sender& sender = senders[data->name];
            const bool inTables = sender.inTables;
            if (const NDISenderData* record = data->record()) {
                sender.channels = record->mappings;
                sender.videoSource = record->videoSource;
            }
            sender.inTables = inTables && reshaped;
        }
    }

    const Sender* find(const std::string& name) const
    {
        const auto it = senders.find(name);
        return it == senders.end() ? nullptr : &it->second;
    }
    long long channelsBesides(const std::string& name) const
    {
        long long total = 0;
        for (const auto& [other, sender] : senders)
            if (other != name)
                total += (long long)sender.channels.size();
        return total;
    }

    std::map<std::string, Sender> senders;
};

QueuedCommand mappingCommand(const std::string& senderName, int senderChannel, const std::string& sourceName,
                             int sourceChannel)
{
    return command::ChannelMappingChanged {senderName, senderChannel, sourceChannel < 0 ? std::string() : sourceName,
                                           sourceChannel};
}

QueuedCommand videoCommand(const std::string& senderName, const std::string& sourceName)
{
    return command::VideoSourceChanged {senderName, sourceName};
}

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

RoutingService::ActingAs::ActingAs(const Caller& caller) : _previous(actingCaller)
{
    actingCaller = &caller;
}

RoutingService::ActingAs::~ActingAs()
{
    actingCaller = _previous;
}

const Caller& RoutingService::caller()
{
    static const Caller localAdministrator = Caller::local();
    return actingCaller ? *actingCaller : localAdministrator;
}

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
    : _queue(queue), _blocks(blocks), _commands(commands), _session(session), _state(state)
{
}

// Caller holds the model lock for these: why the crosspoint's sender channel is not there.
static RoutingResult checkChannel(const PendingRouting& routing, const RoutingService::Crosspoint& c)
{
    const PendingRouting::Sender* sender = routing.find(c.senderName);
    if (!sender)
        return RoutingResult::refused(Refusal::NotFound, "there is no sender " + quoted(c.senderName));
    if (c.senderChannel < 0 || size_t(c.senderChannel) >= sender->channels.size())
        return RoutingResult::refused(Refusal::NotFound, "sender " + quoted(c.senderName) + " has no channel " +
                                                             std::to_string(c.senderChannel + 1));
    return RoutingResult::appliedAt(0);
}

// Why the route cannot be made on `routing` as it stands.
static RoutingResult checkRoute(const PendingRouting& routing, const EngineCommands& commands,
                                const RoutingService::Crosspoint& c)
{
    if (const std::string problem = RoutingRules::sourceNameProblem(c.sourceName); !problem.empty())
        return RoutingResult::refused(Refusal::Invalid, problem);
    if (c.sourceChannel < 0 || c.sourceChannel >= RoutingRules::kMaxSenderChannels)
        return RoutingResult::refused(Refusal::Invalid, "a source has channels 1 to " +
                                                            std::to_string(RoutingRules::kMaxSenderChannels));
    if (RoutingResult missing = checkChannel(routing, c); !missing.applied())
        return missing;
    // A sender fed from itself would loop its own audio back, block after block.
    if (commands.isOwnSourceLocked(c.sourceName))
        return RoutingResult::refused(Refusal::Conflict, "cannot route from " + quoted(c.sourceName) +
                                                             ": it is one of this application's own senders");
    return RoutingResult::appliedAt(0);
}

static RoutingResult checkUnroute(const PendingRouting& routing, const RoutingService::Crosspoint& c, bool guarded)
{
    if (RoutingResult missing = checkChannel(routing, c); !missing.applied())
        return missing;
    const ChannelMapping& feed = routing.find(c.senderName)->channels[size_t(c.senderChannel)];
    // Only a connection in force is undone: a client out of step would otherwise silence a
    // channel another source feeds.
    if (guarded && (feed.sourceChannel < 0 || feed.sourceName != c.sourceName ||
                    (c.sourceChannel >= 0 && feed.sourceChannel != c.sourceChannel)))
        return RoutingResult::refused(Refusal::NotFound, "no connection from " + quoted(c.sourceName) +
                                                             (c.sourceChannel >= 0 ? " CH " + std::to_string(c.sourceChannel + 1)
                                                                                   : std::string()) +
                                                             " to " + quoted(c.senderName) + " CH " +
                                                             std::to_string(c.senderChannel + 1));
    return RoutingResult::appliedAt(0);
}

RoutingResult RoutingService::connect(const std::string& sourceName, int sourceChannel, const std::string& senderName,
                                      int senderChannel)
{
    return change({}, {Crosspoint {sourceName, sourceChannel, senderName, senderChannel}});
}

RoutingResult RoutingService::disconnect(const std::string& senderName, int senderChannel,
                                         const std::string& fromSource, int fromChannel)
{
    if (auto refusal = refusalFor(Caller::Role::Operate))
        return *refusal;
    RoutingResult result;
    {
        std::lock_guard<std::mutex> lock(_queue.mutex());
        const PendingRouting routing(_blocks, _queue);
        const Crosspoint c {fromSource, fromChannel, senderName, senderChannel};
        result = checkUnroute(routing, c, !fromSource.empty());
        if (result.applied()) {
            _queue.pushLocked(mappingCommand(senderName, senderChannel, {}, -1));
            result.revision = _queue.lastTicketLocked();
        }
    }
    logRefusal("Disconnect", result);
    return result;
}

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
            result = checkUnroute(routing, c, !c.sourceName.empty());
            if (!result.applied())
                break;
            batch.push_back(mappingCommand(c.senderName, c.senderChannel, {}, -1));
            routing.play(batch.back());
        }
        for (size_t i = 0; result.applied() && i < adds.size(); ++i) {
            const Crosspoint& c = adds[i];
            result = checkRoute(routing, _commands, c);
            if (!result.applied())
                break;
            batch.push_back(mappingCommand(c.senderName, c.senderChannel, c.sourceName, c.sourceChannel));
            routing.play(batch.back());
        }
        if (result.applied()) {
            for (QueuedCommand& message : batch)
                _queue.pushLocked(std::move(message));
            result.revision = _queue.lastTicketLocked();
        }
    }
    logRefusal("Connection", result);
    return result;
}

RoutingResult RoutingService::disconnectAll()
{
    if (auto refusal = refusalFor(Caller::Role::Operate))
        return *refusal;
    std::lock_guard<std::mutex> lock(_queue.mutex());
    const PendingRouting routing(_blocks, _queue);
    for (const auto& [name, sender] : routing.senders) {
        for (size_t channel = 0; channel < sender.channels.size(); ++channel)
            if (sender.channels[channel].sourceChannel >= 0)
                _queue.pushLocked(mappingCommand(name, int(channel), {}, -1));
        if (!sender.videoSource.empty())
            _queue.pushLocked(videoCommand(name, {}));
    }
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
        if (const std::string problem = RoutingRules::sourceNameProblem(sourceName); !problem.empty())
            result = RoutingResult::refused(Refusal::Invalid, problem);
        else if (!routing.find(senderName))
            result = RoutingResult::refused(Refusal::NotFound, "there is no sender " + quoted(senderName));
        else if (isMonitorName(senderName))
            result = RoutingResult::refused(Refusal::Conflict, "\"Monitor\" plays on the sound card and carries no video");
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
        else {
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
        if (routing.senders.size() >= size_t(RoutingRules::kMaxSenders))
            return RoutingResult::refused(Refusal::Invalid, "at most " + std::to_string(RoutingRules::kMaxSenders) +
                                                                " senders are possible");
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
            std::lock_guard<std::mutex> lock(_queue.mutex());
            result = refusalLocked();
        }
        if (result.applied()) {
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
        if (!routing.find(name)) {
            result = RoutingResult::refused(Refusal::NotFound, "there is no sender " + quoted(name));
        } else {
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
        bool inTables = false;
        bool known = false;
        std::string memory;
        {
            std::lock_guard<std::mutex> lock(_queue.mutex());
            const PendingRouting routing(_blocks, _queue);
            const PendingRouting::Sender* sender = routing.find(senderName);
            known = sender != nullptr;
            inTables = sender && sender->inTables;
            // The delay lines in force beside this one, at the delays their records hold.
            long long others = 0;
            const int rate = _blocks.sampleRate();
            for (const auto& [name, record] : _blocks.ndiSendersData())
                if (name != senderName && !record->monitor)
                    others += RoutingRules::delayLineBytes(
                        int(record->mappings.size()),
                        int(std::lround(record->delayBuffer.delaySeconds.load(std::memory_order_acquire) * 1000.0)),
                        rate);
            if (sender && !isMonitorName(senderName))
                memory = RoutingRules::delayMemoryProblem(
                    RoutingRules::delayLineBytes(int(sender->channels.size()), delayMs, rate), others);
        }
        uint64_t ticket = 0;
        if (!known)
            result = RoutingResult::refused(Refusal::NotFound, "there is no sender " + quoted(senderName));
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
    std::string reason;
    if (!_session.restoreSavedChannelMappings(path, &reason))
        return RoutingResult::refused(Refusal::Failed, reason);
    return RoutingResult::appliedAt(0);
}

RoutingResult RoutingService::awaitInForce(const RoutingResult& result, std::chrono::milliseconds limit) const
{
    if (!result.applied() || result.revision == 0)
        return result;
    if (!_state.waitFor(result.revision, limit))
        return RoutingResult::refused(Refusal::Failed, "the engine did not put the change in force in time");
    if (std::string reason = _state.refusalOf(result.revision); !reason.empty())
        return RoutingResult::refused(Refusal::Conflict, std::move(reason));
    return result;
}
