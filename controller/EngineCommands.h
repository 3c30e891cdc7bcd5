// The command side: what the bridge, discovery and the mapping file ask of the engine, turned
// into commands for the clock thread.
#pragma once

#include "controller/QueuedCommand.h"
#include "controller/BlockEngine.h"
#include "controller/CommandQueue.h"
#include "controller/EngineListener.h"
#include "controller/Housekeeping.h"
#include "controller/MappingFile.h"
#include "controller/SignalReport.h"
#include "input/NDISourceFinder.h"

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <vector>

// Threads: any thread but the clock thread (THREADS.md). Each operation reads the tables under
// the model lock and queues what changes them; nothing here writes a table the clock thread
// owns, except the two that discovery and the GUI thread have always changed under the model
// lock (a tracked source's presence, a sender's video source cleared).
class EngineCommands : private NDISourceFinder::Listener {
public:
    EngineCommands(CommandQueue& queue, BlockEngine& blocks, Housekeeping& housekeeping, EngineListener* listener);

    // Discovery's listener (this object).
    NDISourceFinder::Listener& discoveryListener() { return *this; }

    // Prepares a sender (buffer, NDI sender) on the caller's thread and queues it. A sender the
    // library would not make is queued all the same, logged and reported failed.
    void addSender(const std::string& name, int numChannels);
    // As addSender, for the routing service: once the sender is made, `refusalLocked` is asked
    // under the model lock; a reason it gives drops the sender unqueued (0), else its ticket.
    uint64_t addSenderUnless(const std::string& name, int numChannels, const std::function<std::string()>& refusalLocked);
    // Appends one command, or a batch that nothing may come between.
    void queueMessage(QueuedCommand message);
    void queueBatch(std::deque<QueuedCommand>& batch);
    // Tests: the queued commands, taken out unapplied; the caller releases their NDI senders.
    std::deque<QueuedCommand> takeQueuedMessages();

    // Sets the sender's delay; its audio ring is rebuilt on the housekeeping thread and swapped
    // in by the queue. False when there is no such sender or the delay is out of range.
    // `ticket`, when given, is set to the command that marks the new value in force.
    bool setSenderDelay(const std::string& senderName, int delayMs, uint64_t* ticket = nullptr);

    // A mapping file put in force in place: senders it drops are removed, new ones made on this
    // thread and added, kept ones (same name) stay on the network and change what differs
    // (each channel's inputs, level and label, video source, delay; a channel count by a new
    // record that takes over their NDI sender), and the source labels and the listen become the
    // file's (a listen only while a sound card plays). Routes from the engine's own senders are refused with a warning. Queued in one
    // batch, with SendersInitialized last naming the load when `load` > 0 (start-up queues its
    // own). A file that matches what is in force queues nothing audible.
    void queueMappingFile(const MappingFile::Content& content, uint64_t load);

    // The levels of every sender's channels and of every source the engine knows, with what
    // its receiver reports; starts the meters' next period. Holds the model lock briefly.
    void readSignals(SignalReport& report);
    // The ticket of the last routing command still queued, 0 when none (the stop waits for it,
    // so that the last save holds a route linked a moment before the stop).
    uint64_t lastQueuedRouting();
    // Caller holds the model lock: whether the full name is one of this engine's own senders,
    // as the library announces it (queued ones included: the library announces them at once).
    bool isOwnSourceLocked(const std::string& fullName) const;

    // Discovery's reports (discovery thread; counts also from probe workers).
    void sourceListChanged(const std::set<std::string>& sources) override;
    void updateSourceChannelCounts(const std::string& name, int channels) override;

private:
    std::unique_lock<std::mutex> lockModel() override { return std::unique_lock<std::mutex>(_queue.mutex()); }
    bool isOwnSource(const std::string& fullName) override { return isOwnSourceLocked(fullName); }
    bool sendersBeingMade() override { return _sendersBeingMade.load(std::memory_order_acquire) > 0; }
    void sourceUse(const std::string& name, bool& received, int32_t& known) override;

    // Caller holds the model lock: the name of the own sender announced as fullName, or null.
    const std::string* ownSenderNamed(const std::string& fullName) const;
    // After a sender is made, holding no engine lock: a sender the library would not make is
    // logged, and the page told either way.
    void reportSenderMade(const SenderData& sender);
    void reportSenderMade(const std::string& name, const std::string& failure);
    // Caller holds the model lock: whether the next new source, after `alsoNew` others of the
    // same report and `alsoMade` threads made for them, needs a receive-task thread made for it.
    bool newSourceNeedsTask(size_t alsoNew, size_t alsoMade) const;
    // Caller holds the model lock: the routes and video source of a file's sender, less those
    // from the engine's own senders (named in `refused`); `batch` holds the senders still queued.
    MappingFile::Sender checkedSenderLocked(const MappingFile::Sender& sender,
                                            const std::deque<QueuedCommand>& batch,
                                            std::vector<std::string>& refused) const;
    void warnAll(const std::vector<std::string>& lines);

    CommandQueue& _queue;
    BlockEngine& _blocks;
    Housekeeping& _housekeeping;
    EngineListener* _listener;
    // Threads making NDI senders that are not queued yet: discovery holds back names it has not
    // seen before while any is, since they may be this engine's own.
    std::atomic<int> _sendersBeingMade {0};

    friend class MakingSenders;
};
