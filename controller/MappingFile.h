// The mapping file: the routing written as JSON text, and read back with every form it accepts.
#pragma once

#include "controller/ChannelMapping.h"
#include "controller/RoutingTables.h"

#include <string>
#include <utility>
#include <vector>

// Pure functions over text and tables; the controller holds _queueMutex while it reads the
// tables for serialize.
class MappingFile {
public:
    struct Sender {
        std::string name;
        std::vector<ChannelMapping> mappings;
        std::string videoSource;
    };
    struct Content {
        std::vector<Sender> senders;
        std::vector<std::pair<std::string, int>> delays;  // in file order, in milliseconds
    };

    // The file's text: four-space indentation, keys in byte order, an empty list as null, one
    // line end at the end.
    static std::string serialize(const SenderChannelMappings& mappings,
                                 const SenderVideoSources& videoSources,
                                 const SenderRecords& senders);
    // Reads text (empty: no senders, no delays). false, with what is wrong in `error`, when the
    // text is not JSON or a root, list or member has another type than the file's.
    static bool parse(const std::string& text, Content& content, std::string& error);
    // Replaces the file at path as a whole: a temporary file in the same folder, flushed to
    // disk, then renamed over it. false when any step fails; the old file is then untouched.
    static bool writeAtomically(const std::string& path, const std::string& text);
    // The name a file that could not be read is kept under, beside the new one.
    static std::string unreadableCopyPath(const std::string& path);
};
