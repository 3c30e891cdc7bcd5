// The channel mapping as IS-08 shows it.
#include "ChannelMapModel.h"

#include <algorithm>

namespace {

// Answers lookups on a channel map and builds the JSON documents that show it. The smaller
// documents are the parts of the larger ones: map() collects outputMap() of each output, and io()
// collects the properties, channels and caps with the parent or source id, so a resource reads the
// same alone and inside the whole. routable() holds the one rule on which inputs an output may
// take, both for the caps shown here and for the parsing of requests. The methods only read the
// model.
QJsonArray labelled(const QStringList& labels)
{
    QJsonArray channels;
    for (const QString& label : labels)
        channels.append(QJsonObject {{"label", label}});
    return channels;
}

}  // namespace

// Null when no input has this id. The pointer goes into the model's own vector, so it is good only
// while the model lives and the vector is left alone.
const ChannelMapModel::Input* ChannelMapModel::input(const QString& id) const
{
    const auto it = std::find_if(inputs.begin(), inputs.end(), [&id](const Input& i) { return i.id == id; });
    return it == inputs.end() ? nullptr : &*it;
}

const ChannelMapModel::Output* ChannelMapModel::output(const QString& id) const
{
    const auto it = std::find_if(outputs.begin(), outputs.end(), [&id](const Output& o) { return o.id == id; });
    return it == outputs.end() ? nullptr : &*it;
}

bool ChannelMapModel::routable(const Input& input, const Output&) const
{
    // A sender fed from one of this node's own senders would loop audio back through the
    // network: the routing refuses it for every output alike.
    return input.parentSource.isEmpty();
}

QJsonObject ChannelMapModel::inputProperties(const Input& input) const
{
    return {{"name", input.sourceName},
            {"description", input.parentSource.isEmpty() ? QStringLiteral("NDI source")
                                                         : QStringLiteral("NDI source: one of this node's own outputs")}};
}

QJsonObject ChannelMapModel::inputParent(const Input& input) const
{
    // An NDI source has no NMOS receiver or source, unless it is one of this node's own outputs.
    if (input.parentSource.isEmpty())
        return {{"id", QJsonValue::Null}, {"type", QJsonValue::Null}};
    return {{"id", input.parentSource}, {"type", QStringLiteral("source")}};
}

QJsonArray ChannelMapModel::inputChannels(const Input& input) const
{
    return labelled(input.labels);
}

QJsonObject ChannelMapModel::inputCaps(const Input&) const
{
    // Any channel of a source goes to any channel of any sender, one by one.
    return {{"reordering", true}, {"block_size", 1}};
}

QJsonObject ChannelMapModel::outputProperties(const Output& output) const
{
    return {{"name", output.senderName},
            {"description", output.monitor ? QStringLiteral("The sound card's output (Monitor)")
                                           : QStringLiteral("NDI sender")}};
}

// Null, not an empty string, stands for an output without a source, which is how the monitor
// output is built.
QJsonValue ChannelMapModel::outputSourceId(const Output& output) const
{
    return output.sourceId.isEmpty() ? QJsonValue(QJsonValue::Null) : QJsonValue(output.sourceId);
}

QJsonArray ChannelMapModel::outputChannels(const Output& output) const
{
    return labelled(output.labels);
}

// Lists inputs by the same test that parse() applies, so an input left out here is also refused in
// a POST.
QJsonObject ChannelMapModel::outputCaps(const Output& output) const
{
    QJsonArray routable {QJsonValue::Null};  // a channel may be silent
    // The local array hides the method of the same name, which is why the call needs `this->`.
    for (const Input& input : inputs)
        if (this->routable(input, output))
            routable.append(input.id);
    return {{"routable_inputs", routable}};
}

// The place in `routes` is the output's channel. Routes {"in-a", 3} and an empty one give "0" with
// input "in-a" and channel_index 3, and "1" with both null.
QJsonObject ChannelMapModel::outputMap(const Output& output) const
{
    QJsonObject channels;
    for (size_t c = 0; c < output.routes.size(); ++c) {
        const Route& route = output.routes[c];
        // Both members are null together for a silent channel, the same pairing that parse()
        // demands of a request.
        channels.insert(QString::number(c),
                        route.input.isEmpty()
                            ? QJsonObject {{"input", QJsonValue::Null}, {"channel_index", QJsonValue::Null}}
                            : QJsonObject {{"input", route.input}, {"channel_index", route.channel}});
    }
    return channels;
}

// Keyed by output id, so ids must be unique: a second output with the same id would replace the
// first.
QJsonObject ChannelMapModel::map() const
{
    QJsonObject all;
    for (const Output& output : outputs)
        all.insert(output.id, outputMap(output));
    return all;
}

QJsonObject ChannelMapModel::io() const
{
    QJsonObject in;
    for (const Input& input : inputs)
        in.insert(input.id, QJsonObject {{"properties", inputProperties(input)},
                                         {"parent", inputParent(input)},
                                         {"channels", inputChannels(input)},
                                         {"caps", inputCaps(input)}});
    QJsonObject out;
    for (const Output& output : outputs)
        out.insert(output.id, QJsonObject {{"properties", outputProperties(output)},
                                           {"source_id", outputSourceId(output)},
                                           {"channels", outputChannels(output)},
                                           {"caps", outputCaps(output)}});
    return {{"inputs", in}, {"outputs", out}};
}
