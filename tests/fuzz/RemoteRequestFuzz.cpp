// Feeds arbitrary bytes to the remote interface's request reader as one request (method, target,
// content type and body, one line each but the body): nothing may crash, a refusal must be a 4xx
// with a text, and an accepted request must carry only values in the routing rules' ranges.
#include "RemoteRequest.h"

#include "controller/RoutingRules.h"

#include <QByteArrayList>
#include <QList>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>

namespace {

// Aborts, which libFuzzer takes as a crash and saves the input for; the line on stderr tells which
// rule was broken.
void fail(const char* what)
{
    std::fprintf(stderr, "remote request: %s\n", what);
    std::abort();
}

// The caller passes the length because each limit counts its own unit: UTF-16 units for a
// crosspoint's sender, UTF-8 bytes for a source, code points for a new sender. "é" is 1, 2 and 1
// of these.
bool nameOk(const QString& name, qsizetype length, int maxLength)
{
    if (name.isEmpty() || length > maxLength)
        return false;
    for (QChar c : name)
        if (c.unicode() < 0x20)
            return false;
    return true;
}

// Channels count from 1. With sourceGiven false the source fields are not looked at, since a
// removal that is not guarded need not name a source.
void checkCrosspoint(const RemoteRequest::Crosspoint& c, bool sourceGiven)
{
    constexpr int kChannels = RoutingRules::kMaxSenderChannels;
    if (!nameOk(c.senderName, c.senderName.size(), 1 << 20) || c.senderChannel < 1 || c.senderChannel > kChannels)
        fail("a crosspoint's sender out of range");
    if (sourceGiven && (!nameOk(c.sourceName, c.sourceName.toUtf8().size(), RoutingRules::kMaxSourceNameLength) ||
                        c.sourceChannel < 1 || c.sourceChannel > kChannels))
        fail("a crosspoint's source out of range");
}

// No gain passes, as does exactly kGainOff, which is tested apart from the dB range. A NaN fails
// every comparison and so is refused.
bool gainOk(const std::optional<double>& gain)
{
    return !gain || *gain == RoutingRules::kGainOff ||
           (*gain >= RoutingRules::kGainMinDb && *gain <= RoutingRules::kGainMaxDb);
}

// An empty label passes. A lone surrogate does not, and the length is in code points, so a
// character stored as a surrogate pair counts once.
bool labelOk(const std::optional<QString>& label)
{
    if (!label)
        return true;
    for (QChar c : *label)
        if (c.unicode() < 0x20 || c.unicode() == 0x7f)
            return false;
    return label->isValidUtf16() && label->toUcs4().size() <= RoutingRules::kMaxLabelLength;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const QByteArray bytes(reinterpret_cast<const char*>(data), qsizetype(size));
    // Padding to four parts lets the first three be indexed even for empty input.
    QByteArrayList parts = bytes.split('\n');
    while (parts.size() < 4)
        parts.append(QByteArray());
    // Cut from the raw bytes, not taken from parts[3], so the body keeps its own newlines. For
    // "GET\n/a?b\n\nx\ny" the offset is 3 + 4 + 0 + 3 = 10 and the body "x\ny"; with fewer than
    // three newlines the offset is past the end and the body is empty.
    const QByteArray body = bytes.mid(parts[0].size() + parts[1].size() + parts[2].size() + 3);
    // Only the first '?' divides: "/a?b=1" gives "/a" and "b=1", and a later '?' stays in the
    // query.
    const qsizetype q = parts[1].indexOf('?');
    const QByteArray path = q < 0 ? parts[1] : parts[1].left(q);
    const QByteArray query = q < 0 ? QByteArray() : parts[1].mid(q + 1);

    const RemoteRequest r = RemoteRequest::parse({parts[0], path, query, parts[2], body});
    if (r.refusal) {
        if (r.refusal.status < 400 || r.refusal.status > 499 || r.refusal.message.isEmpty())
            fail("a refusal that is not a 4xx with a text");
        return 0;
    }
    using Op = RemoteRequest::Operation;
    switch (r.operation) {
    case Op::AddSender:
        if (!nameOk(r.name, r.name.toUcs4().size(), RoutingRules::kMaxSenderNameLength) || r.channels < 0 ||
            r.channels > RoutingRules::kMaxSenderChannels)
            fail("a sender out of range");
        break;
    case Op::SetDelay:
        if (r.delayMs < -RoutingRules::kMaxDelayMs || r.delayMs > RoutingRules::kMaxDelayMs)
            fail("a delay out of range");
        break;
    case Op::AddConnection:
        checkCrosspoint(r.crosspoint, true);
        if (!gainOk(r.crosspoint.gainDb))
            fail("a connection's gain out of range");
        break;
    case Op::SetCrosspoint:
        checkCrosspoint(r.crosspoint, true);
        // Unlike an added connection, which may leave its gain out, a change must carry a gain or
        // a polarity.
        if (!gainOk(r.crosspoint.gainDb) || (!r.crosspoint.gainDb && !r.crosspoint.inverted))
            fail("a crosspoint change out of range, or of nothing");
        break;
    case Op::SetSenderChannel:
    case Op::SetSourceChannel:
        if (r.channel < 1 || r.channel > RoutingRules::kMaxSenderChannels || !gainOk(r.faderDb) || !labelOk(r.label) ||
            (!r.faderDb && !r.muted && !r.label))
            fail("a channel change out of range, or of nothing");
        break;
    case Op::SetListen:
        if (r.channel < 1 || r.channel > RoutingRules::kMaxSenderChannels || r.name.isEmpty())
            fail("a listen out of range");
        break;
    case Op::RemoveConnection:
        checkCrosspoint(r.crosspoint, r.guarded);
        break;
    case Op::ChangeConnections:
        // Adds and removes share one limit, and a batch with neither is not to be accepted.
        if (r.adds.size() + r.removes.size() == 0 || r.adds.size() + r.removes.size() > size_t(RemoteRequest::kMaxBatch))
            fail("a batch out of range");
        for (const auto& c : r.adds) {
            checkCrosspoint(c, true);
            if (!gainOk(c.gainDb))
                fail("a batch's gain out of range");
        }
        for (const auto& c : r.removes)
            checkCrosspoint(c, true);
        break;
    case Op::LoadConfig:
    case Op::SaveConfig:
        // Any ".." counts, even inside a name such as "a..vltrnc".
        if (r.name.contains('/') || r.name.contains(QLatin1String("..")) || !r.name.endsWith(QLatin1String(".vltrnc")))
            fail("a file name that leaves the folder");
        break;
    default:
        break;
    }
    return 0;
}
