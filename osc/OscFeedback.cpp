// What subscribed OSC clients are told.
#include "OscFeedback.h"

#include "OscDispatcher.h"

namespace {

// Turns routing snapshots into OSC messages, either the whole state or the difference between two
// snapshots. Both ways use the same builders for a source, a sender and the listen point, so a
// message has one layout whichever way it was asked for. A sender with no earlier version is
// written out in full, which is how the whole state and a newly appeared sender share one path.
// Nothing is kept between calls: the caller holds on to the earlier snapshot.
std::string at(const char* name)
{
    return std::string(OscDispatcher::kPrefix) + name;
}

// `channel` is the index from 0 and leaves as index + 1. Inputs follow the five fixed arguments in
// groups of four with no count, so a reader gets their number from the length: 13 arguments mean
// (13 - 5) / 4 = 2 inputs.
OscMessage channelMessage(const std::string& sender, size_t channel, const SenderChannel& c)
{
    OscMessage m {at("/sender/channel"),
                  {OscArgument::ofString(sender), OscArgument::ofInt(int64_t(channel) + 1), OscArgument::ofFloat(c.faderDb),
                   OscArgument::ofBool(c.muted), OscArgument::ofString(c.label)}};
    for (const Crosspoint& input : c.inputs) {
        m.arguments.push_back(OscArgument::ofString(input.sourceName));
        m.arguments.push_back(OscArgument::ofInt(input.sourceChannel + 1));
        m.arguments.push_back(OscArgument::ofFloat(input.gainDb));
        m.arguments.push_back(OscArgument::ofBool(input.inverted));
    }
    return m;
}

}  // namespace

OscMessage OscFeedback::source(const RoutingSnapshot::Source& source)
{
    OscMessage m {at("/source"), {OscArgument::ofString(source.name), OscArgument::ofInt(source.channels)}};
    // One label a channel, whatever the snapshot keeps for channels without one.
    for (int c = 0; c < source.channels; ++c)
        m.arguments.push_back(OscArgument::ofString(size_t(c) < source.labels.size() ? source.labels[size_t(c)] : ""));
    return m;
}

OscMessage OscFeedback::listen(const RoutingSnapshot::Listen& listen)
{
    using Kind = RoutingSnapshot::Listen::Kind;
    // With no listen point the name and channel held in the snapshot are ignored, and "" and 0 go
    // out. A real channel is at least 1 on the wire, so 0 cannot be mistaken for one.
    const bool none = listen.kind == Kind::None;
    return {at("/listen"),
            {OscArgument::ofString(none ? "none" : listen.kind == Kind::SourceChannel ? "source" : "sender"),
             OscArgument::ofString(none ? std::string() : listen.name), OscArgument::ofInt(none ? 0 : listen.channel + 1)}};
}

void OscFeedback::sender(const RoutingSnapshot::Sender* before, const RoutingSnapshot::Sender& after,
                         std::vector<OscMessage>& out)
{
    // `!before` has to be tested first: the other comparisons read through the pointer.
    const bool reshaped = !before || before->channels.size() != after.channels.size() ||
                          before->delayMs != after.delayMs;
    if (reshaped)
        out.push_back({at("/sender"),
                       {OscArgument::ofString(after.name), OscArgument::ofInt(int64_t(after.channels.size())),
                        OscArgument::ofInt(after.delayMs)}});
    if (!before || before->lock != after.lock)
        out.push_back({at("/sender/lock"),
                       {OscArgument::ofString(after.name),
                        OscArgument::ofString(after.lock ? SenderLock::kindName(after.lock->kind) : "none"),
                        OscArgument::ofString(after.lock ? after.lock->holder : std::string())}});
    // Growing from 2 to 4 channels sends the new count, then channels 3 and 4, and 1 or 2 only if
    // they differ. Shrinking sends no message for the lost channels: the smaller count in /sender
    // is what tells of them.
    for (size_t i = 0; i < after.channels.size(); ++i) {
        const bool same = before && i < before->channels.size() && before->channels[i] == after.channels[i];
        if (!same)
            out.push_back(channelMessage(after.name, i, after.channels[i]));
    }
}

std::vector<OscMessage> OscFeedback::whole(const RoutingSnapshot& snapshot)
{
    std::vector<OscMessage> out;
    for (const auto& [name, source] : snapshot.sources)
        out.push_back(OscFeedback::source(source));
    for (const auto& [name, sender] : snapshot.senders)
        OscFeedback::sender(nullptr, sender, out);
    out.push_back(listen(snapshot.listen));
    out.push_back({at("/revision"), {OscArgument::ofInt(int64_t(snapshot.revision))}});
    return out;
}

// Entries are matched by map key, so a renamed sender or source appears as a new one followed by
// the removal of the old. Removals carry the key while the other messages carry the name inside
// the entry: the two must agree for a client to connect them.
std::vector<OscMessage> OscFeedback::changes(const RoutingSnapshot& before, const RoutingSnapshot& after)
{
    std::vector<OscMessage> out;
    for (const auto& [name, source] : after.sources) {
        const auto it = before.sources.find(name);
        if (it == before.sources.end() || it->second != source)
            out.push_back(OscFeedback::source(source));
    }
    for (const auto& [name, source] : before.sources)
        if (!after.sources.count(name))
            out.push_back({at("/source/removed"), {OscArgument::ofString(name)}});
    for (const auto& [name, sender] : after.senders) {
        const auto it = before.senders.find(name);
        OscFeedback::sender(it == before.senders.end() ? nullptr : &it->second, sender, out);
    }
    for (const auto& [name, sender] : before.senders)
        if (!after.senders.count(name))
            out.push_back({at("/sender/removed"), {OscArgument::ofString(name)}});
    if (before.listen != after.listen)
        out.push_back(listen(after.listen));
    if (!out.empty())
        out.push_back({at("/revision"), {OscArgument::ofInt(int64_t(after.revision))}});
    return out;
}
