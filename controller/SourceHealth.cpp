// The state the page shows for each source: receiving, no audio, or lost.
#include "controller/SourceHealth.h"

#include "records/ChannelMeters.h"

// Turns successive looks at a source's counters into one state, using a track remembered under the
// source's name. A changed block count means audio arrived, and the times of the last block and
// last loud peak decide the rest. Loss is tested first, so it wins over the other states. Each
// look should update every source and then call sweep once.
SourceHealth::State SourceHealth::update(const SignalReport::Source& source, Clock::time_point now)
{
    Track& track = tracks_[source.name];
    track.seen = true;
    const bool delivered = source.blocks != track.blocks;
    track.blocks = source.blocks;
    if (delivered) {
        // Newly received: it has kSilentFor to show some signal before it reads "no audio".
        if (!track.received)
            track.lastLoudAt = now;
        track.lastBlockAt = now;
        track.received = true;
        for (float peak : source.peaks)
            if (ChannelMeters::toDbfs(peak) >= kSilenceDbfs)
                track.lastLoudAt = now;
    } else if (track.received && now - track.lastBlockAt > kStaleAfter) {
        track.received = false;
    }
    if (source.connections > 0)
        track.everConnected = true;

    // A count of 0 means a loss only after a connection was seen; -1 is unknown and never counts.
    const bool dropped = track.received && track.everConnected && source.connections == 0;
    if (source.routed && (!source.active || dropped))
        return State::Lost;
    if (!track.received)
        return State::None;
    return now - track.lastLoudAt >= kSilentFor ? State::NoAudio : State::Receiving;
}

void SourceHealth::sweep()
{
    for (auto it = tracks_.begin(); it != tracks_.end();) {
        if (!it->second.seen) {
            it = tracks_.erase(it);
            continue;
        }
        // Cleared for the next look: a second sweep without updates between would erase every
        // track.
        it->second.seen = false;
        ++it;
    }
}

const char* SourceHealth::label(State state)
{
    switch (state) {
    case State::Receiving: return "receiving";
    case State::NoAudio: return "no audio";
    case State::Lost: return "lost";
    case State::None: break;
    }
    return "";
}
