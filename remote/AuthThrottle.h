// Slows down guessing of the access token: an address that gives a wrong token too often in a
// window is refused until the window ends.
#pragma once

#include <QByteArray>
#include <QHash>
#include <QHostAddress>

#include <chrono>

// GUI thread.
class AuthThrottle {
public:
    using Clock = std::chrono::steady_clock;

    AuthThrottle(int maxFailures, std::chrono::seconds window);
    // How long the address must wait before it may try again; zero when it may now.
    std::chrono::seconds blockedFor(const QHostAddress& address, Clock::time_point now) const;
    void failed(const QHostAddress& address, Clock::time_point now);

private:
    struct Entry {
        int failures = 0;
        Clock::time_point since {};
    };
    static QByteArray keyOf(const QHostAddress& address);

    const int maxFailures_;
    const std::chrono::seconds window_;
    QHash<QByteArray, Entry> entries_;
    // Beyond this many addresses, those whose window has ended are forgotten.
    static constexpr qsizetype kRoom = 4096;
};
