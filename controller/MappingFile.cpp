// The mapping file: the routing written as JSON text, and read back with every form it accepts.
#include "controller/MappingFile.h"

#include <algorithm>

#include "records/NDISenderData.h"

#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>


#include <chrono>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <limits>
#include <set>

using nlohmann::json;

namespace {

// An empty list is written as null.
json listOrNull(json list)
{
    // elementsOf reads null back as an empty list, so the change of form loses nothing on the way
    // round.
    return list.empty() ? json(nullptr) : list;
}

// A list of the file may be an array, an object (its member values, in key order), or null /
// absent (empty).
bool elementsOf(const json& value, const std::string& what, std::vector<const json*>& out,
                std::string& error)
{
    // Clearing first lets one vector serve several lists in turn. The pointers put in it lead into
    // the parsed tree, so they hold only while that tree lives unchanged.
    out.clear();
    if (value.is_null())
        return true;
    if (value.is_array() || value.is_object()) {
        // Iterating over a JSON object yields its member values, so one loop serves both forms and
        // the keys are dropped.
        for (const json& element : value)
            out.push_back(&element);
        return true;
    }
    error = what + " is a " + value.type_name() + ", not a list";
    return false;
}

// Null means the key is absent. A key that is there with the value null gives a pointer to a JSON
// null instead, so the typed readers below refuse it while elementsOf takes it as an empty list.
const json* member(const json& object, const char* key)
{
    const auto it = object.find(key);
    return it == object.end() ? nullptr : &*it;
}

// An absent optional member leaves `out` as the caller set it, so the default is whatever the
// caller put there. Text of the wrong type is refused even where the member is optional.
bool readString(const json& object, const char* key, const std::string& where, bool required,
                std::string& out, std::string& error)
{
    const json* value = member(object, key);
    if (!value) {
        if (!required)
            return true;
        error = where + " has no \"" + key + "\"";
        return false;
    }
    if (!value->is_string()) {
        error = where + ": \"" + key + "\" is a " + value->type_name() + ", not a string";
        return false;
    }
    out = value->get<std::string>();
    return true;
}

// Numbers with a fraction are truncated toward zero; a number outside 32 bits is refused.
bool readInteger(const json& object, const char* key, const std::string& where, int& out,
                 std::string& error)
{
    const json* value = member(object, key);
    if (!value) {
        error = where + " has no \"" + key + "\"";
        return false;
    }
    if (!value->is_number()) {
        error = where + ": \"" + key + "\" is a " + value->type_name() + ", not a number";
        return false;
    }
    // The range is tested on the truncated double, before any conversion to int, since converting
    // an out-of-range double is undefined. 2.9 becomes 2 and -0.5 becomes 0, while 2147483648 is
    // refused.
    const double number = std::trunc(value->get<double>());
    if (!std::isfinite(number) || number < std::numeric_limits<int32_t>::min() ||
        number > std::numeric_limits<int32_t>::max()) {
        error = where + ": \"" + key + "\" is out of range";
        return false;
    }
    // By now the value is known to fit 32 bits, so neither narrowing can overflow. JSON integers,
    // signed or unsigned, are taken straight from the integer form.
    out = value->is_number_integer() ? int(value->get<int64_t>()) : int(number);
    return true;
}


// Bytes of the well-formed UTF-8 sequence at i, 0 when there is none.
size_t utf8Length(const std::string& text, size_t i)
{
    // char may be signed, and a lead such as 0xE2 would then compare as negative; every byte is
    // read as unsigned.
    const auto at = [&](size_t k) { return static_cast<unsigned char>(text[k]); };
    const unsigned char lead = at(i);
    size_t length = 0;
    uint32_t code = 0;
    if (lead < 0x80)
        return 1;
    // 0xC0 and 0xC1 are left out because they could only begin an overlong form. The masks in
    // these branches strip the length marker and keep the lead byte's payload bits.
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
        code = lead & 0x1F;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        code = lead & 0x0F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        code = lead & 0x07;
    } else {
        return 0;
    }
    // A sequence cut short by the end of the text is refused here, before the loop could read past
    // it.
    if (i + length > text.size())
        return 0;
    for (size_t k = 1; k < length; ++k) {
        if ((at(i + k) & 0xC0) != 0x80)
            return 0;
        // Each continuation byte adds six bits. For E2 82 AC the code goes 0x02, 0x82, 0x20AC,
        // which is at least 0x800 and no surrogate, so the length returned is 3.
        code = (code << 6) | (at(i + k) & 0x3F);
    }
    // Overlong forms, surrogates and values beyond Unicode are not UTF-8.
    if ((length == 3 && code < 0x800) || (length == 4 && (code < 0x10000 || code > 0x10FFFF)) ||
        (code >= 0xD800 && code <= 0xDFFF))
        return 0;
    return length;
}

// Works on bytes without decoding: every byte of a multi-byte UTF-8 character is 0x80 or more, so
// accented or non-Latin names never match.
bool hasControlCharacter(const std::string& text)
{
    for (unsigned char byte : text)
        if (byte < 0x20 || byte == 0x7F)
            return true;
    return false;
}

// A source name must be one a network name can be: no NUL.
bool readSourceName(const json& object, const char* key, const std::string& where, bool required,
                    std::string& out, std::string& error)
{
    // JSON can spell a NUL as an escape inside a string, so a well-typed string may still hold
    // one; the search covers the whole std::string, not just the part before the first NUL.
    if (!readString(object, key, where, required, out, error))
        return false;
    if (out.find('\0') != std::string::npos) {
        error = where + ": \"" + key + "\" holds a NUL byte";
        return false;
    }
    return true;
}

// The ids section is no routing: whatever of it is not a string under a name under a section is
// skipped, and the routing loads as it would without it.
void readStableIds(const json& root, StableIds::Sections& out)
{
    // Only an object root can carry the section. Under a root that is a bare list or null, `out`
    // stays as it was.
    const json* ids = root.is_object() ? member(root, "stableIds") : nullptr;
    if (!ids || !ids->is_object())
        return;
    for (const auto& [section, entries] : ids->items()) {
        if (!entries.is_object())
            continue;
        // The section's entry in `out` is made by the assignment below, so a section without a
        // single string id leaves no empty entry behind.
        for (const auto& [name, id] : entries.items())
            if (id.is_string())
                out[section][name] = id.get<std::string>();
    }
}

// Absent means the caller's default stands. A null, a 0 or a "true" in quotes is refused rather
// than converted.
bool readBool(const json& object, const char* key, const std::string& where, bool& out, std::string& error)
{
    const json* value = member(object, key);
    if (!value)
        return true;
    if (!value->is_boolean()) {
        error = where + ": \"" + key + "\" is a " + value->type_name() + ", not true or false";
        return false;
    }
    out = value->get<bool>();
    return true;
}

// A gain or fader: a number of dB in the rules' range, or "off"; absent, unity.
bool readGain(const json& object, const char* key, const std::string& where, const char* what, double& out,
              std::string& error)
{
    const json* value = member(object, key);
    if (!value)
        return true;
    // Only this exact spelling counts. Any other string falls through to the number test and is
    // refused there.
    if (value->is_string() && value->get<std::string>() == "off") {
        out = RoutingRules::kGainOff;
        return true;
    }
    if (!value->is_number()) {
        error = where + ": \"" + key + "\" is a " + value->type_name() + ", not a number of dB or \"off\"";
        return false;
    }
    const double gain = value->get<double>();
    // The rules answer with the reason as text, and an empty answer means the gain is accepted.
    // The test uses the value as written in the file, before rounding.
    if (const std::string problem = RoutingRules::gainProblem(gain, what); !problem.empty()) {
        error = where + ": \"" + key + "\" " + value->dump() + " is out of range: " + problem;
        return false;
    }
    out = RoutingRules::roundedGain(gain);
    return true;
}

// The text is stored in `out` before the rules judge it, so after a failure `out` holds the
// refused label; callers give up on the whole file then.
bool readLabel(const json& value, const std::string& where, std::string& out, std::string& error)
{
    if (!value.is_string()) {
        error = where + " is a " + value.type_name() + ", not a string";
        return false;
    }
    out = value.get<std::string>();
    if (const std::string problem = RoutingRules::labelProblem(out); !problem.empty()) {
        error = where + ": " + problem;
        return false;
    }
    return true;
}

// A channel's inputs, when it lists them: each a whole source channel, none repeated.
bool readInputs(const json& list, const std::string& at, SenderChannel& channel, std::string& error)
{
    std::vector<const json*> inputs;
    if (!elementsOf(list, at + " \"inputs\"", inputs, error))
        return false;
    // The count is checked before any input is read, so an overlong list is refused without
    // building part of it. An empty list passes and leaves the channel silent.
    if (inputs.size() > size_t(RoutingRules::kMaxInputsPerChannel)) {
        error = at + " sums " + std::to_string(inputs.size()) + " inputs; at most " +
                std::to_string(RoutingRules::kMaxInputsPerChannel) + " are possible";
        return false;
    }
    channel.inputs.clear();
    for (size_t k = 0; k < inputs.size(); ++k) {
        const std::string where = at + " input " + std::to_string(k + 1);
        if (!inputs[k]->is_object()) {
            error = where + " is not an object";
            return false;
        }
        Crosspoint input;
        int number = 0;
        // The chain stops at the first reader that fails, so `error` describes that one. The name
        // and channel are required; gain and polarity keep the Crosspoint's defaults when absent.
        if (!readSourceName(*inputs[k], "sourceName", where, true, input.sourceName, error) ||
            !readInteger(*inputs[k], "sourceChannel", where, number, error) ||
            !readGain(*inputs[k], "gainDb", where, "a gain", input.gainDb, error) ||
            !readBool(*inputs[k], "inverted", where, input.inverted, error))
            return false;
        if (input.sourceName.empty() || number < 1 || number > RoutingRules::kMaxSenderChannels) {
            error = where + " names no source channel (a \"sourceName\" and a \"sourceChannel\" of 1 to " +
                    std::to_string(RoutingRules::kMaxSenderChannels) + ")";
            return false;
        }
        // The file counts channels from 1 and the tables from 0: "sourceChannel" 1 is stored as 0.
        // The lookup below needs the stored form, so this must come first.
        input.sourceChannel = number - 1;
        // The same source channel twice is refused even when the gains or polarities differ: an
        // input is identified by source and channel alone.
        if (channel.inputFrom(input.sourceName, input.sourceChannel)) {
            error = where + " repeats an input of the channel";
            return false;
        }
        channel.inputs.push_back(std::move(input));
    }
    return true;
}

// Fills `content` as it goes and returns at the first fault, so a failure can leave it partly
// filled. Call it through parse, which starts from empty content, empties it again on failure and
// makes the message printable.
bool parseContent(const std::string& text, MappingFile::Content& content, std::string& error)
{
    json root;
    // Empty text skips the parser, which would call it a syntax error. The root then stays null
    // and every list below reads as empty.
    if (!text.empty()) {
        try {
            root = json::parse(text);
        } catch (const json::exception& e) {
            // Not only syntax: a number beyond any double is an out_of_range error.
            error = std::string("not valid JSON: ") + e.what();
            return false;
        }
    }
    // A root that is itself a list is taken as the list of senders, with no delays, labels or
    // listen. An object root replaces all four pointers, and each is null where its key is absent.
    const json* senders = &root;
    const json* delays = nullptr;
    const json* labels = nullptr;
    const json* listen = nullptr;
    if (root.is_object()) {
        senders = member(root, "senderChannelMappings");
        delays = member(root, "senderDelayMappings");
        labels = member(root, "sourceChannelLabels");
        listen = member(root, "listen");
    } else if (!root.is_array() && !root.is_null()) {
        error = std::string("the root is a ") + root.type_name() + ", not an object or a list";
        return false;
    }
    // A shared JSON null that stands in for an absent list, so that elementsOf treats absent and
    // null alike.
    static const json none;
    std::vector<const json*> elements;
    if (!elementsOf(delays ? *delays : none, "\"senderDelayMappings\"", elements, error))
        return false;
    for (size_t i = 0; i < elements.size(); ++i) {
        const std::string where = "delay " + std::to_string(i + 1);
        if (!elements[i]->is_object()) {
            error = where + " is not an object";
            return false;
        }
        std::string name;
        int delay = 0;
        if (!readString(*elements[i], "senderName", where, true, name, error) ||
            !readInteger(*elements[i], "delay", where, delay, error))
            return false;
        // The limit holds in both directions and includes its ends. The value is already a whole
        // number of milliseconds, because readInteger drops a fraction.
        if (delay < -MappingFile::kMaxDelayMs || delay > MappingFile::kMaxDelayMs) {
            error = where + ": \"delay\" " + std::to_string(delay) + " ms is beyond " +
                    std::to_string(MappingFile::kMaxDelayMs) + " ms either way";
            return false;
        }
        // Delays are kept as listed, and the name is not matched against the senders here.
        content.delays.emplace_back(std::move(name), delay);
    }
    if (!elementsOf(senders ? *senders : none, "\"senderChannelMappings\"", elements, error))
        return false;
    if (elements.size() > MappingFile::kMaxSenders) {
        error = "the file lists " + std::to_string(elements.size()) + " senders; at most " +
                std::to_string(MappingFile::kMaxSenders) + " are possible";
        return false;
    }
    size_t channelsInAll = 0;
    for (size_t i = 0; i < elements.size(); ++i) {
        const std::string where = "sender " + std::to_string(i + 1);
        if (!elements[i]->is_object()) {
            error = where + " is not an object";
            return false;
        }
        MappingFile::Sender sender;
        std::vector<const json*> channels;
        // The sender's own channel list uses the same key as the outer list of senders; here it is
        // looked up in the sender's object.
        const json* channelList = member(*elements[i], "senderChannelMappings");
        if (!elementsOf(channelList ? *channelList : none, where + " \"senderChannelMappings\"",
                        channels, error))
            return false;
        if (channels.size() > MappingFile::kMaxSenderChannels) {
            error = where + " has " + std::to_string(channels.size()) + " channels; at most " +
                    std::to_string(MappingFile::kMaxSenderChannels) + " are possible";
            return false;
        }
        // The total runs across senders and is tested before this sender's channels are built, so
        // many senders that are each within their own limit still cannot exceed the limit for the
        // file.
        channelsInAll += channels.size();
        if (channelsInAll > MappingFile::kMaxChannelsInAll) {
            error = "the senders have more than " + std::to_string(MappingFile::kMaxChannelsInAll) +
                    " channels in all";
            return false;
        }
        for (size_t c = 0; c < channels.size(); ++c) {
            const std::string at = where + " channel " + std::to_string(c + 1);
            if (!channels[c]->is_object()) {
                error = at + " is not an object";
                return false;
            }
            SenderChannel routed;
            Crosspoint first;
            int channel = 0;
            // Both members are required on every channel, even one that lists "inputs". They may
            // be empty and 0, but not absent.
            if (!readSourceName(*channels[c], "sourceName", at, true, first.sourceName, error) ||
                !readInteger(*channels[c], "sourceChannel", at, channel, error))
                return false;
            if (channel < 0) {
                error = at + ": \"sourceChannel\" is " + std::to_string(channel) +
                        ", not a channel (1 and up, 0 for none)";
                return false;
            }
            // A channel is routed only with both a source and a channel: anything less is silent,
            // and raises no source's usage. A list of inputs, where there is one, says it all.
            if (const json* inputs = member(*channels[c], "inputs")) {
                // When the member exists it decides alone: a null or empty "inputs" makes the
                // channel silent, whatever "sourceName" and "sourceChannel" say.
                if (!readInputs(*inputs, at, routed, error))
                    return false;
            } else if (channel != 0 && !first.sourceName.empty()) {
                // The short form is one input with the Crosspoint's default gain and polarity.
                // Channel 3 of the file becomes index 2.
                first.sourceChannel = channel - 1;
                routed.inputs.push_back(std::move(first));
            }
            if (!readGain(*channels[c], "faderDb", at, "a fader", routed.faderDb, error) ||
                !readBool(*channels[c], "muted", at, routed.muted, error))
                return false;
            // An absent label leaves the channel's own default. A label that is there must be a
            // string, so null is refused.
            if (const json* label = member(*channels[c], "label");
                label && !readLabel(*label, at + " \"label\"", routed.label, error))
                return false;
            sender.channels.push_back(std::move(routed));
        }
        // The sender's name is read after its channels, so a fault in a channel is the one
        // reported when both are wrong. Messages therefore identify senders by position, not by
        // name.
        if (!readString(*elements[i], "senderName", where, true, sender.name, error) ||
            !readSourceName(*elements[i], "videoSource", where, false, sender.videoSource, error))
            return false;
        if (sender.name.empty()) {
            error = where + " has an empty \"senderName\"";
            return false;
        }
        // Sender names are held to more than source names: every control byte is refused here,
        // where readSourceName refuses only NUL.
        if (hasControlCharacter(sender.name)) {
            error = where + ": \"senderName\" holds a control character";
            return false;
        }
        content.senders.push_back(std::move(sender));
    }
    if (!elementsOf(labels ? *labels : none, "\"sourceChannelLabels\"", elements, error))
        return false;
    if (elements.size() > size_t(RoutingRules::kMaxSources) * 4) {
        error = "the file labels " + std::to_string(elements.size()) + " sources; at most " +
                std::to_string(RoutingRules::kMaxSources * 4) + " are kept";
        return false;
    }
    for (size_t i = 0; i < elements.size(); ++i) {
        const std::string where = "source labels " + std::to_string(i + 1);
        if (!elements[i]->is_object()) {
            error = where + " is not an object";
            return false;
        }
        std::string name;
        if (!readSourceName(*elements[i], "sourceName", where, true, name, error))
            return false;
        if (const std::string problem = RoutingRules::sourceNameProblem(name); !problem.empty()) {
            error = where + ": " + problem;
            return false;
        }
        std::vector<const json*> list;
        const json* names = member(*elements[i], "labels");
        if (!elementsOf(names ? *names : none, where + " \"labels\"", list, error))
            return false;
        if (list.size() > MappingFile::kMaxSenderChannels) {
            error = where + " has " + std::to_string(list.size()) + " labels; at most " +
                    std::to_string(MappingFile::kMaxSenderChannels) + " are possible";
            return false;
        }
        // Sized in advance so that each label lands at the index of its channel; an empty label in
        // the middle keeps the later ones in place.
        std::vector<std::string> texts(list.size());
        for (size_t k = 0; k < list.size(); ++k)
            if (!readLabel(*list[k], where + " label " + std::to_string(k + 1), texts[k], error))
                return false;
        // Trailing empty labels carry nothing: "Kick", "", "Snare", "" is kept as three entries. A
        // list with only empty labels ends up with no entry for the source.
        while (!texts.empty() && texts.back().empty())
            texts.pop_back();
        if (!texts.empty())
            content.sourceLabels[name] = std::move(texts);
    }
    // A null "listen" counts as absent, and the target keeps its default kind.
    if (listen && !listen->is_null()) {
        const std::string where = "\"listen\"";
        if (!listen->is_object()) {
            error = where + " is not an object";
            return false;
        }
        std::string kind;
        int channel = 0;
        // The name is written straight into `content` before the kind and channel are checked; a
        // refusal after that relies on parse to clear it.
        RoutingSnapshot::Listen& target = content.listen;
        if (!readString(*listen, "kind", where, true, kind, error) ||
            !readSourceName(*listen, "name", where, true, target.name, error) ||
            !readInteger(*listen, "channel", where, channel, error))
            return false;
        if (kind != "source" && kind != "sender") {
            error = where + ": \"kind\" is neither \"source\" nor \"sender\"";
            return false;
        }
        if (target.name.empty() || channel < 1 || channel > RoutingRules::kMaxSenderChannels) {
            error = where + " names no channel (a \"name\" and a \"channel\" of 1 to " +
                    std::to_string(RoutingRules::kMaxSenderChannels) + ")";
            return false;
        }
        target.kind = kind == "source" ? RoutingSnapshot::Listen::Kind::SourceChannel
                                       : RoutingSnapshot::Listen::Kind::SenderChannel;
        // Stored from 0 like the other channels; serialize adds the 1 back.
        target.channel = channel - 1;
    }
    // Comes last and cannot fail, so ids are taken only from a file whose routing was accepted.
    readStableIds(root, content.stableIds);
    return true;
}

// A gain as the file writes it: dB to a tenth, or "off".
json gainJson(double gainDb)
{
    // Off is a marker value and must be caught before the rounding, so that it is written as the
    // word readGain recognises.
    if (gainDb == RoutingRules::kGainOff)
        return "off";
    // Rounds to the nearest tenth: -6.26 becomes -62.6, then -63, then -6.3.
    return std::round(gainDb * 10.0) / 10.0;
}

}  // namespace

// The inverse of the channel reading in parseContent. A silent channel is written with channel 0
// and an empty name, which reads back as no inputs.
json MappingFile::channelEntry(const SenderChannel& channel)
{
    const Crosspoint* first = channel.inputs.empty() ? nullptr : &channel.inputs.front();
    json entry = {{"sourceChannel", first ? first->sourceChannel + 1 : 0},
                  {"sourceName", first ? first->sourceName : std::string()}};
    // Plain means that the two members above say everything: no input, or a single one at 0 dB
    // that is not inverted. One input at -3 dB is not plain, nor are two at 0 dB.
    const bool plain = channel.inputs.size() <= 1 && (!first || (first->gainDb == 0.0 && !first->inverted));
    if (!plain) {
        json inputs = json::array();
        // The first input is listed again here although it also stands above, because on reading
        // the list replaces the short form instead of adding to it.
        for (const Crosspoint& input : channel.inputs)
            inputs.push_back({{"gainDb", gainJson(input.gainDb)},
                              {"inverted", input.inverted},
                              {"sourceChannel", input.sourceChannel + 1},
                              {"sourceName", input.sourceName}});
        entry["inputs"] = std::move(inputs);
    }
    // The members from here on are written only when they differ from the default that the reader
    // assumes for an absent one.
    if (channel.faderDb != 0.0)
        entry["faderDb"] = gainJson(channel.faderDb);
    if (channel.muted)
        entry["muted"] = true;
    if (!channel.label.empty())
        entry["label"] = channel.label;
    return entry;
}

// Writes what parse accepts: channels from 1, delays in whole milliseconds, and senders and delays
// in the same name order. Every record must be non-null, since each is dereferenced.
std::string MappingFile::serialize(const SenderRecords& senders, const SourceChannelLabels& sourceLabels,
                                   const RoutingSnapshot::Listen& listen, const StableIds::Sections& ids)
{
    // By name, so that the same routing always writes the same file.
    std::vector<const SenderRecords::value_type*> sorted;
    // Only pointers to the table's entries are sorted, not copies, so the table must not change
    // until the text is built. That is why the caller holds the model lock throughout.
    sorted.reserve(senders.size());
    for (const auto& entry : senders)
        sorted.push_back(&entry);
    std::sort(sorted.begin(), sorted.end(), [](const auto* a, const auto* b) { return a->first < b->first; });
    json senderList = json::array();
    json delayList = json::array();
    for (const auto* entry : sorted) {
        const std::string& name = entry->first;
        const NDISenderData& record = *entry->second;
        json channelList = json::array();
        for (const SenderChannel& channel : record.channels)
            channelList.push_back(channelEntry(channel));
        senderList.push_back({{"senderChannelMappings", listOrNull(std::move(channelList))},
                              {"senderName", name},
                              {"videoSource", record.videoSource}});
        // Rounded rather than truncated, so that a value a hair under a whole millisecond in
        // floating point does not lose one: 0.04 s gives 40. A delay of 0 is written too.
        delayList.push_back({{"delay", std::lround(1000.0 * record.delayBuffer.delaySeconds.load())},
                             {"senderName", name}});
    }
    // These two keys are written even with no senders, as null; the optional sections below appear
    // only when they hold something.
    json root = {{"senderChannelMappings", listOrNull(std::move(senderList))},
                 {"senderDelayMappings", listOrNull(std::move(delayList))}};
    if (!sourceLabels.empty()) {
        json labelList = json::array();
        for (const auto& [source, labels] : sourceLabels)
            labelList.push_back({{"labels", labels}, {"sourceName", source}});
        root["sourceChannelLabels"] = std::move(labelList);
    }
    if (listen.kind != RoutingSnapshot::Listen::Kind::None)
        root["listen"] = {{"channel", listen.channel + 1},
                          {"kind", listen.kind == RoutingSnapshot::Listen::Kind::SourceChannel ? "source" : "sender"},
                          {"name", listen.name}};
    if (!ids.empty())
        root["stableIds"] = ids;
    // Names come from the network: a byte that is not UTF-8 must not stop a save.
    return root.dump(4, ' ', false, json::error_handler_t::replace) + "\n";
}

bool MappingFile::parse(const std::string& text, Content& content, std::string& error)
{
    // The caller's content is replaced, not merged into: nothing from an earlier read survives,
    // whether this one succeeds or fails.
    content = Content();
    const bool ok = parseContent(text, content, error);
    if (!ok) {
        // Drops whatever was read before the fault, so a refused file never yields half a routing.
        // The message is cleaned because it can quote bytes from the file.
        content = Content();
        error = printable(error);
    }
    return ok;
}

// A sender missing from the result has no delay to apply, so callers should take absence as 0 ms.
std::unordered_map<std::string, int> MappingFile::delaysOf(const Content& content)
{
    std::unordered_map<std::string, int> delays;
    for (const auto& [name, delay] : content.delays)
        if (delay != 0)
            delays[name] = delay;
    return delays;
}

// Walks the text one character at a time, copying well-formed ones whole. A backslash already in
// the text is copied as it is, so the result is for reading and cannot be reliably turned back.
std::string MappingFile::printable(const std::string& text)
{
    std::string out;
    out.reserve(text.size());
    auto escape = [&out](unsigned char byte) {
        // Room for the backslash, the x, two hex digits and the closing NUL.
        char hex[5];
        std::snprintf(hex, sizeof hex, "\\x%02X", byte);
        out += hex;
    };
    for (size_t i = 0; i < text.size();) {
        const unsigned char byte = static_cast<unsigned char>(text[i]);
        if (byte < 0x20 || byte == 0x7F) {
            escape(byte);
            ++i;
            continue;
        }
        const size_t length = utf8Length(text, i);
        // Only one byte is skipped after a fault, so the next may still start a valid character:
        // byte E2 followed by "A" gives \xE2A, with the A kept.
        if (length == 0) {
            escape(byte);
            ++i;
            continue;
        }
        out.append(text, i, length);
        i += length;
    }
    return out;
}

// The file at `path` is touched only by the rename; every earlier failure removes the temporary
// file and returns.
bool MappingFile::writeAtomically(const std::string& path, const std::string& text, std::string* error)
{
    // Reads errno when called, so each failure path must put back the value from the failed step
    // after its clean-up calls, which may change it.
    const auto fail = [&](const char* step) {
        if (error)
            *error = std::string(step) + ": " + std::strerror(errno);
        return false;
    };
    // Beside the target, because rename can replace a file in one step only within one file
    // system.
    const std::string temporary = path + ".saving";
    // Truncation discards what an interrupted save may have left under the temporary name.
    const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0)
        return fail("cannot create the file");
    size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        // A signal that interrupts before any byte is written is no failure; the same stretch is
        // tried again.
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            // A write of 0 bytes sets no errno, so one is supplied. Without it the message would
            // name some unrelated earlier error, and going on could loop for ever.
            if (n == 0)
                errno = ENOSPC;
            const int saved = errno;
            ::close(fd);
            ::unlink(temporary.c_str());
            errno = saved;
            return fail("cannot write the file");
        }
        // write may take only part of what it is given, so the next round continues from here.
        done += size_t(n);
    }
    // The data must be on the disk before the rename; otherwise a power loss could leave the final
    // name on a file with missing contents.
    if (::fsync(fd) != 0) {
        const int saved = errno;
        ::close(fd);
        ::unlink(temporary.c_str());
        errno = saved;
        return fail("cannot write the file to the disk");
    }
    // Some file systems report a write error only at close, so this too counts as a failed save.
    // The descriptor is not closed a second time.
    if (::close(fd) != 0) {
        const int saved = errno;
        ::unlink(temporary.c_str());
        errno = saved;
        return fail("cannot write the file to the disk");
    }
    if (::rename(temporary.c_str(), path.c_str()) != 0) {
        const int saved = errno;
        ::unlink(temporary.c_str());
        errno = saved;
        return fail("cannot put the file in place");
    }
    // The rename itself reaches the disk with the folder.
    const size_t slash = path.rfind('/');
    // A bare file name lies in the current folder, hence "."; for "a/b.json" it is "a".
    const std::string folder = slash == std::string::npos ? "." : path.substr(0, slash);
    // Done as a best effort: the new file is already in place by now, so a folder that cannot be
    // opened or flushed does not turn the save into a failure.
    const int dirFd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dirFd >= 0) {
        ::fsync(dirFd);
        ::close(dirFd);
    }
    return true;
}

// Only builds the name; moving the file there is up to the caller. The stamp is local time, to the
// second.
std::string MappingFile::unreadableCopyPath(const std::string& path)
{
    char stamp[32];
    const std::time_t now = std::time(nullptr);
    std::tm local {};
    // The _r form fills the caller's own struct, where plain localtime shares one buffer between
    // threads.
    localtime_r(&now, &local);
    // Year first and fixed widths make the copies of one file sort by time. With a four-digit year
    // the stamp takes 15 characters and a NUL, well within the buffer.
    std::strftime(stamp, sizeof stamp, "%Y%m%d-%H%M%S", &local);
    return path + ".unreadable-" + stamp;
}
