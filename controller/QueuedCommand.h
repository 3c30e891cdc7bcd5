// One queued command for the clock thread; owns its payload, moved and never copied.
#pragma once

#include "controller/CommandKind.h"
#include "records/SenderData.h"
#include "controller/SourceData.h"
#include "records/AudioDelayRing.h"

#include <cstdint>
#include <memory>
#include <string>

struct QueuedCommand {
    // sourceKey and senderKey are both name; SOURCE_ADDED, SENDER_ADDED and SENDER_RESHAPED get
    // a new payload.
    QueuedCommand(CommandKind messageType, std::string name);
    QueuedCommand(QueuedCommand&&) = default;
    QueuedCommand& operator=(QueuedCommand&&) = default;
    QueuedCommand(const QueuedCommand&) = delete;
    QueuedCommand& operator=(const QueuedCommand&) = delete;

    CommandKind type;
    std::string sourceKey;
    std::string senderKey;
    std::unique_ptr<SourceData> sourceData;
    std::unique_ptr<SenderData> senderData;
    int32_t channelCount = 0;
    std::string sourceName;
    std::string senderName;
    int32_t sourceChannel = 0;
    int32_t senderChannel = 0;
    // RECEIVER_CREATED: the receiver and synchroniser made for sourceKey, owned until applied.
    NDIlib_recv_instance_t recv = nullptr;
    NDIlib_framesync_instance_t frameSync = nullptr;
    // RECEIVER_CREATED: the bandwidth the receiver asks for.
    int32_t bandwidth = 0;
    // DELAY_CHANGED: the new audio ring of senderKey; after applying, the ring it replaced.
    // None: only the delay's value changed (it is in the record already); the ring follows.
    std::unique_ptr<AudioDelayRing> delayRing;
    // Its place in the order of every command queued (from 1), set when it is queued: once the
    // engine has applied it, the routing state's revision is at least this.
    uint64_t ticket = 0;
};
