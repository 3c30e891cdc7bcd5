// The IS-08 Audio Channel Mapping API v1.0 (/x-nmos/channelmapping/v1.0/): the NDI sources as
// inputs, the senders as outputs, the active map read from the routing state and activations
// put in force through the routing service.
#pragma once

#include "ActivationRequest.h"
#include "ActivationScheduler.h"
#include "ChannelMapModel.h"
#include "NmosReply.h"
#include "NmosRequest.h"

#include <QJsonObject>
#include <QString>

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>

class RoutingService;
class RoutingState;
class StableIds;
struct RoutingResult;
struct RoutingSnapshot;

// handle: the GUI thread. model and what the scheduler fires: any thread but the clock thread
// (the snapshot, the ids and the service are safe from any). The last activation is kept under
// a leaf lock of its own.
class ChannelMappingApi {
public:
    ChannelMappingApi(RoutingService& routing, RoutingState& state, StableIds& ids, std::chrono::nanoseconds blockLength);
    ~ChannelMappingApi();

    // segments: those after "channelmapping", the version first.
    NmosReply handle(const NmosRequest& request, const QStringList& segments);

    // The map as it stands, with the ids kept for each source and sender.
    ChannelMapModel model() const;
    ChannelMapModel modelOf(const RoutingSnapshot& snapshot) const;

    // The ids' sections in the mapping file.
    static constexpr const char* kInputIds = "channelmapping-inputs";
    static constexpr const char* kOutputIds = "channelmapping-outputs";
    static constexpr const char* kSourceIds = "node-sources";

private:
    NmosReply activate(const QByteArray& body);
    NmosReply activations(const NmosRequest& request, const QStringList& rest);
    // The activation's routes through the routing service, all or nothing.
    RoutingResult apply(const ActivationRequest& request);
    void fired(const ActivationScheduler::Pending& pending);
    QJsonObject lastActivation() const;
    static QJsonObject entryOf(const QJsonObject& activation, const QJsonObject& action);

    RoutingService& routing_;
    RoutingState& state_;
    StableIds& ids_;
    mutable std::mutex lastMutex_;
    QJsonObject last_;  // the activation object of the last one in force
    std::unique_ptr<ActivationScheduler> scheduler_;
};
