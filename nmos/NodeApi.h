// The IS-04 Node API v1.3 (/x-nmos/node/v1.3/): Veltrane as one node with one device, whose
// controls name the Channel Mapping API, and one audio source for each output.
#pragma once

#include "ChannelMapModel.h"
#include "NmosReply.h"
#include "NmosRequest.h"

#include <QJsonArray>
#include <QJsonObject>
#include <QString>

#include <map>
#include <vector>

class StableIds;

// GUI thread.
class NodeApi {
public:
    struct Endpoint {
        QString host;  // an address others reach this machine at
        int port = 0;
        QString protocol = QStringLiteral("http");
    };
    NodeApi(StableIds& ids, Endpoint endpoint);

    // segments: those after "node", the version first.
    NmosReply handle(const NmosRequest& request, const QStringList& segments, const ChannelMapModel& model);

    QString nodeId() const { return nodeId_; }
    QJsonObject node() const;
    QJsonObject device() const;
    // One per output that makes a source: its version moves when what it says changes.
    std::vector<QJsonObject> sources(const ChannelMapModel& model);
    QString baseUrl() const;

    static constexpr const char* kNodeIds = "node";

private:
    const Endpoint endpoint_;
    QString nodeId_;
    QString deviceId_;
    QString version_;  // the node's and the device's: they do not change while it runs
    QString label_;
    // A source's last document (without its version) and the version it was given.
    std::map<QString, std::pair<QJsonObject, QString>> sourceVersions_;
};
