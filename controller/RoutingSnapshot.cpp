// What is in force, at one revision.
#include "controller/RoutingSnapshot.h"

namespace {

// Works out by name what differs between two snapshots, for front ends that send only the
// differences. The same two passes serve senders and sources: one over the newer map finds new or
// unequal entries, one over the older finds those gone.
template <class Map>
void compare(const Map& before, const Map& after, std::vector<std::string>& changed, std::vector<std::string>& removed)
{
    for (const auto& [name, entry] : after) {
        const auto was = before.find(name);
        if (was == before.end() || was->second != entry)
            changed.push_back(name);
    }
    for (const auto& [name, entry] : before)
        if (after.count(name) == 0)
            removed.push_back(name);
}

}  // namespace

bool RoutingSnapshot::Sender::operator==(const Sender& other) const
{
    // A field left out of this comparison could change without the sender ever being listed in
    // sendersChanged, so a new field of Sender belongs here too.
    if (name != other.name || monitor != other.monitor || videoSource != other.videoSource ||
        delayMs != other.delayMs || failure != other.failure || fullName != other.fullName || lock != other.lock)
        return false;
    return channels == other.channels;
}

RoutingSnapshot::Changes RoutingSnapshot::changes(const RoutingSnapshot& before, const RoutingSnapshot& after)
{
    Changes moved;
    compare(before.senders, after.senders, moved.sendersChanged, moved.sendersRemoved);
    compare(before.sources, after.sources, moved.sourcesChanged, moved.sourcesRemoved);
    moved.listenChanged = before.listen != after.listen;
    return moved;
}
