// The OSC clients told of changes.
#include "OscSubscribers.h"

#include <algorithm>

// Clients and their lease ends sit in two parallel vectors matched by index, so every insertion or
// removal must touch both. Subscribing, querying and listing drop lapsed entries first, judged at
// the caller's `now`.
void OscSubscribers::expire(Clock::time_point now)
{
    // Runs from the back, so an erase shifts only entries already checked.
    for (size_t i = peers_.size(); i-- > 0;) {
        // A lease ending exactly at `now` has lapsed: made at 0 s, it is gone at 60 s.
        if (until_[i] <= now) {
            peers_.erase(peers_.begin() + std::ptrdiff_t(i));
            until_.erase(until_.begin() + std::ptrdiff_t(i));
        }
    }
}

OscSubscribers::Added OscSubscribers::subscribe(const Peer& peer, Clock::time_point now)
{
    expire(now);
    const auto it = std::find(peers_.begin(), peers_.end(), peer);
    if (it != peers_.end()) {
        until_[size_t(it - peers_.begin())] = now + kLease;
        return Added::Renewed;
    }
    // Tested after the renewal, so a full list still renews its members.
    if (peers_.size() >= kMax)
        return Added::Full;
    peers_.push_back(peer);
    until_.push_back(now + kLease);
    return Added::New;
}

bool OscSubscribers::isSubscribed(const Peer& peer, Clock::time_point now)
{
    expire(now);
    return std::find(peers_.begin(), peers_.end(), peer) != peers_.end();
}

bool OscSubscribers::isFull(Clock::time_point now)
{
    expire(now);
    return peers_.size() >= kMax;
}

bool OscSubscribers::unsubscribe(const Peer& peer)
{
    const auto it = std::find(peers_.begin(), peers_.end(), peer);
    if (it == peers_.end())
        return false;
    // The index comes from `it`, which the erase below invalidates.
    until_.erase(until_.begin() + (it - peers_.begin()));
    peers_.erase(it);
    return true;
}

const std::vector<OscSubscribers::Peer>& OscSubscribers::current(Clock::time_point now)
{
    expire(now);
    return peers_;
}
