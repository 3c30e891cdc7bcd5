// NMOS time stamps: "<seconds>:<nanoseconds>" of TAI since 1970-01-01 00:00:00 TAI.
#pragma once

#include <QString>

#include <chrono>
#include <cstdint>
#include <optional>

// Pure functions; any thread.
class TaiTime {
public:
    // TAI runs ahead of UTC by the leap seconds: 37 since the start of 2017, and none announced
    // after it as this is written. The system clock keeps UTC.
    static constexpr int64_t kTaiMinusUtcSeconds = 37;

    // Nanoseconds of TAI now.
    static int64_t nowNanos();
    // "s:n" of a TAI time or a duration, in nanoseconds; none for any other text (a nanosecond
    // part of 1e9 or more, a number past what 64 bits hold).
    static std::optional<int64_t> parse(const QString& text);
    static QString format(int64_t nanos);
    // Where a TAI time lies on the steady clock, which the scheduler waits on.
    static std::chrono::steady_clock::time_point toSteady(int64_t taiNanos);
};
