// Feeds arbitrary bytes to the admission's checks as a request's head (the request line, then one
// "name: value" header a line): nothing may crash, and an upgrade that passes must be a whole
// WebSocket handshake as its headers say it, read here a second, simpler way.
#include "RemoteAdmission.h"

#include <QByteArrayList>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

namespace {

void fail(const char* what)
{
    std::fprintf(stderr, "remote admission: %s\n", what);
    std::abort();
}

// The value of the only header of that name; empty when none or several.
QByteArray only(const RemoteAdmission::Headers& headers, const char* name)
{
    QByteArray value;
    int seen = 0;
    for (const auto& [key, text] : headers)
        if (key.toLower() == name) {
            value = text;
            ++seen;
        }
    return seen == 1 ? value.trimmed() : QByteArray();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const QByteArray input(reinterpret_cast<const char*>(data), qsizetype(size));
    const QByteArrayList lines = input.split('\n');
    const bool http10 = RemoteAdmission::isHttp10(lines.value(0));
    RemoteAdmission::Headers headers;
    for (qsizetype i = 1; i < lines.size(); ++i) {
        const qsizetype colon = lines[i].indexOf(':');
        if (colon > 0)
            headers.append({lines[i].left(colon), lines[i].mid(colon + 1)});
    }
    const RemoteAdmission::Verdict verdict = RemoteAdmission::judge(headers, http10);
    if (verdict.upgrade == RemoteAdmission::Upgrade::WebSocket) {
        const QByteArray key = only(headers, "sec-websocket-key");
        if (http10 || !verdict.keepAlive)
            fail("an upgrade over HTTP/1.0 or closed");
        if (QByteArray::fromBase64(key, QByteArray::AbortOnBase64DecodingErrors).size() != 16 || key.size() != 24)
            fail("an upgrade without a 16-byte key");
        if (only(headers, "sec-websocket-version") != "13")
            fail("an upgrade of another version");
        if (!RemoteAdmission::listHas(only(headers, "upgrade"), "websocket"))
            fail("an upgrade to something else");
    }
    if (verdict.upgrade == RemoteAdmission::Upgrade::Refused && (verdict.keepAlive || !*verdict.reason))
        fail("a refused upgrade kept open or without a reason");
    // The key check alone on each line's value too.
    for (const auto& [name, value] : headers)
        if (RemoteAdmission::validKey(value) &&
            QByteArray::fromBase64(value.trimmed(), QByteArray::AbortOnBase64DecodingErrors).size() != 16)
            fail("a key taken that is not 16 bytes");
    return 0;
}
