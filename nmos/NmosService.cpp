// The NMOS side of Veltrane.
#include "NmosService.h"

#include "RegistryClient.h"
#ifdef VELTRANE_WITH_DNSSD
#include "RegistryBrowser.h"
#endif
#include "controller/BlockEngine.h"
#include "controller/MappingSession.h"
#include "controller/RoutingEngine.h"
#include "ui/EngineBridge.h"

#include <QCoreApplication>
#include <QJsonArray>

#include <algorithm>
#include <iterator>

namespace {

// The length of one audio block in nanoseconds, handed to the Channel Mapping API at construction.
// A block of 480 samples at 48000 gives 480 * 1000000000 / 48000 = 10000000 ns, which is 10 ms.
std::chrono::nanoseconds blockLength(RoutingEngine& engine)
{
    const int rate = engine.blocks().sampleRate();
    const int block = engine.blocks().blockSize();
    // A rate of zero would make the division below fail, so an engine without usable figures
    // counts as 512 samples at 48000, or 10666666 ns.
    if (rate <= 0 || block <= 0)
        return std::chrono::nanoseconds(512LL * 1000000000 / 48000);
    // Widened before multiplying, since a block of 3 samples would already overflow a 32-bit int.
    // Dividing last keeps the precision.
    return std::chrono::nanoseconds(int64_t(block) * 1000000000 / rate);
}

}  // namespace

// registry_ and browser_ stay null unless the settings ask for them, so code outside this block
// has to test registry_ first. The callbacks below capture this and may rely on channelMapping_
// and node_, which are declared before registry_ and so outlive it.
NmosService::NmosService(EngineBridge& bridge, Settings settings, QObject* parent)
    : QObject(parent),
      bridge_(bridge),
      channelMapping_(bridge.routing(), bridge.state(), bridge.controller().session().stableIds(),
                      blockLength(bridge.controller())),
      node_(bridge.controller().session().stableIds(), settings.endpoint)
{
    if (!settings.registry.isEmpty() || settings.lookForRegistry) {
        // The resources are built anew from the present map at each call, through the same node_
        // that answers requests, so both sides give the same ids and versions.
        registry_ = std::make_unique<RegistryClient>(settings.registry, [this] {
            return RegistryClient::Resources {node_.node(), node_.device(), node_.sources(channelMapping_.model())};
        });
        registry_->start();
        if (settings.lookForRegistry) {
#ifdef VELTRANE_WITH_DNSSD
            // The best registry known is the one registered with; when it is withdrawn, or cannot
            // be reached while others are known, the next.
            browser_ = std::make_unique<RegistryBrowser>(settings.developmentRegistries,
                                                         [this](std::vector<RegistryBrowser::Registry> found) {
                                                             // Replaced as a whole each time, in the order
                                                             // RegistryBrowser::post sorted it, so the front is
                                                             // the best one. An empty list moves the client to an
                                                             // empty URL.
                                                             found_.clear();
                                                             for (const RegistryBrowser::Registry& r : found)
                                                                 found_.push_back(r.url);
                                                             registry_->moveTo(found_.empty() ? QUrl() : found_.front());
                                                         });
            registry_->setOnUnreachable([this] {
                // Steps to the entry after the one in use and wraps at the end: with A, B and C
                // known and C in use, the next is A. With a single entry, or when the one in use
                // is no longer listed, nothing moves.
                const auto at = std::find(found_.begin(), found_.end(), registry_->registry());
                if (found_.size() < 2 || at == found_.end())
                    return;
                const QUrl next = std::next(at) == found_.end() ? found_.front() : *std::next(at);
                registry_->moveTo(next, true);
            });
#else
            qWarning("DNS-SD: this build of Veltrane cannot look for an NMOS registry (it was built without Avahi): "
                     "name one with \"registry = http://host:port\"");
#endif
        }
        // While everything still runs: the stop's own teardown has no event loop left.
        connect(QCoreApplication::instance(), &QCoreApplication::aboutToQuit, this, [this] { registry_->leave(); });
    }
    connect(&bridge_, &EngineBridge::routingChanged, this, &NmosService::routingMoved);
}

// Defined here because deleting through the unique_ptr needs RegistryClient complete, and the
// header only declares it.
NmosService::~NmosService() = default;

void NmosService::routingMoved()
{
    // Null when no registry is named or looked for. The signal is connected in either case.
    if (registry_)
        registry_->resourcesMoved();
}

// The API is chosen by segments[1], and what follows it, from index 2 on, is passed to that API,
// so its own first segment is the version. segments[0] is not looked at, and an empty list falls
// through to the 404.
NmosReply NmosService::handle(const NmosRequest& request)
{
    const QStringList& segments = request.segments;
    if (segments.size() == 1) {
        if (request.method != "GET" && request.method != "HEAD")
            return NmosReply::error(405, QStringLiteral("method not allowed here"));
        return NmosReply::of(QJsonArray {QStringLiteral("node/"), QStringLiteral("channelmapping/")});
    }
    if (segments.size() >= 2 && segments[1] == QLatin1String("channelmapping"))
        return channelMapping_.handle(request, segments.mid(2));
    // The model is taken afresh for each request, so the sources listed follow the map as it
    // stands now.
    if (segments.size() >= 2 && segments[1] == QLatin1String("node"))
        return node_.handle(request, segments.mid(2), channelMapping_.model());
    return NmosReply::error(404, QStringLiteral("no such resource"));
}
