// What a request's head says about its connection before anything answers it: a WebSocket
// upgrade that may leave the HTTP connections (or one to refuse), and whether the connection stays
// open after the answer. Pure functions of the bytes, so that they can be fuzzed alone.
#pragma once

#include <QByteArray>
#include <QByteArrayView>
#include <QList>
#include <QPair>

// Any thread (no state).
class RemoteAdmission {
public:
    using Headers = QList<QPair<QByteArray, QByteArray>>;

    enum class Upgrade {
        None,       // a plain request
        WebSocket,  // a whole WebSocket opening handshake (RFC 6455 4.2.1)
        Refused,    // asks for an upgrade but is not a valid one: answered 400 and closed
    };
    struct Verdict {
        Upgrade upgrade = Upgrade::None;
        // False for "Connection: close", and for HTTP/1.0 without "Connection: keep-alive".
        bool keepAlive = true;
        const char* reason = "";  // why an upgrade is refused
    };

    // `http10`: the request line said HTTP/1.0 (Qt HttpServer 6.4 does not tell).
    static Verdict judge(const Headers& headers, bool http10);
    // Whether a request line ("GET / HTTP/1.0") is of HTTP/1.0; the line may be cut short.
    static bool isHttp10(QByteArrayView requestLine);
    // Whether a comma-separated header value holds `token`, in any case ("keep-alive, Upgrade").
    static bool listHas(QByteArrayView list, QByteArrayView token);
    // A Sec-WebSocket-Key: base64 of exactly 16 bytes, nothing else.
    static bool validKey(QByteArrayView key);

    // The sockets the interface may hold at once under the process's descriptor limit: what it
    // wants, or fewer so that `reserve` descriptors stay for the engine (NDI, the autosave).
    static int descriptorCap(long long softLimit, int wanted, int reserve);
};
