// The IS-04 Node API v1.3.
#include "NodeApi.h"

#include "TaiTime.h"
#include "controller/StableIds.h"

#include <QHostInfo>
#include <QRegularExpression>
#include <QUuid>

namespace {

constexpr const char* kVersion = "v1.3";
constexpr const char* kClock = "clk0";

// Handed to idFor as a function rather than a value, so a random id is made only if idFor calls
// for one.
std::string uuid()
{
    return QUuid::createUuid().toString(QUuid::WithoutBraces).toStdString();
}

NmosReply notFound()
{
    return NmosReply::error(404, QStringLiteral("no such resource"));
}

QJsonArray arrayOf(const std::vector<QJsonObject>& objects)
{
    QJsonArray array;
    for (const QJsonObject& object : objects)
        array.append(object);
    return array;
}

}  // namespace

// The node and the device have separate ids under two keys of the same section. Both share one
// version, taken here once, so their documents keep it for as long as this object lives.
NodeApi::NodeApi(StableIds& ids, Endpoint endpoint)
    : endpoint_(std::move(endpoint)),
      nodeId_(QString::fromStdString(ids.idFor(kNodeIds, "self", uuid))),
      deviceId_(QString::fromStdString(ids.idFor(kNodeIds, "device", uuid))),
      version_(TaiTime::format(TaiTime::nowNanos())),
      label_(QStringLiteral("Veltrane on %1").arg(QHostInfo::localHostName()))
{
}

QString NodeApi::baseUrl() const
{
    // A colon in the host means an IPv6 literal, which needs brackets so that its colons are not
    // read as the start of the port. The closing slash counts too: device() appends its path
    // without a leading one.
    const QString host = endpoint_.host.contains(QLatin1Char(':')) ? "[" + endpoint_.host + "]" : endpoint_.host;
    return endpoint_.protocol + "://" + host + ":" + QString::number(endpoint_.port) + "/";
}

QJsonObject NodeApi::node() const
{
    const QString host = QHostInfo::localHostName();
    QJsonObject node {
        {"id", nodeId_},
        {"version", version_},
        {"label", label_},
        {"description", QStringLiteral("Routes audio channels between NDI streams")},
        {"tags", QJsonObject()},
        {"href", baseUrl()},
        {"caps", QJsonObject()},
        {"api",
         QJsonObject {{"versions", QJsonArray {QString::fromLatin1(kVersion)}},
                      {"endpoints", QJsonArray {QJsonObject {{"host", endpoint_.host},
                                                             {"port", endpoint_.port},
                                                             {"protocol", endpoint_.protocol},
                                                             {"authorization", true}}}}}},
        {"services", QJsonArray()},
        {"clocks", QJsonArray {QJsonObject {{"name", QString::fromLatin1(kClock)}, {"ref_type", "internal"}}}},
        // Network interfaces are named with their MAC addresses and LLDP ids, which NDI's
        // senders and receivers do not bind to: none are listed.
        {"interfaces", QJsonArray()},
    };
    // The host name is given only if it has the form of a DNS name: a first label of 1 to 63
    // characters (one, then up to 62 more), then further labels after dots. An empty name, or one
    // such as "my_host" with its underscore, leaves the field out.
    static const QRegularExpression kHostname(QStringLiteral("^[A-Za-z0-9]([A-Za-z0-9-]{0,62})(\\.[A-Za-z0-9-]{1,63})*$"));
    if (kHostname.match(host).hasMatch())
        node.insert("hostname", host);
    return node;
}

// node_id ties the device to the document of node(). The control's href is built on baseUrl(), so
// clients reach the Channel Mapping API at the same endpoint as the node.
QJsonObject NodeApi::device() const
{
    return {
        {"id", deviceId_},
        {"version", version_},
        {"label", label_},
        {"description", QStringLiteral("Audio channel router")},
        {"tags", QJsonObject()},
        {"type", QStringLiteral("urn:x-nmos:device:generic")},
        {"node_id", nodeId_},
        {"senders", QJsonArray()},
        {"receivers", QJsonArray()},
        {"controls", QJsonArray {QJsonObject {{"type", QStringLiteral("urn:x-nmos:control:cm-ctrl/v1.0")},
                                              {"href", baseUrl() + QStringLiteral("x-nmos/channelmapping/v1.0/")},
                                              {"authorization", true}}}},
    };
}

// Builds one source per output with a source id and settles its version by comparing it with the
// document of the previous call. Requests and the registry client both come through here and share
// sourceVersions_, so an unchanged source shows the same version to both.
std::vector<QJsonObject> NodeApi::sources(const ChannelMapModel& model)
{
    std::vector<QJsonObject> out;
    std::map<QString, std::pair<QJsonObject, QString>> kept;
    for (const ChannelMapModel::Output& output : model.outputs) {
        // Without an id there is nothing to publish the source under, or to keep its version by.
        if (output.sourceId.isEmpty())
            continue;
        QJsonArray channels;
        for (const QString& label : output.labels)
            channels.append(QJsonObject {{"label", label}});
        QJsonObject source {
            {"id", output.sourceId},
            {"label", output.senderName},
            {"description", QStringLiteral("The audio of the NDI sender \"%1\"").arg(output.senderName)},
            {"tags", QJsonObject()},
            {"caps", QJsonObject()},
            {"device_id", deviceId_},
            {"parents", QJsonArray()},
            {"clock_name", QString::fromLatin1(kClock)},
            {"format", QStringLiteral("urn:x-nmos:format:audio")},
            {"channels", channels},
        };
        // The comparison is made before the version is put in, as it would otherwise never match.
        // If a sender's label changes from "L" to "Left", channels differs and the source gets the
        // present time as its version; if nothing changed, the old version stays.
        const auto before = sourceVersions_.find(output.sourceId);
        const QString version = before != sourceVersions_.end() && before->second.first == source
            ? before->second.second
            : TaiTime::format(TaiTime::nowNanos());
        // Stored without the version, in the form the next call compares with.
        kept[output.sourceId] = {source, version};
        source.insert("version", version);
        out.push_back(std::move(source));
    }
    // Only the sources of this call are kept. One that goes away and comes back is therefore given
    // a new version, even with the same content.
    sourceVersions_ = std::move(kept);
    return out;
}

// Answers by depth: nothing gives the versions, the version alone gives the kinds, a kind gives
// its list and an id gives one resource. Anything deeper is a 404.
NmosReply NodeApi::handle(const NmosRequest& request, const QStringList& segments, const ChannelMapModel& model)
{
    if (request.method != "GET" && request.method != "HEAD") {
        NmosReply reply = NmosReply::error(405, QStringLiteral("the Node API is read only here"));
        reply.allow = "GET, HEAD";
        return reply;
    }
    if (segments.isEmpty())
        return NmosReply::of(QJsonArray {QStringLiteral("v1.3/")});
    if (segments[0] != QLatin1String(kVersion) || segments.size() > 3)
        return notFound();
    if (segments.size() == 1)
        return NmosReply::of(QJsonArray {"self/", "sources/", "flows/", "devices/", "senders/", "receivers/"});
    const QString& kind = segments[1];
    // "self" is a single object and not a list. With an id after it, it matches no kind below and
    // ends as a 404.
    if (kind == QLatin1String("self") && segments.size() == 2)
        return NmosReply::of(node());
    // Stays empty for flows, senders and receivers: those are known kinds with no entries, so
    // their list is an empty array and an id below them is a 404. An unknown kind is a 404 at
    // once.
    std::vector<QJsonObject> list;
    if (kind == QLatin1String("devices"))
        list.push_back(device());
    else if (kind == QLatin1String("sources"))
        list = sources(model);
    else if (kind != QLatin1String("flows") && kind != QLatin1String("senders") && kind != QLatin1String("receivers"))
        return notFound();
    if (segments.size() == 2)
        return NmosReply::of(arrayOf(list));
    for (const QJsonObject& resource : list)
        if (resource.value("id").toString() == segments[2])
            return NmosReply::of(resource);
    return notFound();
}
