// The mapping file: the routing written as JSON text, and read back with every form it accepts.
#pragma once

#include "controller/RoutingRules.h"
#include "controller/RoutingSnapshot.h"
#include "controller/StableIds.h"
#include "records/RoutingTables.h"
#include "records/SenderChannel.h"

#include <nlohmann/json_fwd.hpp>

#include <cstddef>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

// Pure functions over text and tables; the controller holds the model lock while serialize
// reads the sender records.
class MappingFile {
public:
    struct Sender {
        std::string name;
        std::vector<SenderChannel> channels;
        std::string videoSource;
    };
    struct Content {
        std::vector<Sender> senders;
        std::vector<std::pair<std::string, int>> delays;  // in file order, in milliseconds
        SourceChannelLabels sourceLabels;
        RoutingSnapshot::Listen listen;
        // "stableIds": the protocols' ids, a section apart; a file without it has none.
        StableIds::Sections stableIds;
    };

    // The file's text: four-space indentation, keys in byte order, an empty list as null, one
    // line end at the end. What a routing without gains, sums, levels, labels or a listen holds
    // is written exactly as before they existed: a channel gets "inputs" only when it sums or
    // has a gain or polarity of its own (its first input is also its "sourceName" and
    // "sourceChannel", what an older version reads), "faderDb", "muted" and "label" only when
    // set; the file gets "sourceChannelLabels" and "listen" only when there are any, and `ids`,
    // when not empty, goes in a section of its own that older builds leave unread.
    static std::string serialize(const SenderRecords& senders, const SourceChannelLabels& sourceLabels = {},
                                 const RoutingSnapshot::Listen& listen = {}, const StableIds::Sections& ids = {});
    // One sender channel as serialize writes it: the scenes, files of the same form, write theirs
    // with it too.
    static nlohmann::json channelEntry(const SenderChannel& channel);
    // What a file may ask for: the senders, channels and delays of the routing's rules, the same
    // that every client is held to. A file beyond them is refused whole rather than half built.
    static constexpr size_t kMaxSenders = size_t(RoutingRules::kMaxSenders);
    static constexpr size_t kMaxSenderChannels = size_t(RoutingRules::kMaxSenderChannels);
    static constexpr size_t kMaxChannelsInAll = size_t(RoutingRules::kMaxChannelsInAll);
    static constexpr int kMaxDelayMs = RoutingRules::kMaxDelayMs;

    // Reads text (empty: no senders, no delays). false, with what is wrong in `error` (printable
    // text, whatever the file holds), when the text is not JSON, a root, list or member has
    // another type than the file's, or a value is out of its range: a negative channel, an empty
    // sender name or one with control characters, a name with a NUL byte, more than the limits
    // above, a gain or fader outside RoutingRules' range, more than 16 inputs or one repeated, a
    // label the rules refuse. A channel without a source or without a channel number is read as
    // silent (no inputs). Gains are held to 0.1 dB steps.
    static bool parse(const std::string& text, Content& content, std::string& error);
    // The senders' delays other than 0, by name, in milliseconds.
    static std::unordered_map<std::string, int> delaysOf(const Content& content);
    // text with every control character and every byte that is not UTF-8 written as \xNN.
    static std::string printable(const std::string& text);
    // Replaces the file at path as a whole: a temporary file in the same folder, flushed to
    // disk, then renamed over it. False, with the reason in `error` when given, if any step
    // fails; the old file is then untouched.
    static bool writeAtomically(const std::string& path, const std::string& text, std::string* error = nullptr);
    // The name a file that could not be read is kept under, beside the new one.
    static std::string unreadableCopyPath(const std::string& path);
};
