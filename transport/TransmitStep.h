// The transmit step: fills every sender's frame from the blocks received, delays and sends it.
#pragma once

#include "records/RoutingTables.h"
#include "records/SourceTable.h"

#include <cstdint>
#include <vector>

struct NDISenderData;

// Threads: see THREADS.md (transmit step). Clock thread only; allocates nothing and takes no
// lock of its own (the NDI send takes the library's).
class TransmitStep {
public:
    TransmitStep(SenderRecords& senders, const SourceTable& sources);
    virtual ~TransmitStep() = default;

    // Every sender channel's feed resolved from the mappings to its source's container and
    // frame-ready flag (NDISenderData::feeds): after any change of the mappings, the senders or
    // the sources' containers, before the next run. Allocates nothing.
    void resolveRoutes();
    // One sender channel's feed resolved again: after a change of its gains, polarities, fader or
    // mute that leaves its inputs as they were (the routes counted stay right).
    void resolveChannel(NDISenderData& record, size_t index);
    // Fills, delays and sends every sender's block from the feeds last resolved.
    void run();
    // Queue step, once the commands are applied: marks the sources that a sender channel still
    // fades out, so that they stay received for one more block.
    void markHeldSources();
    // Clock thread: whether a sender channel still reads the container (a source's container
    // must outlive that).
    bool feedsFrom(const FramesContainer* container) const;
    void setFormat(int32_t sampleRate, int32_t blockSize);
    // Whether the senders' meters are fed (on unless a benchmark weighs their cost).
    void setMetering(bool on) { metering = on; }

private:
    SenderRecords& _ndiSendersData;
    const SourceTable& _sources;
    int32_t sampleRate = 0;
    int32_t blockSize = 0;
    bool metering = true;
    // The containers marked held last time: only these are cleared, not every source's. A lane
    // still fading a container out keeps its slot, so none of these is destroyed in between.
    std::vector<FramesContainer*> held_;
};
