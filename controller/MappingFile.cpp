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


// Bytes of the well-formed UTF-8 sequence at i, 0 when there is none.
size_t utf8Length(const std::string& text, size_t i)
{
    const auto at = [&](size_t k) { return static_cast<unsigned char>(text[k]); };
    const unsigned char lead = at(i);
    size_t length = 0;
    uint32_t code = 0;
    if (lead < 0x80)
        return 1;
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
    if (i + length > text.size())
        return 0;
    for (size_t k = 1; k < length; ++k) {
        if ((at(i + k) & 0xC0) != 0x80)
            return 0;
        code = (code << 6) | (at(i + k) & 0x3F);
    }
    // Overlong forms, surrogates and values beyond Unicode are not UTF-8.
    if ((length == 3 && code < 0x800) || (length == 4 && (code < 0x10000 || code > 0x10FFFF)) ||
        (code >= 0xD800 && code <= 0xDFFF))
        return 0;
    return length;
}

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
    const json* ids = root.is_object() ? member(root, "stableIds") : nullptr;
    if (!ids || !ids->is_object())
        return;
    for (const auto& [section, entries] : ids->items()) {
        if (!entries.is_object())
            continue;
        for (const auto& [name, id] : entries.items())
            if (id.is_string())
                out[section][name] = id.get<std::string>();
    }
}

bool parseContent(const std::string& text, MappingFile::Content& content, std::string& error)
{
    json root;
    if (!text.empty()) {
        try {
            root = json::parse(text);
        } catch (const json::exception& e) {
            // Not only syntax: a number beyond any double is an out_of_range error.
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
        if (delay < -MappingFile::kMaxDelayMs || delay > MappingFile::kMaxDelayMs) {
            error = where + ": \"delay\" " + std::to_string(delay) + " ms is beyond " +
                    std::to_string(MappingFile::kMaxDelayMs) + " ms either way";
            return false;
        }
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
        const json* channelList = member(*elements[i], "senderChannelMappings");
        if (!elementsOf(channelList ? *channelList : none, where + " \"senderChannelMappings\"",
                        channels, error))
            return false;
        if (channels.size() > MappingFile::kMaxSenderChannels) {
            error = where + " has " + std::to_string(channels.size()) + " channels; at most " +
                    std::to_string(MappingFile::kMaxSenderChannels) + " are possible";
            return false;
        }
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
            ChannelMapping mapping;
            int channel = 0;
            if (!readSourceName(*channels[c], "sourceName", at, true, mapping.sourceName, error) ||
                !readInteger(*channels[c], "sourceChannel", at, channel, error))
                return false;
            if (channel < 0) {
                error = at + ": \"sourceChannel\" is " + std::to_string(channel) +
                        ", not a channel (1 and up, 0 for none)";
                return false;
            }
            // A channel is routed only with both a source and a channel: anything less is silent,
            // and raises no source's usage.
            if (channel == 0 || mapping.sourceName.empty())
                mapping = ChannelMapping {-1, std::string()};
            else
                mapping.sourceChannel = channel - 1;
            sender.mappings.push_back(std::move(mapping));
        }
        if (!readString(*elements[i], "senderName", where, true, sender.name, error) ||
            !readSourceName(*elements[i], "videoSource", where, false, sender.videoSource, error))
            return false;
        if (sender.name.empty()) {
            error = where + " has an empty \"senderName\"";
            return false;
        }
        if (hasControlCharacter(sender.name)) {
            error = where + ": \"senderName\" holds a control character";
            return false;
        }
        content.senders.push_back(std::move(sender));
    }
    readStableIds(root, content.stableIds);
    return true;
}

}  // namespace

std::string MappingFile::serialize(const SenderRecords& senders, const StableIds::Sections& ids)
{
    // By name, so that the same routing always writes the same file.
    std::vector<const SenderRecords::value_type*> sorted;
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
        for (const ChannelMapping& mapping : record.mappings)
            channelList.push_back({{"sourceChannel", mapping.sourceChannel + 1},
                                   {"sourceName", mapping.sourceName}});
        senderList.push_back({{"senderChannelMappings", listOrNull(std::move(channelList))},
                              {"senderName", name},
                              {"videoSource", record.videoSource}});
        delayList.push_back({{"delay", std::lround(1000.0 * record.delayBuffer.delaySeconds.load())},
                             {"senderName", name}});
    }
    json root = {{"senderChannelMappings", listOrNull(std::move(senderList))},
                 {"senderDelayMappings", listOrNull(std::move(delayList))}};
    if (!ids.empty())
        root["stableIds"] = ids;
    // Names come from the network: a byte that is not UTF-8 must not stop a save.
    return root.dump(4, ' ', false, json::error_handler_t::replace) + "\n";
}

bool MappingFile::parse(const std::string& text, Content& content, std::string& error)
{
    content = Content();
    const bool ok = parseContent(text, content, error);
    if (!ok) {
        content = Content();
        error = printable(error);
    }
    return ok;
}

std::unordered_map<std::string, int> MappingFile::delaysOf(const Content& content)
{
    std::unordered_map<std::string, int> delays;
    for (const auto& [name, delay] : content.delays)
        if (delay != 0)
            delays[name] = delay;
    return delays;
}

std::string MappingFile::printable(const std::string& text)
{
    std::string out;
    out.reserve(text.size());
    auto escape = [&out](unsigned char byte) {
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

bool MappingFile::writeAtomically(const std::string& path, const std::string& text, std::string* error)
{
    const auto fail = [&](const char* step) {
        if (error)
            *error = std::string(step) + ": " + std::strerror(errno);
        return false;
    };
    const std::string temporary = path + ".saving";
    const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0)
        return fail("cannot create the file");
    size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            if (n == 0)
                errno = ENOSPC;
            const int saved = errno;
            ::close(fd);
            ::unlink(temporary.c_str());
            errno = saved;
            return fail("cannot write the file");
        }
        done += size_t(n);
    }
    if (::fsync(fd) != 0) {
        const int saved = errno;
        ::close(fd);
        ::unlink(temporary.c_str());
        errno = saved;
        return fail("cannot write the file to the disk");
    }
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
