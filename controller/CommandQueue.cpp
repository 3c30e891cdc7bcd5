// The commands other threads queue for the clock thread, in order, under the model lock.
#include "controller/CommandQueue.h"

#include "records/NDISenderData.h"

#include <utility>

CommandQueue::CommandQueue()
{
    items_.reserve(256);
}

void CommandQueue::prepare(QueuedCommand& message)
{
    // The nodes are made in maps of the tables' own types, so the clock thread links them in
    // without allocating.
    if (SenderData* sender = message.senderData(); sender && !sender->nodesMade) {
        SenderData& data = *sender;
        // The monitor mix is played locally: it never carries video.
        if (data.senderRecord && data.senderRecord->monitor)
            data.senderRecord->videoSource.clear();
        SenderRecords records;
        records.emplace(data.name, std::move(data.senderRecord));
        data.recordNode = records.extract(data.name);
        data.nodesMade = true;
    }
    auto* added = message.as<command::SourceAdded>();
    if (added && added->data && !added->data->nodesMade) {
        SourceData& data = *added->data;
        data.indexEntry = SourceTable::makeEntry(added->source);
        data.nodesMade = true;
    }
}

void CommandQueue::pushLocked(QueuedCommand message)
{
    trimLocked();
    prepare(message);
    message.ticket = ++lastTicket_;
    items_.push_back(std::move(message));
}

void CommandQueue::push(QueuedCommand message)
{
    // Made before the lock: the clock thread's try-lock should seldom find it taken.
    prepare(message);
    std::lock_guard<std::mutex> lock(mutex_);
    pushLocked(std::move(message));
}

void CommandQueue::pushBatch(std::deque<QueuedCommand>& batch)
{
    for (auto& message : batch)
        prepare(message);
    std::lock_guard<std::mutex> lock(mutex_);
    for (auto& message : batch)
        pushLocked(std::move(message));
    batch.clear();
}

void CommandQueue::trim()
{
    std::vector<QueuedCommand> applied;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (applied_ == 0)
            return;
        // Moved out whole, so that what the commands still own is freed outside the lock.
        applied.reserve(applied_);
        for (size_t i = 0; i < applied_; ++i)
            applied.push_back(std::move(items_[i]));
        items_.erase(items_.begin(), items_.begin() + long(applied_));
        applied_ = 0;
    }
}

void CommandQueue::trimLocked()
{
    if (applied_ == 0)
        return;
    items_.erase(items_.begin(), items_.begin() + long(applied_));
    applied_ = 0;
}

std::deque<QueuedCommand> CommandQueue::takeLocked()
{
    std::deque<QueuedCommand> taken;
    for (size_t i = applied_; i < items_.size(); ++i)
        taken.push_back(std::move(items_[i]));
    items_.clear();
    applied_ = 0;
    return taken;
}
