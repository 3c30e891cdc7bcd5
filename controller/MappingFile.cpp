// The mapping file: the routing written as JSON text, and read back with every form it accepts.
#include "controller/MappingFile.h"

#include "controller/NDISenderData.h"

#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <limits>

using nlohmann::json;

namespace {

// An empty list is written as null.
json listOrNull(json list)
{
    return list.empty() ? json(nullptr) : list;
}

// A list of the file may be an array, an object (its member values, in key order), or null /
// absent (empty).
bool elementsOf(const json& value, const std::string& what, std::vector<const json*>& out,
                std::string& error)
{
    out.clear();
    if (value.is_null())
        return true;
    if (value.is_array() || value.is_object()) {
        for (const json& element : value)
            out.push_back(&element);
        return true;
    }
    error = what + " is a " + value.type_name() + ", not a list";
    return false;
}

const json* member(const json& object, const char* key)
{
    const auto it = object.find(key);
    return it == object.end() ? nullptr : &*it;
}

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
    const double number = std::trunc(value->get<double>());
    if (!std::isfinite(number) || number < std::numeric_limits<int32_t>::min() ||
        number > std::numeric_limits<int32_t>::max()) {
        error = where + ": \"" + key + "\" is out of range";
        return false;
    }
    out = value->is_number_integer() ? int(value->get<int64_t>()) : int(number);
    return true;
}

}  // namespace

std::string MappingFile::serialize(const SenderChannelMappings& mappings,
                                   const SenderVideoSources& videoSources,
                                   const SenderRecords& senders)
{
    json senderList = json::array();
    for (const auto& [name, channels] : mappings) {
        json channelList = json::array();
        for (const ChannelMapping& mapping : channels)
            channelList.push_back({{"sourceChannel", mapping.sourceChannel + 1},
                                   {"sourceName", mapping.sourceName}});
        const auto video = videoSources.find(name);
        senderList.push_back({{"senderChannelMappings", listOrNull(std::move(channelList))},
                              {"senderName", name},
                              {"videoSource", video == videoSources.end() ? "" : video->second}});
    }
    json delayList = json::array();
    for (const auto& [name, record] : senders)
        delayList.push_back({{"delay", std::lround(1000.0 * record->delayBuffer.delaySeconds.load())},
                             {"senderName", name}});
    const json root = {{"senderChannelMappings", listOrNull(std::move(senderList))},
                       {"senderDelayMappings", listOrNull(std::move(delayList))}};
    // Names come from the network: a byte that is not UTF-8 must not stop a save.
    return root.dump(4, ' ', false, json::error_handler_t::replace) + "\n";
}

bool MappingFile::parse(const std::string& text, Content& content, std::string& error)
{
    content = Content();
    json root;
    if (!text.empty()) {
        try {
            root = json::parse(text);
        } catch (const json::parse_error& e) {
            error = std::string("not valid JSON: ") + e.what();
            return false;
        }
    }
    const json* senders = &root;
    const json* delays = nullptr;
    if (root.is_object()) {
        senders = member(root, "senderChannelMappings");
        delays = member(root, "senderDelayMappings");
    } else if (!root.is_array() && !root.is_null()) {
        error = std::string("the root is a ") + root.type_name() + ", not an object or a list";
        return false;
    }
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
        content.delays.emplace_back(std::move(name), delay);
    }
    if (!elementsOf(senders ? *senders : none, "\"senderChannelMappings\"", elements, error))
        return false;
    for (size_t i = 0; i < elements.size(); ++i) {
        const std::string where = "sender " + std::to_string(i + 1);
        if (!elements[i]->is_object()) {
            error = where + " is not an object";
            return false;
        }
        Sender sender;
        std::vector<const json*> channels;
        const json* channelList = member(*elements[i], "senderChannelMappings");
        if (!elementsOf(channelList ? *channelList : none, where + " \"senderChannelMappings\"",
                        channels, error))
            return false;
        for (size_t c = 0; c < channels.size(); ++c) {
            const std::string at = where + " channel " + std::to_string(c + 1);
            if (!channels[c]->is_object()) {
                error = at + " is not an object";
                return false;
            }
            ChannelMapping mapping;
            int channel = 0;
            if (!readString(*channels[c], "sourceName", at, true, mapping.sourceName, error) ||
                !readInteger(*channels[c], "sourceChannel", at, channel, error))
                return false;
            mapping.sourceChannel = channel - 1;
            sender.mappings.push_back(std::move(mapping));
        }
        if (!readString(*elements[i], "senderName", where, true, sender.name, error) ||
            !readString(*elements[i], "videoSource", where, false, sender.videoSource, error))
            return false;
        content.senders.push_back(std::move(sender));
    }
    return true;
}

bool MappingFile::writeAtomically(const std::string& path, const std::string& text)
{
    const std::string temporary = path + ".saving";
    const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0)
        return false;
    size_t done = 0;
    bool ok = true;
    while (ok && done < text.size()) {
        const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        ok = n > 0;
        if (ok)
            done += size_t(n);
    }
    ok = ok && ::fsync(fd) == 0;
    ok = ::close(fd) == 0 && ok;
    if (!ok || ::rename(temporary.c_str(), path.c_str()) != 0) {
        ::unlink(temporary.c_str());
        return false;
    }
    // The rename itself reaches the disk with the folder.
    const size_t slash = path.rfind('/');
    const std::string folder = slash == std::string::npos ? "." : path.substr(0, slash);
    const int dirFd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dirFd >= 0) {
        ::fsync(dirFd);
        ::close(dirFd);
    }
    return true;
}

std::string MappingFile::unreadableCopyPath(const std::string& path)
{
    char stamp[32];
    const std::time_t now = std::time(nullptr);
    std::tm local {};
    localtime_r(&now, &local);
    std::strftime(stamp, sizeof stamp, "%Y%m%d-%H%M%S", &local);
    return path + ".unreadable-" + stamp;
}
