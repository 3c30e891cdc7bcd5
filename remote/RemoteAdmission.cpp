// What a request's head says about its connection before anything answers it.
#include "RemoteAdmission.h"

#include <algorithm>

namespace {

// Narrows the view and copies nothing, so the result lives only as long as the header text it
// points into.
QByteArrayView trimmed(QByteArrayView text)
{
    while (!text.isEmpty() && (text.front() == ' ' || text.front() == '\t'))
        text = text.sliced(1);
    while (!text.isEmpty() && (text.back() == ' ' || text.back() == '\t'))
        text.chop(1);
    return text;
}

bool equalsNoCase(QByteArrayView a, QByteArrayView b)
{
    return a.size() == b.size() && a.compare(b, Qt::CaseInsensitive) == 0;
}

}  // namespace

// Compares whole items, not substrings: "keep-alive, Upgrade" holds "upgrade", but "upgrade-x"
// does not.
bool RemoteAdmission::listHas(QByteArrayView list, QByteArrayView token)
{
    while (!list.isEmpty()) {
        const qsizetype comma = list.indexOf(',');
        const QByteArrayView item = comma < 0 ? list : list.first(comma);
        if (equalsNoCase(trimmed(item), token))
            return true;
        if (comma < 0)
            break;
        list = list.sliced(comma + 1);
    }
    return false;
}

bool RemoteAdmission::validKey(QByteArrayView key)
{
    key = trimmed(key);
    // 16 bytes are 24 characters of base64, the last two "==".
    if (key.size() != 24 || !key.endsWith("=="))
        return false;
    // The 22 characters before the padding; the two after them were checked above as "==".
    for (qsizetype i = 0; i < 22; ++i) {
        const char c = key[i];
        const bool base64 = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' ||
                            c == '/';
        if (!base64)
            return false;
    }
    // The last character before the padding carries 2 bits of data and 4 of zero.
    static constexpr QByteArrayView kLast("AQgw");
    // A, Q, g and w stand for 0, 16, 32 and 48, the four values whose low 4 bits are zero. 21
    // characters of 6 bits and these 2 make the 128 bits.
    return kLast.contains(key[21]);
}

bool RemoteAdmission::isHttp10(QByteArrayView requestLine)
{
    // Takes the line with or without its carriage return, which would otherwise hide the version
    // at the end.
    const qsizetype end = requestLine.indexOf('\r');
    if (end >= 0)
        requestLine = requestLine.first(end);
    return requestLine.endsWith(" HTTP/1.0");
}

// Gathers the headers in one pass, then decides, so their order does not matter.
RemoteAdmission::Verdict RemoteAdmission::judge(const Headers& headers, bool http10)
{
    Verdict verdict;
    QByteArrayView upgrade;
    QByteArrayView version;
    QByteArrayView key;
    // Counted because a repeated header overwrites the value kept before it; the checks below
    // demand exactly one of each.
    int upgrades = 0;
    int keys = 0;
    int versions = 0;
    bool connectionUpgrade = false;
    bool close = false;
    bool keepAlive = false;
    for (const auto& [name, value] : headers) {
        // Connection may come several times: a flag once set stays set, so the headers add up as
        // one list.
        if (equalsNoCase(name, "connection")) {
            connectionUpgrade = connectionUpgrade || listHas(value, "upgrade");
            close = close || listHas(value, "close");
            keepAlive = keepAlive || listHas(value, "keep-alive");
        } else if (equalsNoCase(name, "upgrade")) {
            upgrade = value;
            ++upgrades;
        } else if (equalsNoCase(name, "sec-websocket-key")) {
            key = value;
            ++keys;
        } else if (equalsNoCase(name, "sec-websocket-version")) {
            version = value;
            ++versions;
        }
    }
    // HTTP/1.1 stays open unless told to close, HTTP/1.0 closes unless asked to keep alive;
    // "close" wins if both are given.
    verdict.keepAlive = !close && (!http10 || keepAlive);
    if (upgrades == 0 && !connectionUpgrade)
        return verdict;
    // Anything that names an upgrade is one whole handshake or refused: a half of one must not
    // leave the HTTP connections' count and time-out.
    verdict.upgrade = Upgrade::Refused;
    // The first check that fails gives the reason. Upgrade may list other protocols as well, as
    // long as websocket is among them.
    if (upgrades != 1 || !listHas(upgrade, "websocket"))
        verdict.reason = "only an upgrade to websocket is served";
    else if (!connectionUpgrade)
        verdict.reason = "an upgrade needs Connection: Upgrade";
    else if (http10)
        verdict.reason = "a WebSocket needs HTTP/1.1";
    else if (keys != 1 || !validKey(key))
        verdict.reason = "Sec-WebSocket-Key must be 16 bytes in base64";
    else if (versions != 1 || trimmed(version) != "13")
        verdict.reason = "Sec-WebSocket-Version must be 13, once";
    else
        verdict = {Upgrade::WebSocket, true, ""};
    // A refused upgrade ends the connection, even if its headers asked to keep it alive.
    if (verdict.upgrade == Upgrade::Refused)
        verdict.keepAlive = false;
    return verdict;
}

// wanted must be at least 1, since clamp needs its lower bound not above its upper. With a limit
// of 1024, a reserve of 100 and 2000 wanted the cap is 924; with a limit of 50 the room is -50 and
// the cap is 1.
int RemoteAdmission::descriptorCap(long long softLimit, int wanted, int reserve)
{
    if (softLimit <= 0)
        return wanted;  // unlimited, or not known
    const long long room = softLimit - reserve;
    return int(std::clamp<long long>(room, 1, wanted));
}
