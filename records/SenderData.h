// A complete sender as it travels in a SenderAdded command.
#pragma once

#include "records/NDISenderData.h"
#include "records/RoutingTables.h"

#include <memory>
#include <string>
#include <vector>

struct SenderData {
    explicit SenderData(std::string senderName);

    // Prepares the record: channels resized, a zeroed buffer of numChannels x samplesPerBlock,
    // and, when makeSender, the NDI sender created (except for "Monitor") with the full name the
    // library gives it, or the record's failure set when the library makes none (a record that
    // is to take over a sender on the network makes none). Calling thread; nobody else sees it
    // yet.
    void setupNdiSenderData(int numChannels, int sampleRate, int samplesPerBlock, bool makeSender = true);

    std::string name;
    std::unique_ptr<NDISenderData> senderRecord;

    // The table entry the record becomes once queued (CommandQueue), linked in by the clock
    // thread without allocating.
    bool nodesMade = false;
    SenderRecords::node_type recordNode;
    // The record, wherever it is held now; its routes and video source travel in it.
    NDISenderData* record() const
    {
        if (!nodesMade)
            return senderRecord.get();
        return recordNode ? recordNode.mapped().get() : nullptr;
    }
};

// The reserved sender played on the local output instead of the network.
inline constexpr const char* kMonitorSender = "Monitor";
// Where a name comes in (a request, a file, a table's key): whether it is the monitor mix's.
// Past that, a record says what it is (NDISenderData::monitor).
inline bool isMonitorName(const std::string& name)
{
    return name == kMonitorSender;
}
// What the page shows of a sender the NDI library would not make.
inline constexpr const char* kSenderNotOnNetwork = "not on the network";
