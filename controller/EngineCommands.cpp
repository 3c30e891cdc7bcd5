// The command side: what the bridge, discovery and the mapping file ask of the engine, turned
// into commands for the clock thread.
#include "controller/EngineCommands.h"

#include "records/NDISenderData.h"
#include "records/ProgramState.h"
#include "controller/RoutingRules.h"

#include <QDebug>
#include <QString>

#include <algorithm>
#include <cmath>
#include <chrono>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <utility>

namespace {

// A name from the network, a file or the user, as the log shows it.
std::string quotedText(const std::string& text)
{
    return '"' + text + '"';
}

void warn(const std::string& line)
{
    qWarning().noquote() << QString::fromStdString(line);
}


}  // namespace

// Counts a thread that is making NDI senders until they are queued: discovery holds back names
// it has not seen before while any is, since they may be this engine's own.
class MakingSenders {
public:
    explicit MakingSenders(EngineCommands& commands) : count_(commands._sendersBeingMade)
    {
        count_.fetch_add(1, std::memory_order_acq_rel);
    }
    ~MakingSenders() { count_.fetch_sub(1, std::memory_order_acq_rel); }
    MakingSenders(const MakingSenders&) = delete;
    MakingSenders& operator=(const MakingSenders&) = delete;

private:
    std::atomic<int>& count_;
};

EngineCommands::EngineCommands(CommandQueue& queue, BlockEngine& blocks, Housekeeping& housekeeping,
                               EngineListener* listener)
    : _queue(queue), _blocks(blocks), _housekeeping(housekeeping), _listener(listener)
{
}

// ---- senders and commands --------------------------------------------------------------------

void EngineCommands::addSender(const std::string& name, int numChannels)
{
    // Announced on the network from here, in the tables only once queued and applied.
    const MakingSenders making(*this);
    command::SenderAdded added(name);
    added.data->setupNdiSenderData(numChannels, _blocks.sampleRate(), _blocks.blockSize());
    reportSenderMade(*added.data);
    queueMessage(std::move(added));
}

uint64_t EngineCommands::addSenderUnless(const std::string& name, int numChannels,
                                         const std::function<std::string()>& refusalLocked)
{
    const MakingSenders making(*this);
    QueuedCommand message = command::SenderAdded(name);
    message.senderData()->setupNdiSenderData(numChannels, _blocks.sampleRate(), _blocks.blockSize());
    const NDISenderData* made = message.senderData()->record();
    const std::string failure = made ? made->failure : std::string();
    uint64_t ticket = 0;
    {
        std::lock_guard<std::mutex> lock(_queue.mutex());
        if (refusalLocked().empty()) {
            _queue.pushLocked(std::move(message));
            ticket = _queue.lastTicketLocked();
        }
    }
    if (ticket == 0) {
        // Never queued: nobody else has seen it.
        NDISenderData* record = message.senderData() ? message.senderData()->record() : nullptr;
        if (record && record->sendInstance) {
            NDIlib_send_destroy(record->sendInstance);
            record->sendInstance = nullptr;
        }
        return 0;
    }
    reportSenderMade(name, failure);
    return ticket;
}

void EngineCommands::reportSenderMade(const SenderData& sender)
{
    if (const NDISenderData* record = sender.record())
        reportSenderMade(sender.name, record->failure);
}

void EngineCommands::reportSenderMade(const std::string& name, const std::string& failure)
{
    if (isMonitorName(name))
        return;
    // The sender stays in the routing (its file keeps it), but the library has nothing to send
    // it through; its own reason, when it gives one, is on standard error just before this.
    if (!failure.empty())
        warn("Cannot create NDI sender " + quotedText(name) + " (" + NdiLibrary::current().kindText() +
             " made none): it is " + failure + " and nothing is sent to it");
    if (_listener)
        _listener->senderStateInUI(name, failure);
}

void EngineCommands::queueMessage(QueuedCommand message)
{
    _queue.push(std::move(message));
}

void EngineCommands::queueBatch(std::deque<QueuedCommand>& batch)
{
    _queue.pushBatch(batch);
}

std::deque<QueuedCommand> EngineCommands::takeQueuedMessages()
{
    std::lock_guard<std::mutex> lock(_queue.mutex());
    return _queue.takeLocked();
}

uint64_t EngineCommands::lastQueuedRouting()
{
    std::lock_guard<std::mutex> lock(_queue.mutex());
    uint64_t last = 0;
    for (const QueuedCommand& message : _queue)
        if (message.effects().routing)
            last = message.ticket;
    return last;
}

// ---- the page's operations -------------------------------------------------------------------

bool EngineCommands::setSenderDelay(const std::string& senderName, int delayMs, uint64_t* ticket)
{
    // Beyond the limit, the ring alone would take gigabytes.
    if (!RoutingRules::delayProblem(delayMs).empty()) {
        qWarning().noquote() << "Refusing a delay of" << delayMs << "ms for" << QString::fromStdString(senderName)
                             << ": delays go up to" << RoutingRules::kMaxDelayMs << "ms either way";
        return false;
    }
    const double seconds = double(delayMs) / 1000.0;
    int channels = 0;
    {
        std::lock_guard<std::mutex> lock(_queue.mutex());
        const auto it = _blocks.ndiSendersData().find(senderName);
        if (it == _blocks.ndiSendersData().end())
            return false;
        // Read at once by the video pass and the mapping file; the audio follows with its ring.
        it->second->delayBuffer.delaySeconds.store(seconds, std::memory_order_release);
        // The frame itself is the clock thread's (its ring swaps it whole every block); the
        // sender's channel count is that of its mappings, which change only under this lock.
        channels = int(it->second->channels.size());
        // The value is in force from here; this command, without a ring, only marks the revision
        // from which the routing state shows it.
        _queue.pushLocked(command::DelayChanged {senderName, nullptr});
        if (ticket)
            *ticket = _queue.lastTicketLocked();
    }
    // The new ring is built off the clock thread and swapped in by the queue; changes of one
    // sender arrive in the order they were made, since the housekeeping thread runs them in turn.
    const int rate = _blocks.sampleRate();
    const int block = _blocks.blockSize();
    auto build = [this, senderName, seconds, rate, block, channels] {
        queueMessage(command::DelayChanged {senderName, std::make_unique<AudioDelayRing>(seconds, rate, block, channels)});
    };
    if (_housekeeping.onThisThread())
        build();
    else
        _housekeeping.post(std::move(build));
    return true;
}

// ---- a mapping file's senders ----------------------------------------------------------------

void EngineCommands::queueMappingFile(const MappingFile::Content& content, uint64_t load)
{
    const MakingSenders making(*this);
    const std::unordered_map<std::string, int> delays = MappingFile::delaysOf(content);
    const auto delayOf = [&](const std::string& name) {
        const auto found = delays.find(name);
        return found == delays.end() ? 0 : found->second;
    };
    // The senders in force and their channel counts, as they stand now.
    std::unordered_map<std::string, size_t> inForce;
    {
        std::lock_guard<std::mutex> lock(_queue.mutex());
        for (const auto& [name, record] : _blocks.ndiSendersData())
            inForce.emplace(name, record->channels.size());
    }
    // New senders and kept ones of another channel count get their records here, off the
    // clock thread and outside the lock; only a new one gets an NDI sender.
    std::deque<QueuedCommand> made;
    for (const MappingFile::Sender& sender : content.senders) {
        const auto kept = inForce.find(sender.name);
        const bool reshaped = kept != inForce.end() && kept->second != sender.channels.size();
        if (kept != inForce.end() && !reshaped)
            continue;
        QueuedCommand message = reshaped ? QueuedCommand(command::SenderReshaped(sender.name))
                                         : QueuedCommand(command::SenderAdded(sender.name));
        SenderData& data = *message.senderData();
        // The saved delay is in the record before it goes in: the sender's first block is
        // delayed, and a save made at any moment after this writes the delay back. "Monitor"
        // plays undelayed: it keeps its delay for the file, without a ring.
        DelayBuffer& line = data.senderRecord->delayBuffer;
        const int delay = delayOf(sender.name);
        if (!isMonitorName(sender.name))
            line.delaySeconds.store(double(delay) / 1000.0, std::memory_order_release);
        data.setupNdiSenderData(int(sender.channels.size()), _blocks.sampleRate(), _blocks.blockSize(), !reshaped);
        if (isMonitorName(sender.name))
            line.delaySeconds.store(double(delay) / 1000.0, std::memory_order_release);
        if (!reshaped)
            reportSenderMade(data);
        made.push_back(std::move(message));
    }

    std::vector<std::string> refused;
    std::vector<std::pair<std::string, int>> delayChanges;
    {
        std::lock_guard<std::mutex> lock(_queue.mutex());
        std::deque<QueuedCommand> batch;
        std::set<std::string> inFile;
        for (const MappingFile::Sender& sender : content.senders)
            inFile.insert(sender.name);
        // Senders the file drops go first, so that nothing of theirs outlives the load.
        for (const auto& [name, record] : _blocks.ndiSendersData())
            if (inFile.count(name) == 0)
                batch.emplace_back(command::SenderRemoved {name});
        size_t next = 0;
        for (const MappingFile::Sender& fileSender : content.senders) {
            const MappingFile::Sender sender = checkedSenderLocked(fileSender, made, refused);
            const bool madeHere = next < made.size() && made[next].senderData()->name == sender.name;
            if (madeHere) {
                NDISenderData& record = *made[next].senderData()->record();
                record.channels = sender.channels;
                record.videoSource = sender.videoSource;
                batch.push_back(std::move(made[next++]));
                continue;
            }
            // Kept as it is: what differs changes in place, each with the fades of a change
            // made from the page.
            const auto kept = _blocks.ndiSendersData().find(sender.name);
            if (kept == _blocks.ndiSendersData().end())
                continue;  // gone meanwhile
            const std::vector<SenderChannel>& channels = kept->second->channels;
            for (size_t channel = 0; channel < sender.channels.size() && channel < channels.size(); ++channel)
                if (sender.channels[channel] != channels[channel])
                    batch.emplace_back(
                        command::SenderChannelChanged {sender.name, int32_t(channel), sender.channels[channel]});
            const std::string& current = kept->second->videoSource;
            if (!kept->second->monitor && current != sender.videoSource) {
                batch.emplace_back(command::VideoSourceChanged {sender.name, sender.videoSource});
            }
            const auto record = _blocks.ndiSendersData().find(sender.name);
            if (record != _blocks.ndiSendersData().end()) {
                const double seconds = record->second->delayBuffer.delaySeconds.load(std::memory_order_acquire);
                const int delay = delayOf(sender.name);
                if (int(std::lround(seconds * 1000.0)) != delay)
                    delayChanges.emplace_back(sender.name, delay);
            }
        }
        // The file's source labels replace those in force, each change marked by its command.
        const SourceChannelLabels& labels = _blocks.sourceLabels();
        std::vector<std::string> relabelled;
        for (const auto& [source, list] : labels)
            if (content.sourceLabels.count(source) == 0)
                relabelled.push_back(source);
        for (const auto& [source, list] : content.sourceLabels) {
            const auto held = labels.find(source);
            if (held == labels.end() || held->second != list)
                relabelled.push_back(source);
        }
        for (const std::string& source : relabelled) {
            const auto wanted = content.sourceLabels.find(source);
            _blocks.setSourceLabelsLocked(source, wanted == content.sourceLabels.end() ? std::vector<std::string>()
                                                                                        : wanted->second);
        }
        if (!relabelled.empty())
            batch.emplace_back(command::SourceLabelChanged {});
        // A listen plays only on a sound card: without one the file's is let go, as a request
        // for it would be refused.
        RoutingSnapshot::Listen listen = content.listen;
        if (listen.kind != RoutingSnapshot::Listen::Kind::None && !_blocks.playsOutput()) {
            refused.push_back("Not listening to " + quotedText(listen.name) + " CH " +
                              std::to_string(listen.channel + 1) + ": no sound card");
            listen = RoutingSnapshot::Listen();
        }
        if (listen.kind == RoutingSnapshot::Listen::Kind::SourceChannel && ownSenderNamed(listen.name))
            listen = RoutingSnapshot::Listen();
        if (listen != _blocks.listen())
            batch.emplace_back(command::ListenChanged {std::move(listen)});
        if (load != 0)
            batch.emplace_back(command::SendersInitialized {load});
        for (auto& message : batch)
            _queue.pushLocked(std::move(message));
    }
    // After the batch: a delay's ring is built for the sender as the batch leaves it.
    for (const auto& [name, delay] : delayChanges)
        setSenderDelay(name, delay);
    warnAll(refused);
}

MappingFile::Sender EngineCommands::checkedSenderLocked(const MappingFile::Sender& fileSender,
                                                        const std::deque<QueuedCommand>& batch,
                                                        std::vector<std::string>& refused) const
{
    // The batch's senders are not in the tables yet: they are looked for among its own.
    const auto ownName = [&](const std::string& source) -> const std::string* {
        if (source.empty())
            return nullptr;
        for (const QueuedCommand& message : batch)
            if (const SenderData* data = message.senderData(); data && data->record() && data->record()->fullName == source)
                return &data->name;
        return ownSenderNamed(source);
    };
    MappingFile::Sender sender = fileSender;
    for (size_t channel = 0; channel < sender.channels.size(); ++channel) {
        std::vector<Crosspoint>& inputs = sender.channels[channel].inputs;
        for (auto input = inputs.begin(); input != inputs.end();) {
            const std::string* own = ownName(input->sourceName);
            if (!own) {
                ++input;
                continue;
            }
            refused.push_back("Refused route from " + quotedText(input->sourceName) + " to " +
                              quotedText(sender.name) + " CH " + std::to_string(channel + 1) +
                              ": the source is this application's own sender " + quotedText(*own));
            input = inputs.erase(input);
        }
    }
    if (const std::string* own = ownName(sender.videoSource)) {
        refused.push_back("Refused video from " + quotedText(sender.videoSource) + " to " + quotedText(sender.name) +
                          ": the source is this application's own sender " + quotedText(*own));
        sender.videoSource.clear();
    }
    return sender;
}

void EngineCommands::warnAll(const std::vector<std::string>& lines)
{
    for (const std::string& line : lines)
        warn(line);
}

// ---- discovery -------------------------------------------------------------------------------

void EngineCommands::sourceListChanged(const std::set<std::string>& sources)
{
    std::lock_guard<std::mutex> lock(_queue.mutex());
    // Each known source's presence as it will stand: as the clock thread last applied it, then
    // as the presence commands still queued leave it. Discovery writes nothing of the tables.
    // The names are the slots' and the commands' own, which stay put while the lock is held.
    struct Known {
        bool present = false;
        bool listed = false;
    };
    std::unordered_map<std::string_view, Known> known;
    known.reserve(_blocks.sources().inUse() + _queue.size());
    for (const SourceSlot& slot : _blocks.sources().list())
        if (slot.inUse)
            known[slot.name].present = slot.active;
    for (const QueuedCommand& message : _queue) {
        if (const auto* added = message.as<command::SourceAdded>())
            known[added->source].present = true;
        else if (const auto* gone = message.as<command::SourceRemoved>())
            known[gone->source].present = false;
    }
    for (const std::string& name : sources)
        if (const auto seen = known.find(name); seen != known.end())
            seen->second.listed = true;
    std::deque<QueuedCommand> removals;
    std::deque<QueuedCommand> additions;
    size_t newNames = 0;
    size_t madeTasks = 0;
    for (const auto& [name, source] : known) {
        // One that left earlier was removed then: every later change would queue it again.
        if (source.present && !source.listed)
            removals.emplace_back(command::SourceRemoved {std::string(name)});
    }
    for (const std::string& name : sources) {
        const auto seen = known.find(name);
        // Known: it has a slot, or one is queued for it.
        const bool hasSlot = seen != known.end();
        if (hasSlot && seen->second.present)
            continue;
        command::SourceAdded message(name);
        message.data->reuse = hasSlot;
        if (!hasSlot) {
            // A source that makes the receive-task slots one more brings the slot's thread,
            // so the clock thread never starts one.
            if (newSourceNeedsTask(newNames, madeTasks)) {
                message.data->receiveTask = std::make_unique<TaskThread>(true, "vltrn-receive");
                ++madeTasks;
            }
            ++newNames;
        }
        additions.push_back(std::move(message));
    }
    for (auto& message : removals)
        _queue.pushLocked(std::move(message));
    for (auto& message : additions)
        _queue.pushLocked(std::move(message));
}

void EngineCommands::updateSourceChannelCounts(const std::string& name, int channels)
{
    queueMessage(command::SourceChannelsChanged {name, channels});
}

void EngineCommands::sourceUse(const std::string& name, bool& received, int32_t& known)
{
    // A routed source is left to its routing receiver, even in the seconds before the routing
    // starts: a probe then would be one more connection for nothing.
    received = false;
    known = -1;
    const SourceSlot* slot = _blocks.sources().find(name);
    if (slot) {
        known = slot->numChannels;
        received = slot->routes > 0;
    }
    received = received || _blocks.isVideoSourceConnected(name) || (!slot && _blocks.routesFrom(name) > 0);
    // A route or video source still queued counts as well: its receiver comes with the next
    // block, and a probe now would be one more connection for nothing.
    for (const QueuedCommand& message : _queue) {
        if (received)
            break;
        if (const auto* route = message.as<command::SenderChannelChanged>())
            received = route->channel.inputs.end() !=
                       std::find_if(route->channel.inputs.begin(), route->channel.inputs.end(),
                                    [&name](const Crosspoint& input) { return input.sourceName == name; });
        else if (const auto* listen = message.as<command::ListenChanged>())
            received = listen->listen.kind == RoutingSnapshot::Listen::Kind::SourceChannel &&
                       listen->listen.name == name;
        else if (const auto* video = message.as<command::VideoSourceChanged>())
            received = video->source == name;
    }
}

bool EngineCommands::newSourceNeedsTask(size_t alsoNew, size_t alsoMade) const
{
    // New sources take slots given back first; the list, and with it the task slots (N records,
    // N / 8 + 1), grows past the sources held only once none is left. The clock thread gives
    // slots back only with the queue empty, so what is queued here was counted right.
    size_t queuedNew = 0;
    size_t carried = 0;
    for (const auto& message : _queue) {
        const auto* added = message.as<command::SourceAdded>();
        if (!added || !added->data)
            continue;
        if (added->data->receiveTask)
            ++carried;
        if (!_blocks.sources().find(added->source) && !added->data->reuse)
            ++queuedNew;
    }
    const size_t records = std::max(_blocks.sources().list().size(), _blocks.sources().inUse() + queuedNew + alsoNew + 1);
    const size_t needed = records / ReceiveStep::kRecordsPerTask + 1;
    const size_t available = _blocks.receiveTaskCount() + _blocks.spareTaskCount() + carried + alsoMade;
    return needed > available;
}

bool EngineCommands::isOwnSourceLocked(const std::string& fullName) const
{
    return ownSenderNamed(fullName) != nullptr;
}

const std::string* EngineCommands::ownSenderNamed(const std::string& fullName) const
{
    // Monitor and senders the library did not make have no full name.
    if (fullName.empty())
        return nullptr;
    for (const auto& [name, record] : _blocks.ndiSendersData())
        if (record && record->fullName == fullName)
            return &name;
    for (const QueuedCommand& message : _queue)
        if (const auto* added = message.as<command::SenderAdded>();
            added && added->data && added->data->record() && added->data->record()->fullName == fullName)
            return &added->data->name;
    return nullptr;
}

// ---- what the page shows of the signal ---------------------------------------------------------

void EngineCommands::readSignals(SignalReport& report)
{
    // Under the model lock no sender or source leaves the tables; the clock thread only
    // try-locks it, so its commands wait at most one block.
    std::lock_guard<std::mutex> lock(_queue.mutex());
    report.senderCount = 0;
    for (const auto& [name, record] : _blocks.ndiSendersData()) {
        if (report.senderCount == report.senders.size())
            report.senders.emplace_back();
        SignalReport::Sender& sender = report.senders[report.senderCount++];
        sender.name = name;
        record->meters->read(sender.peaks);
    }
    report.sourceCount = 0;
    for (const SourceSlot& record : _blocks.sources().list()) {
        if (!record.inUse || !record.container)
            continue;
        FramesContainer& container = *record.container;
        if (report.sourceCount == report.sources.size())
            report.sources.emplace_back();
        SignalReport::Source& source = report.sources[report.sourceCount++];
        source.name = record.name;
        source.active = record.active;
        source.routed = record.routes > 0 || _blocks.isVideoSourceConnected(record.name);
        // Blocks first: peaks published with a block are then never older than the count.
        source.blocks = container.blocksCaptured.load(std::memory_order_acquire);
        source.connections = container.connections.load(std::memory_order_relaxed);
        source.dropped = container.droppedFrames.load(std::memory_order_relaxed);
        container.meters.read(source.peaks);
    }
}
