// Slows down guessing of the access token: an address that gives a wrong token too often in a
// window is refused until the window ends.
#include "AuthThrottle.h"

AuthThrottle::AuthThrottle(int maxFailures, std::chrono::seconds window) : maxFailures_(maxFailures), window_(window) {}

QByteArray AuthThrottle::keyOf(const QHostAddress& address)
{
    bool v4 = false;
    const quint32 ip4 = address.toIPv4Address(&v4);
    if (v4)
        return QByteArray::number(ip4);
    // Each address alone: the machines of a studio share one /64, and one of them failing must
    // not lock out the others (the 128-bit token leaves nothing to win by many addresses).
    const Q_IPV6ADDR ip6 = address.toIPv6Address();
    return QByteArray(reinterpret_cast<const char*>(ip6.c), 16);
}

std::chrono::seconds AuthThrottle::blockedFor(const QHostAddress& address, Clock::time_point now) const
{
    const auto it = entries_.constFind(keyOf(address));
    if (it == entries_.constEnd() || it->failures < maxFailures_)
        return std::chrono::seconds(0);
    const auto left = it->since + window_ - now;
    if (left <= Clock::duration::zero())
        return std::chrono::seconds(0);
    return std::chrono::ceil<std::chrono::seconds>(left);
}

void AuthThrottle::failed(const QHostAddress& address, Clock::time_point now)
{
    if (entries_.size() >= kRoom) {
        for (auto it = entries_.begin(); it != entries_.end();)
            it = now - it->since >= window_ ? entries_.erase(it) : std::next(it);
    }
    Entry& entry = entries_[keyOf(address)];
    if (entry.failures == 0 || now - entry.since >= window_)
        entry = Entry {0, now};
    ++entry.failures;
}
