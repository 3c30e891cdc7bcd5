// The commands other threads queue for the clock thread, in order, under the model lock.
#include "controller/CommandQueue.h"

#include "records/NDISenderData.h"

#include <utility>

CommandQueue::CommandQueue()
{
    items_.reserve(256);
}

void CommandQueue::prepare(AudioControllerMessage& message)
{
    // The nodes are made in maps of the tables' own types, so the clock thread links them in
    // without allocating.
    if ((message.type == SENDER_ADDED || message.type == SENDER_RESHAPED) && message.senderData &&
        !message.senderData->nodesMade) {
        SenderData& data = *message.senderData;
        // The monitor mix is played locally: it never carries video.
        if (data.senderRecord && data.senderRecord->monitor)
            data.senderRecord->videoSource.clear();
        SenderRecords records;
        records.emplace(data.name, std::move(data.senderRecord));
        data.recordNode = records.extract(data.name);
        data.nodesMade = true;
    }
    if (message.type == SOURCE_ADDED && message.sourceData && !message.sourceData->nodesMade) {
        SourceData& data = *message.sourceData;
        const std::string& name = message.sourceKey;
        SourceFrames frames;
        frames.emplace(name, std::move(data.framesContainer));
        data.framesNode = frames.extract(name);
        SourceTracking tracking;
        tracking.emplace(name, SourceTrackingInfo {});
        data.trackingNode = tracking.extract(name);
        data.nodesMade = true;
    }
}

void CommandQueue::pushLocked(AudioControllerMessage message)
{
    trimLocked();
    prepare(message);
    message.ticket = ++lastTicket_;
    items_.push_back(std::move(message));
}

void CommandQueue::push(AudioControllerMessage message)
{
    // Made before the lock: the clock thread's try-lock should seldom find it taken.
    prepare(message);
    std::lock_guard<std::mutex> lock(mutex_);
    pushLocked(std::move(message));
}

void CommandQueue::pushBatch(std::deque<AudioControllerMessage>& batch)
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
    std::vector<AudioControllerMessage> applied;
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

std::deque<AudioControllerMessage> CommandQueue::takeLocked()
{
    std::deque<AudioControllerMessage> taken;
    for (size_t i = applied_; i < items_.size(); ++i)
        taken.push_back(std::move(items_[i]));
    items_.clear();
    applied_ = 0;
    return taken;
}
