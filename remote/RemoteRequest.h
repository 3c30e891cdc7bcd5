// One request of the remote interface, read: a pure function of the request's text, so that it
// can be fuzzed and tested alone. Its ranges are the routing's rules (RoutingRules); whether the
// routing can take it (a sender or source that is there, a name not in use) is the routing
// service's to say.
#pragma once

#include <QByteArray>
#include <QByteArrayView>
#include <QJsonObject>
#include <QString>

#include <optional>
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
        SetCrosspoint,
        SetSenderChannel,
        SetSourceChannel,
        GetListen,
        SetListen,
        StopListening,
    };

    // One audio route. Channels count from 1, as the page shows them. A gain is in dB within the
    // routing's range, or RoutingRules::kGainOff for "off".
    struct Crosspoint {
        QString sourceName;
        int sourceChannel = 0;
        QString senderName;
        int senderChannel = 0;
        // An addition: summed onto what feeds the channel (else it replaces it), at this gain
        // and polarity (else unity, normal). SetCrosspoint: what changes (at least one).
        bool add = false;
        std::optional<double> gainDb;
        std::optional<bool> inverted;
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

    // An operation of the interface, for the check against openapi.json.
    struct Route {
        const char* method;
        const char* path;  // with {name} for a parameter
    };

    // The interface's own bounds; those of the routing are RoutingRules'.
    static constexpr qsizetype kMaxBodyBytes = 64 * 1024;
    // With the ".saving" the save writes first beside it, a name fits the 255 bytes a file
    // system allows one name; one longer fails only at the save.
    static constexpr int kMaxConfigNameBytes = 255 - 7;
    static constexpr int kMaxBatch = 1024;

    // The request's text read: the operation and its arguments, or why it is refused (4xx).
    static RemoteRequest parse(const Input& input);
    static const std::vector<Route>& routes();
    // The body of a batch of crosspoint changes ({"remove": [...], "add": [...]}, as the batch
    // route takes it) read into `removes` and `adds`, or why it is refused. A schedule's batch is
    // read here too, so that what is set for later is what would be taken now.
    static Refusal batchOf(const QJsonObject& body, std::vector<Crosspoint>& removes, std::vector<Crosspoint>& adds);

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
    // SetSenderChannel, SetSourceChannel (`name` and `channel` from the path, from 1); SetListen
    // (a source channel or a sender channel, `name` and `channel` from the body).
    int channel = 0;
    std::optional<double> faderDb;
    std::optional<bool> muted;
    std::optional<QString> label;
    bool listenToSource = false;
};
