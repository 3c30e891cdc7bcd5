// A complete sender as it travels in a SENDER_ADDED message.
#pragma once

#include "records/ChannelMapping.h"
#include "records/NDISenderData.h"

#include <memory>
#include <string>
#include <vector>

struct SenderData {
    explicit SenderData(std::string senderName);

    // Prepares the record: mappings resized, a zeroed buffer of numChannels x samplesPerBlock,
    // and the NDI sender created (except for "Monitor") with the full name the library gives it,
    // or the record's failure set when the library makes none. Calling thread; nobody else sees
    // it yet.
    void setupNdiSenderData(int numChannels, int sampleRate, int samplesPerBlock);

    std::string name;
    std::unique_ptr<NDISenderData> senderRecord;
    std::vector<ChannelMapping> channelMappings;
    std::string videoSource;
};

// The reserved sender played on the local output instead of the network.
inline constexpr const char* kMonitorSender = "Monitor";
// What the page shows of a sender the NDI library would not make.
inline constexpr const char* kSenderNotOnNetwork = "not on the network";
