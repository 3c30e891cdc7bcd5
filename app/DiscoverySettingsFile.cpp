// NDI discovery's settings kept in veltrane.conf.
#include "DiscoverySettingsFile.h"

#include "RemoteOptions.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <utility>

namespace {

using Lists = DiscoverySettings::Lists;
using Result = DiscoverySettings::Result;

constexpr const char* kNames[] = {"ndi-groups", "ndi-extra-ips", "ndi-discovery-servers"};

const std::vector<std::string>& listOf(const Lists& lists, int index)
{
    return index == 0 ? lists.groups : index == 1 ? lists.extraIps : lists.discoveryServers;
}

Result refused(Result::Outcome outcome, std::string reason)
{
    return Result {outcome, std::move(reason)};
}

std::string joined(const std::vector<std::string>& items)
{
    std::string out;
    for (const std::string& item : items)
        out += (out.empty() ? "" : ", ") + item;
    return out;
}

// The setting a line gives ("" for a comment, a blank line or anything else).
std::string nameOf(const std::string& line)
{
    const size_t first = line.find_first_not_of(" \t\r");
    if (first == std::string::npos || line[first] == '#')
        return {};
    const size_t equals = line.find('=', first);
    if (equals == std::string::npos)
        return {};
    std::string name = line.substr(first, equals - first);
    name.erase(name.find_last_not_of(" \t") + 1);
    return name;
}

}  // namespace

DiscoverySettingsFile::DiscoverySettingsFile(std::string path, Lists inForce)
    : path_(std::move(path)), inForce_(std::move(inForce))
{
}

Result DiscoverySettingsFile::forNextStart(Lists& out) const
{
    RemoteOptions read;
    std::string error;
    if (!readSettingsFile(path_, read, error))
        return refused(Result::Outcome::Failed, error);
    out = {read.ndiGroups, read.ndiExtraIps, read.ndiDiscoveryServers};
    return {};
}

std::string DiscoverySettingsFile::edited(const std::string& text, const Lists& lists)
{
    std::istringstream lines(text);
    std::string out;
    bool written[3] = {false, false, false};
    for (std::string line; std::getline(lines, line);) {
        const std::string name = nameOf(line);
        int index = -1;
        for (int i = 0; i < 3; ++i)
            if (name == kNames[i])
                index = i;
        if (index < 0) {
            out += line + "\n";
            continue;
        }
        // A repeated name is an error of the file's, refused before this; only the first is kept.
        if (!written[index] && !listOf(lists, index).empty())
            out += std::string(kNames[index]) + " = " + joined(listOf(lists, index)) + "\n";
        written[index] = true;
    }
    for (int i = 0; i < 3; ++i)
        if (!written[i] && !listOf(lists, i).empty())
            out += std::string(kNames[i]) + " = " + joined(listOf(lists, i)) + "\n";
    return out;
}

Result DiscoverySettingsFile::save(const Lists& lists)
{
    // What a client sends is data: each item one value of the file's own kind, never a line
    // break, a comma or anything else that would make another item or another setting.
    for (int i = 0; i < 3; ++i) {
        for (const std::string& item : listOf(lists, i)) {
            for (const char c : item)
                if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f)
                    return refused(Result::Outcome::Invalid,
                                   std::string(kNames[i]) + ": an item may not hold a line break or a control character");
            std::string reason;
            if (!checkDiscoveryItem(kNames[i], item, reason))
                return refused(Result::Outcome::Invalid, reason);
        }
    }
    // A file the next start would refuse is the user's to mend: it is not written over.
    RemoteOptions current;
    std::string error;
    if (!readSettingsFile(path_, current, error))
        return refused(Result::Outcome::Failed, error);

    std::string target = path_;
    if (char resolved[PATH_MAX]; ::realpath(path_.c_str(), resolved))
        target = resolved;
    std::string text;
    mode_t mode = 0600;
    if (struct stat info {}; ::stat(target.c_str(), &info) == 0) {
        mode = info.st_mode & 07777;
        std::ifstream file(target);
        std::ostringstream read;
        read << file.rdbuf();
        text = read.str();
    } else if (errno != ENOENT) {
        return refused(Result::Outcome::Failed, target + ": " + std::strerror(errno));
    }
    const std::string changed = edited(text, lists);

    // The first setting a window without the remote interface writes: its folder may not be there.
    for (size_t slash = target.find('/', 1); slash != std::string::npos; slash = target.find('/', slash + 1))
        if (::mkdir(target.substr(0, slash).c_str(), 0700) != 0 && errno != EEXIST)
            return refused(Result::Outcome::Failed, target.substr(0, slash) + ": " + std::strerror(errno));
    const std::string part = target + ".part";
    const int fd = ::open(part.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0)
        return refused(Result::Outcome::Failed, part + ": " + std::strerror(errno));
    const bool written = ::write(fd, changed.data(), changed.size()) == ssize_t(changed.size());
    const bool kept = ::fchmod(fd, mode) == 0 && ::fsync(fd) == 0;
    const bool closed = ::close(fd) == 0;
    if (!written || !kept || !closed) {
        const std::string why = std::strerror(errno);
        ::unlink(part.c_str());
        return refused(Result::Outcome::Failed, part + ": " + why);
    }
    // Read back as the next start will read it, before it takes the file's place.
    RemoteOptions again;
    if (!readSettingsFile(part, again, error)) {
        ::unlink(part.c_str());
        return refused(Result::Outcome::Invalid, error);
    }
    if (::rename(part.c_str(), target.c_str()) != 0) {
        const std::string why = std::strerror(errno);
        ::unlink(part.c_str());
        return refused(Result::Outcome::Failed, target + ": " + why);
    }
    return {};
}
