// One request of the remote interface, read and checked: a pure function of the request's text
// (parse) and of the routing the page sees (check), so that it can be fuzzed and tested alone.
#pragma once

#include <QByteArray>
#include <QByteArrayView>
#include <QJsonArray>
#include <QJsonObject>
#include <QString>

#include <vector>

// Any thread: nothing here keeps state.
class RemoteRequest {
public:
    enum class Operation {
        OpenApi,
        ListSources,
        ListSenders,
        AddSender,
        RemoveSender,
        SetDelay,
        SetVideo,
        RemoveVideo,
        ListConnections,
        AddConnection,
        RemoveConnection,
        ChangeConnections,
        RemoveAllConnections,
        ListConfigs,
        LoadConfig,
        SaveConfig,
    };

    // One audio route. Channels count from 1, as the page shows them.
    struct Crosspoint {
        QString sourceName;
        int sourceChannel = 0;
        QString senderName;
        int senderChannel = 0;
    };

    // What the HTTP layer passes in: the path and query as they came, percent-encoded.
    struct Input {
        QByteArrayView method;
        QByteArrayView path;
        QByteArrayView query;
        QByteArrayView contentType;
        QByteArrayView body;
    };

    // Why a request is refused: an HTTP status (0 when it is not) and a text for {"error": text}.
    struct Refusal {
        int status = 0;
        QString message;
        QByteArray allow;  // the methods of the path, for 405
        explicit operator bool() const { return status != 0; }
    };

    // The routing as the bridge caches it (its documents for the page): sources {name: channel
    // count, -1 not known yet}, senders {name: channel count}, connections as the page gets them
    // (channels from 0, "Video" for a video source).
    struct Routing {
        QJsonObject sources;
        QJsonObject senders;
        QJsonArray connections;
    };

    // An operation of the interface, for the check against openapi.json.
    struct Route {
        const char* method;
        const char* path;  // with {name} for a parameter
    };

    static constexpr qsizetype kMaxBodyBytes = 64 * 1024;
    static constexpr int kMaxSenderNameLength = 40;
    static constexpr int kMaxSourceNameLength = 256;
    static constexpr int kMaxConfigNameBytes = 255;
    static constexpr int kMaxChannels = 1024;
    static constexpr int kMaxDelayMs = 2000;
    static constexpr int kMaxBatch = 1024;

    // The request's text read: the operation and its arguments, or why it is refused (4xx).
    static RemoteRequest parse(const Input& input);
    // Refused when the request names what the routing does not hold (an unknown sender or
    // source, a channel out of range, a connection not in force) or a name already in use.
    // Config names are checked against the disk by the server.
    static Refusal check(const RemoteRequest& request, const Routing& routing);
    static const std::vector<Route>& routes();

    // The page's form of an audio connection (channels from 0).
    static QJsonObject pageConnection(const Crosspoint& crosspoint);

    Operation operation = Operation::OpenApi;
    Refusal refusal;
    // The sender or config named in the path.
    QString name;
    // AddConnection, RemoveConnection (when guarded, the source must be what feeds the channel).
    Crosspoint crosspoint;
    bool guarded = false;
    // ChangeConnections: removed first, then added.
    std::vector<Crosspoint> removes;
    std::vector<Crosspoint> adds;
    int channels = 0;         // AddSender
    int delayMs = 0;          // SetDelay
    QString sourceName;       // SetVideo; RemoveVideo when guarded
    bool withLevels = false;  // ListSources
};
