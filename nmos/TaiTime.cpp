// NMOS time stamps.
#include "TaiTime.h"

#include <QRegularExpression>

#include <limits>

namespace {
constexpr int64_t kNanos = 1000000000;
}

int64_t TaiTime::nowNanos()
{
    const auto utc = std::chrono::duration_cast<std::chrono::nanoseconds>(
        std::chrono::system_clock::now().time_since_epoch());
    return utc.count() + kTaiMinusUtcSeconds * kNanos;
}

std::optional<int64_t> TaiTime::parse(const QString& text)
{
    // The digit limits keep both numbers within 64 bits before they are converted, and a sign or a
    // space does not match.
    static const QRegularExpression kForm(QStringLiteral("^([0-9]{1,12}):([0-9]{1,9})$"));
    const QRegularExpressionMatch match = kForm.match(text);
    if (!match.hasMatch())
        return std::nullopt;
    const int64_t seconds = match.captured(1).toLongLong();
    const int64_t nanos = match.captured(2).toLongLong();
    // Past about the year 2262 the nanoseconds no longer fit in 64 bits.
    if (nanos >= kNanos || seconds > std::numeric_limits<int64_t>::max() / kNanos - 1)
        return std::nullopt;
    // The second part is a count, not a decimal fraction: "1:5" is 1000000005, and format() writes
    // that back as "1:5", without padding.
    return seconds * kNanos + nanos;
}

QString TaiTime::format(int64_t nanos)
{
    // The form has no sign, so a negative time is written as "0:0".
    if (nanos < 0)
        nanos = 0;
    return QString::number(nanos / kNanos) + QLatin1Char(':') + QString::number(nanos % kNanos);
}

std::chrono::steady_clock::time_point TaiTime::toSteady(int64_t taiNanos)
{
    // Carries over the distance from now, so a past time gives a past point. A later step of the
    // system clock does not move a point already returned.
    return std::chrono::steady_clock::now() + std::chrono::nanoseconds(taiNanos - nowNanos());
}
