// Feeds arbitrary bytes to the remote interface's request reader and check as one request (method,
// target, content type and body, one line each but the body): nothing may crash, a refusal must be
// a 4xx with a text, and an accepted request must carry only values in their ranges.
#include "RemoteRequest.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

namespace {

void fail(const char* what)
{
    std::fprintf(stderr, "remote request: %s\n", what);
    std::abort();
}

bool nameOk(const QString& name, int maxLength)
{
    if (name.isEmpty() || name.size() > maxLength)
        return false;
    for (QChar c : name)
        if (c.unicode() < 0x20)
            return false;
    return true;
}

void checkCrosspoint(const RemoteRequest::Crosspoint& c, bool sourceGiven)
{
    if (!nameOk(c.senderName, 1 << 20) || c.senderChannel < 1 || c.senderChannel > RemoteRequest::kMaxChannels)
        fail("a crosspoint's sender out of range");
    if (sourceGiven && (!nameOk(c.sourceName, RemoteRequest::kMaxSourceNameLength) || c.sourceChannel < 1 ||
                        c.sourceChannel > RemoteRequest::kMaxChannels))
        fail("a crosspoint's source out of range");
}

// A small routing to check against, as the bridge caches it.
const RemoteRequest::Routing& routing()
{
    static const RemoteRequest::Routing r {
        QJsonDocument::fromJson(R"j({"CAM (a)":2,"NEW (b)":-1})j").object(),
        QJsonDocument::fromJson(R"j({"Out":4,"Monitor":2})j").object(),
        QJsonDocument::fromJson(
            R"j([{"senderChannel":0,"senderName":"Out","sourceChannel":1,"sourceName":"CAM (a)"}])j").array(),
    };
    return r;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const QByteArray bytes(reinterpret_cast<const char*>(data), qsizetype(size));
    QByteArrayList parts = bytes.split('\n');
    while (parts.size() < 4)
        parts.append(QByteArray());
    const QByteArray body = bytes.mid(parts[0].size() + parts[1].size() + parts[2].size() + 3);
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
        if (!nameOk(r.name, RemoteRequest::kMaxSenderNameLength) || r.channels < 0 ||
            r.channels > RemoteRequest::kMaxChannels)
            fail("a sender out of range");
        break;
    case Op::SetDelay:
        if (r.delayMs < -RemoteRequest::kMaxDelayMs || r.delayMs > RemoteRequest::kMaxDelayMs)
            fail("a delay out of range");
        break;
    case Op::AddConnection:
        checkCrosspoint(r.crosspoint, true);
        break;
    case Op::RemoveConnection:
        checkCrosspoint(r.crosspoint, r.guarded);
        break;
    case Op::ChangeConnections:
        if (r.adds.size() + r.removes.size() == 0 || r.adds.size() + r.removes.size() > size_t(RemoteRequest::kMaxBatch))
            fail("a batch out of range");
        for (const auto& c : r.adds)
            checkCrosspoint(c, true);
        for (const auto& c : r.removes)
            checkCrosspoint(c, true);
        break;
    case Op::LoadConfig:
    case Op::SaveConfig:
        if (r.name.contains('/') || r.name.contains(QLatin1String("..")) || !r.name.endsWith(QLatin1String(".vltrnc")))
            fail("a file name that leaves the folder");
        break;
    default:
        break;
    }
    const RemoteRequest::Refusal refusal = RemoteRequest::check(r, routing());
    if (refusal && (refusal.status < 400 || refusal.status > 499 || refusal.message.isEmpty()))
        fail("a check's refusal that is not a 4xx with a text");
    return 0;
}
