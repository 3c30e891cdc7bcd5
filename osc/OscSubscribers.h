// The OSC clients that asked to be told of changes: bounded in number, each for a lease it renews.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// The thread of its server. A client is its address and port, as its datagrams came from.
class OscSubscribers {
public:
    using Clock = std::chrono::steady_clock;
    static constexpr size_t kMax = 16;
    // A subscription lapses this long after it was last made: a client renews it by subscribing
    // again (every half of it, say), so a tablet switched off stops costing packets.
    static constexpr std::chrono::seconds kLease {60};

    struct Peer {
        std::string host;
        uint16_t port = 0;
        bool operator==(const Peer& other) const { return host == other.host && port == other.port; }
    };
    enum class Added : uint8_t { New, Renewed, Full };

    Added subscribe(const Peer& peer, Clock::time_point now);
    bool isSubscribed(const Peer& peer, Clock::time_point now);
    bool isFull(Clock::time_point now);
    // False when it was not subscribed.
    bool unsubscribe(const Peer& peer);
    // Those whose lease runs at `now`; the lapsed are forgotten.
    const std::vector<Peer>& current(Clock::time_point now);

private:
    void expire(Clock::time_point now);

    std::vector<Peer> peers_;
    std::vector<Clock::time_point> until_;
};
