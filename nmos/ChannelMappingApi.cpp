// The IS-08 Audio Channel Mapping API v1.0.
#include "ChannelMappingApi.h"

#include "TaiTime.h"
#include "controller/RoutingResult.h"
#include "controller/RoutingService.h"
#include "controller/RoutingSnapshot.h"
#include "controller/RoutingState.h"
#include "controller/StableIds.h"

#include <QJsonArray>
#include <QRandomGenerator>
#include <QRegularExpression>
#include <QUuid>
#include <QDebug>

#include <algorithm>
#include <limits>
#include <map>

namespace {

// Serves the channel map to HTTP requests and carries out the changes they ask for. A read builds
// a model from the current routing snapshot and returns the document its path names. A POST is
// parsed against such a model, then applied at once or given to the scheduler, whose thread later
// uses the same apply(). Applied is not yet in force: the routing service returns a revision, and
// an activation is recorded as the last one when the state has reached that revision without a
// refusal. That record is written from both paths, under its own mutex.
constexpr const char* kVersion = "v1.0";

QString text(const std::string& value)
{
    return QString::fromStdString(value);
}

std::string text(const QString& value)
{
    return value.toStdString();
}

// Returns a function that makes an id, not an id, to be passed to idFor(). The number is 32 random
// bits in hex, padded to eight digits: 0xab12 with "in-" gives "in-0000ab12". Only the pointer to
// the prefix is captured, so it must outlive the function, as a string literal does.
std::function<std::string()> shortId(const char* prefix)
{
    return [prefix] {
        return std::string(prefix) + QString::number(QRandomGenerator::global()->generate(), 16).rightJustified(8, '0').toStdString();
    };
}

std::string uuid()
{
    return QUuid::createUuid().toString(QUuid::WithoutBraces).toStdString();
}

// Letters, digits, hyphens and underscores, at least one of them; an empty segment is no id. Paths
// are tested with it before a lookup, and a failure is answered like an unknown id.
bool isId(const QString& segment)
{
    static const QRegularExpression kId(QStringLiteral("^[a-zA-Z0-9\\-_]+$"));
    return kId.match(segment).hasMatch();
}

QJsonArray listing(std::initializer_list<const char*> names)
{
    QJsonArray list;
    for (const char* name : names)
        list.append(QString::fromLatin1(name));
    return list;
}

NmosReply notAllowed(const char* allow)
{
    NmosReply reply = NmosReply::error(405, QStringLiteral("method not allowed here"));
    reply.allow = allow;
    return reply;
}

NmosReply notFound()
{
    return NmosReply::error(404, QStringLiteral("no such resource"));
}

// The form of an activation before there has been one: the members are present but null.
QJsonObject noActivation()
{
    return {{"mode", QJsonValue::Null}, {"requested_time", QJsonValue::Null}, {"activation_time", QJsonValue::Null}};
}

// The first input of a sender channel is what the map shows: IS-08 maps one input channel to
// each output channel, where a sender channel may sum several. Null: silent.
const Crosspoint* firstInput(const RoutingSnapshot::Sender& sender, size_t channel)
{
    // The channel is not checked against the sender, so callers must keep it below
    // channels.size(). The pointer goes into the snapshot and is good only as long as that is.
    const std::vector<Crosspoint>& inputs = sender.channels[channel].inputs;
    return inputs.empty() ? nullptr : &inputs.front();
}

// A channel without a label of its own is numbered from one: channel 0 becomes "Channel 1".
QString labelOf(const std::string& own, int channel)
{
    return own.empty() ? QStringLiteral("Channel %1").arg(channel + 1) : QString::fromStdString(own);
}

}  // namespace

// Half a block is the lead, so blocks of 10 ms hand an activation over 5 ms early. The scheduler's
// thread starts here, but its list is empty until a POST adds to it, so the callback does not
// reach this object while it is being built.
ChannelMappingApi::ChannelMappingApi(RoutingService& routing, RoutingState& state, StableIds& ids,
                                     std::chrono::nanoseconds blockLength)
    : routing_(routing), state_(state), ids_(ids),
      scheduler_(std::make_unique<ActivationScheduler>([this](const ActivationScheduler::Pending& p) { fired(p); },
                                                       blockLength / 2))
{
}

// The scheduler's thread ends before the rest it calls into.
ChannelMappingApi::~ChannelMappingApi() = default;

ChannelMapModel ChannelMappingApi::model() const
{
    // The snapshot is held by a temporary that lasts until modelOf() returns. The model keeps
    // copies of the names and labels, so it may outlive the snapshot.
    return modelOf(*state_.snapshot());
}

// Works out how many channels each input must show, then makes the inputs, then the outputs. The
// inputs have to come first because the outputs' routes refer to the ids given to them.
ChannelMapModel ChannelMappingApi::modelOf(const RoutingSnapshot& snapshot) const
{
    ChannelMapModel model;
    std::map<std::string, std::string> ownSenders;  // full name on the network -> sender
    for (const auto& [name, sender] : snapshot.senders)
        if (!sender.fullName.empty())
            ownSenders[sender.fullName] = name;
    // Every source with audio, and every one a route names (a lost source keeps its routes).
    std::map<std::string, int> channels;
    for (const auto& [name, source] : snapshot.sources)
        if (source.channels > 0)
            channels[name] = source.channels;
    // A route can name a channel past what the source now offers: with 2 channels known and source
    // channel 5 routed, the input gets 6. A lost source starts from the 0 that the map creates.
    // Only first inputs count, since only they appear in the map.
    for (const auto& [name, sender] : snapshot.senders)
        for (size_t c = 0; c < sender.channels.size(); ++c)
            if (const Crosspoint* feed = firstInput(sender, c))
                channels[feed->sourceName] = std::max(channels[feed->sourceName], feed->sourceChannel + 1);
    // The engine does not list its own senders among the sources it finds; on the network they
    // are sources all the same, each an output's audio coming back: a re-entrant input.
    for (const auto& [fullName, sender] : ownSenders) {
        // at() finds the sender because ownSenders was filled from this same snapshot.
        const size_t count = snapshot.senders.at(sender).channels.size();
        if (count > 0)
            channels[fullName] = std::max(channels[fullName], int(count));
    }
    // Used both for the parent of a re-entrant input and for the output itself. Both ask under the
    // sender's name, which ties the input to the output it comes from.
    const auto sourceIdOf = [this](const std::string& sender) {
        return text(ids_.idFor(kSourceIds, sender, uuid));
    };
    std::map<std::string, QString> inputIds;
    for (const auto& [name, count] : channels) {
        ChannelMapModel::Input input;
        input.id = text(ids_.idFor(kInputIds, name, shortId("in-")));
        input.sourceName = text(name);
        const auto source = snapshot.sources.find(name);
        // The count may exceed the labels the source has, or the source may be gone; the empty
        // string then makes labelOf() number the channel.
        for (int c = 0; c < count; ++c)
            input.labels << labelOf(source != snapshot.sources.end() && size_t(c) < source->second.labels.size()
                                        ? source->second.labels[size_t(c)]
                                        : std::string(),
                                    c);
        if (const auto own = ownSenders.find(name); own != ownSenders.end())
            input.parentSource = sourceIdOf(own->second);
        inputIds[name] = input.id;
        model.inputs.push_back(std::move(input));
    }
    for (const auto& [name, sender] : snapshot.senders) {
        if (sender.channels.empty())
            continue;  // an output has one channel at least
        ChannelMapModel::Output output;
        output.id = text(ids_.idFor(kOutputIds, name, shortId("out-")));
        output.senderName = text(name);
        output.monitor = sender.monitor;
        // The monitor output keeps an empty source id, which is served as null.
        if (!sender.monitor)
            output.sourceId = sourceIdOf(name);
        // Labels and routes grow by one each in every pass, which keeps both at one per channel.
        // The lookup in inputIds finds an entry for each feed, as the sources of all first inputs
        // were counted above.
        for (size_t c = 0; c < sender.channels.size(); ++c) {
            output.labels << labelOf(sender.channels[c].label, int(c));
            if (const Crosspoint* feed = firstInput(sender, c))
                output.routes.push_back({inputIds[feed->sourceName], feed->sourceChannel});
            else
                output.routes.push_back({});
        }
        model.outputs.push_back(std::move(output));
    }
    return model;
}

// Resolves the path from left to right, with an unknown or surplus segment ending in a 404. For
// v1.0/map/active/x, `rest` holds "map", "active" and "x".
NmosReply ChannelMappingApi::handle(const NmosRequest& request, const QStringList& segments)
{
    const bool get = request.method == "GET" || request.method == "HEAD";
    if (segments.isEmpty())
        return get ? NmosReply::of(QJsonArray {QStringLiteral("v1.0/")}) : notAllowed("GET, HEAD");
    if (segments[0] != QLatin1String(kVersion))
        return notFound();
    const QStringList rest = segments.mid(1);
    // Taken out before the method check below, because this is the one branch that accepts POST
    // and DELETE; everything after it is read-only.
    if (rest.size() >= 2 && rest[0] == QLatin1String("map") && rest[1] == QLatin1String("activations"))
        return activations(request, rest.mid(2));
    if (!get)
        return notAllowed("GET, HEAD");
    if (rest.isEmpty())
        return NmosReply::of(listing({"inputs/", "outputs/", "map/", "io/"}));
    // One model serves the whole request, so the lookups and the document come from the same
    // snapshot. The pointers taken below go into this local.
    const ChannelMapModel map = model();
    const QString& resource = rest[0];
    if (resource == QLatin1String("io") && rest.size() == 1)
        return NmosReply::of(map.io());
    if (resource == QLatin1String("map")) {
        if (rest.size() == 1)
            return NmosReply::of(listing({"activations/", "active/"}));
        if (rest[1] != QLatin1String("active") || rest.size() > 3)
            return notFound();
        if (rest.size() == 2)
            return NmosReply::of(QJsonObject {{"activation", lastActivation()}, {"map", map.map()}});
        // A malformed id and an unknown one both leave null here and get the same 404.
        const ChannelMapModel::Output* output = isId(rest[2]) ? map.output(rest[2]) : nullptr;
        if (!output)
            return notFound();
        return NmosReply::of(QJsonObject {{"activation", lastActivation()},
                                          {"map", QJsonObject {{output->id, map.outputMap(*output)}}}});
    }
    if (resource != QLatin1String("inputs") && resource != QLatin1String("outputs"))
        return notFound();
    const bool inputs = resource == QLatin1String("inputs");
    if (rest.size() == 1) {
        QJsonArray list;
        if (inputs)
            for (const auto& input : map.inputs)
                list.append(input.id + QLatin1Char('/'));
        else
            for (const auto& output : map.outputs)
                list.append(output.id + QLatin1Char('/'));
        return NmosReply::of(list);
    }
    // `rest` is the kind, the id and at most one child, so a fourth segment is not found.
    if (rest.size() > 3 || !isId(rest[1]))
        return notFound();
    // An empty child selects the listing of what lies under the id.
    const QString child = rest.size() == 3 ? rest[2] : QString();
    if (inputs) {
        const ChannelMapModel::Input* input = map.input(rest[1]);
        if (!input)
            return notFound();
        if (child.isEmpty())
            return NmosReply::of(listing({"properties/", "parent/", "channels/", "caps/"}));
        if (child == QLatin1String("properties"))
            return NmosReply::of(map.inputProperties(*input));
        if (child == QLatin1String("parent"))
            return NmosReply::of(map.inputParent(*input));
        if (child == QLatin1String("channels"))
            return NmosReply::of(map.inputChannels(*input));
        if (child == QLatin1String("caps"))
            return NmosReply::of(map.inputCaps(*input));
        return notFound();
    }
    const ChannelMapModel::Output* output = map.output(rest[1]);
    if (!output)
        return notFound();
    if (child.isEmpty())
        return NmosReply::of(listing({"properties/", "sourceid/", "channels/", "caps/"}));
    if (child == QLatin1String("properties"))
        return NmosReply::of(map.outputProperties(*output));
    if (child == QLatin1String("sourceid"))
        return NmosReply::of(map.outputSourceId(*output));
    if (child == QLatin1String("channels"))
        return NmosReply::of(map.outputChannels(*output));
    if (child == QLatin1String("caps"))
        return NmosReply::of(map.outputCaps(*output));
    return notFound();
}

// The one shape of an activation in the answers, shared by those pending and those in force.
QJsonObject ChannelMappingApi::entryOf(const QJsonObject& activation, const QJsonObject& action)
{
    return {{"activation", activation}, {"action", action}};
}

// `rest` is what follows "activations": empty for the collection, one segment for a single
// activation.
NmosReply ChannelMappingApi::activations(const NmosRequest& request, const QStringList& rest)
{
    const bool get = request.method == "GET" || request.method == "HEAD";
    if (rest.isEmpty()) {
        if (request.method == "POST")
            return activate(request.body);
        if (!get)
            return notAllowed("GET, HEAD, POST");
        QJsonObject list;
        // pending() returns a copy, so the scheduler may fire or cancel entries while the list is
        // written. Ones that have fired are no longer in it.
        for (const ActivationScheduler::Pending& p : scheduler_->pending())
            list.insert(p.id, entryOf({{"mode", ActivationRequest::modeName(p.request.mode)},
                                       {"requested_time", p.request.requestedTime},
                                       {"activation_time", TaiTime::format(p.fireAtTai)}},
                                      p.request.action));
        return NmosReply::of(list);
    }
    if (rest.size() > 1 || !isId(rest[0]))
        return notFound();
    if (request.method == "DELETE") {
        // The scheduler's lock settles a race with the firing: once the entry has been taken for
        // firing, cancel() is false and the client gets a 404, not a false success.
        if (!scheduler_->cancel(rest[0]))
            return notFound();
        qInfo().noquote() << "IS-08: activation" << rest[0] << "cancelled";
        NmosReply reply;
        reply.status = 204;
        return reply;
    }
    if (!get)
        return notAllowed("GET, HEAD, DELETE");
    for (const ActivationScheduler::Pending& p : scheduler_->pending())
        if (p.id == rest[0])
            return NmosReply::of(entryOf({{"mode", ActivationRequest::modeName(p.request.mode)},
                                          {"requested_time", p.request.requestedTime},
                                          {"activation_time", TaiTime::format(p.fireAtTai)}},
                                         p.request.action));
    return notFound();
}

// Checks the whole request before it changes anything, then splits: a scheduled activation is
// queued and answered with 202, an immediate one goes to the routing and is answered when its
// revision is reached.
NmosReply ChannelMappingApi::activate(const QByteArray& body)
{
    // Read before the parsing and the model, so a relative time counts from the receipt and not
    // from the end of that work.
    const int64_t received = TaiTime::nowNanos();
    const ChannelMapModel map = model();
    ActivationRequest request = ActivationRequest::parse(body, map);
    if (!request.ok())
        return NmosReply::error(400, request.error, request.debug);
    // Holds for immediate activations too. One locked output refuses the whole request, including
    // its changes to outputs that are free.
    for (auto it = request.action.begin(); it != request.action.end(); ++it)
        if (scheduler_->holds(it.key()))
            return NmosReply::error(423, QStringLiteral("output \"%1\" has a scheduled activation pending").arg(it.key()));
    const QString id = QUuid::createUuid().toString(QUuid::WithoutBraces);
    if (request.mode != ActivationRequest::Mode::Immediate) {
        // A relative time is added to now: past what 64 bits hold it would wrap into the past
        // and fire at once, the opposite of what was asked.
        if (request.mode == ActivationRequest::Mode::ScheduledRelative &&
            request.requestedNanos > std::numeric_limits<int64_t>::max() - received)
            return NmosReply::error(400, QStringLiteral("\"requested_time\" is past what 64 bits of nanoseconds hold"));
        ActivationScheduler::Pending pending;
        pending.id = id;
        // With 1000 received, a relative 500 gives 1500, while an absolute 700 stays 700 and is
        // raised to 1000 by the next step.
        pending.fireAtTai = request.mode == ActivationRequest::Mode::ScheduledRelative
            ? received + request.requestedNanos
            : request.requestedNanos;
        // A time already past is taken as soon as can be.
        pending.fireAtTai = std::max(pending.fireAtTai, received);
        const QJsonObject activation {{"mode", ActivationRequest::modeName(request.mode)},
                                      {"requested_time", request.requestedTime},
                                      {"activation_time", TaiTime::format(pending.fireAtTai)}};
        // Must be built before the request is moved into `pending` below; after that its action
        // can no longer be relied on.
        const QJsonObject answer {{id, entryOf(activation, request.action)}};
        pending.request = std::move(request);
        // add() checks the limit and stores under one lock, so a full list leaves nothing behind
        // and the prepared answer is discarded.
        if (!scheduler_->add(std::move(pending)))
            return NmosReply::error(503, QStringLiteral("%1 scheduled activations are pending already")
                                             .arg(ActivationScheduler::kMaxPending));
        return NmosReply::of(answer, 202);
    }
    const RoutingResult result = apply(request);
    if (!result.applied()) {
        // A refusal that is neither NotFound nor Failed is put down to the request, as 400.
        const int status = result.refusal == RoutingResult::Refusal::NotFound ? 404
                         : result.refusal == RoutingResult::Refusal::Failed   ? 500
                                                                              : 400;
        return NmosReply::error(status, text(result.reason));
    }
    // The answer may run after this call has returned, so it captures copies of the action, id and
    // revision, and not the local request.
    const QJsonObject action = request.action;
    const uint64_t revision = result.revision;
    const auto answer = [this, id, action, revision] {
        // A change that was accepted can still be refused when its revision is reached. The client
        // then gets a 409 and the last activation stays as it was.
        const std::string refusal = state_.refusalOf(revision);
        if (!refusal.empty())
            return NmosReply::error(409, text(refusal));
        // The time is read when the answer runs, so it tells when the change was found in force
        // and not when the POST arrived.
        const QJsonObject activation {{"mode", ActivationRequest::modeName(ActivationRequest::Mode::Immediate)},
                                      {"requested_time", QJsonValue::Null},
                                      {"activation_time", TaiTime::format(TaiTime::nowNanos())}};
        {
            // The scheduler's thread writes the same record in fired().
            std::lock_guard<std::mutex> lock(lastMutex_);
            last_ = activation;
        }
        return NmosReply::of(QJsonObject {{id, entryOf(activation, action)}});
    };
    // If the revision is already in, there is nothing to wait for. Otherwise the reply carries the
    // revision and the function that makes the real answer once it is reached.
    if (state_.revision() >= revision)
        return answer();
    NmosReply reply;
    reply.waitFor = revision;
    reply.inForce = answer;
    return reply;
}

// Sorts the entries into removals and additions and hands both lists over in one change(), so the
// service sees the activation as a whole. Used from POST handling and from the scheduler's thread,
// and it touches no member data that it would have to lock.
RoutingResult ChannelMappingApi::apply(const ActivationRequest& request)
{
    std::vector<RoutingService::Crosspoint> removes;
    std::vector<RoutingService::Crosspoint> adds;
    for (const ActivationRequest::Entry& entry : request.entries) {
        RoutingService::Crosspoint c;
        c.senderName = text(entry.senderName);
        c.senderChannel = entry.channel;
        if (entry.sourceName.isEmpty()) {
            // Silent: no source named takes every input the channel sums away.
            removes.push_back(std::move(c));
            continue;
        }
        // One input a channel, as IS-08 maps it: it replaces the whole sum, at unity gain.
        c.sourceName = text(entry.sourceName);
        c.sourceChannel = entry.inputChannel;
        c.add = false;
        adds.push_back(std::move(c));
    }
    // An action without entries changes nothing. It counts as applied at the present revision, so
    // the service is not called and the caller has no later revision to wait for.
    if (removes.empty() && adds.empty())
        return RoutingResult::appliedAt(state_.revision());
    return routing_.change(removes, adds);
}

void ChannelMappingApi::fired(const ActivationScheduler::Pending& pending)
{
    // The scheduler's thread: the service and the state may be asked from here.
    const RoutingResult result = apply(pending.request);
    // The order matters: the revision means something only if the change was applied, and a
    // refusal is asked for only once the revision is reached. The wait holds the scheduler's
    // thread for up to 2 seconds, and other activations that fall due meanwhile fire after it.
    if (!result.applied() || !state_.waitFor(result.revision, std::chrono::seconds(2)) ||
        !state_.refusalOf(result.revision).empty()) {
        // An applied change with no refusal text means the wait ran out, and the empty string
        // selects the message about time below.
        const std::string why = result.applied() ? state_.refusalOf(result.revision) : result.reason;
        qWarning().noquote() << "IS-08: scheduled activation" << pending.id << "not put in force:"
                             << (why.empty() ? QStringLiteral("the routing did not take it in time") : text(why));
        return;
    }
    // Taken after the wait, so the log shows the real delay: 2,500,000 ns past the due time prints
    // as 2.5 ms. This time, not the one asked for, is recorded as the activation time.
    const int64_t inForce = TaiTime::nowNanos();
    qInfo().noquote() << "IS-08: activation" << pending.id << "in force"
                      << QString::number((inForce - pending.fireAtTai) / 1e6, 'f', 1) << "ms from its time";
    std::lock_guard<std::mutex> lock(lastMutex_);
    last_ = {{"mode", ActivationRequest::modeName(pending.request.mode)},
             {"requested_time", pending.request.requestedTime},
             {"activation_time", TaiTime::format(inForce)}};
}

QJsonObject ChannelMappingApi::lastActivation() const
{
    std::lock_guard<std::mutex> lock(lastMutex_);
    // An empty object means that no activation has come into force yet, and the null form is
    // served in its place.
    return last_.isEmpty() ? noActivation() : last_;
}
