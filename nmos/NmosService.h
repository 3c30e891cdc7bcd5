// The NMOS side of Veltrane: the Node API and the Channel Mapping API under /x-nmos/ on the
// remote server, and registration with a registry when one is configured.
#pragma once

#include "ChannelMappingApi.h"
#include "NmosReply.h"
#include "NmosRequest.h"
#include "NodeApi.h"

#include <QObject>
#include <QUrl>

#include <memory>
#include <vector>

class EngineBridge;
class RegistryClient;

// GUI thread (the main thread in --headless), beside the remote server: it outlives the
// server's use of it. The Channel Mapping API's scheduler has its thread (ChannelMappingApi).
class NmosService : public QObject {
public:
    struct Settings {
        NodeApi::Endpoint endpoint;  // where the remote server is reached
        QUrl registry;               // empty: none configured
        bool lookForRegistry = false;  // found by DNS-SD instead ("registry = dns-sd")
        bool developmentRegistries = false;  // pri 100 and above too ("registry = dns-sd-any")
    };
    NmosService(EngineBridge& bridge, Settings settings, QObject* parent = nullptr);
    ~NmosService() override;

    // Every request under /x-nmos/, once the server has taken its token.
    NmosReply handle(const NmosRequest& request);

private:
    void routingMoved();

    EngineBridge& bridge_;
    ChannelMappingApi channelMapping_;
    NodeApi node_;
    std::unique_ptr<RegistryClient> registry_;
    std::vector<QUrl> found_;  // by DNS-SD, best first
    std::unique_ptr<QObject> browser_;  // the DNS-SD browser, where built: made after registry_, gone before it
};
