// A complete sender as it travels in a SENDER_ADDED message.
#pragma once

#include "controller/ChannelMapping.h"
#include "controller/NDISenderData.h"

#include <memory>
#include <string>
#include <vector>

struct SenderData {
    explicit SenderData(std::string senderName);

    // Prepares the record: mappings resized, a zeroed buffer of numChannels x samplesPerBlock,
    // and the NDI sender created (except for "Monitor"). Calling thread; nobody else sees it yet.
    void setupNdiSenderData(int numChannels, int sampleRate, int samplesPerBlock);

    std::string name;
    std::unique_ptr<NDISenderData> senderRecord;
    std::vector<ChannelMapping> channelMappings;
    std::string videoSource;
};

// The reserved sender played on the local output instead of the network.
inline constexpr const char* kMonitorSender = "Monitor";
