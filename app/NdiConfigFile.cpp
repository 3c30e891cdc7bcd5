// The vendor's NDI configuration file, made for Veltrane.
#include "NdiConfigFile.h"

#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

namespace {

// A comma without a space, the form the merged file uses: {"a", "b"} gives "a,b".
std::string joined(const std::vector<std::string>& items)
{
    std::string out;
    for (const std::string& item : items)
        out += (out.empty() ? "" : ",") + item;
    return out;
}

// An object member, made an object when it is not one.
nlohmann::json& objectAt(nlohmann::json& parent, const char* name)
{
    // On an object, operator[] adds a missing member as null, so a missing member and one of
    // another type both end as an empty object. The reference points into parent, so writing
    // through it changes the configuration itself.
    nlohmann::json& member = parent[name];
    if (!member.is_object())
        member = nlohmann::json::object();
    return member;
}

}  // namespace

// Works on text alone and touches no file. out is written only on success.
bool NdiConfigFile::merged(const std::string& userText, const Network& network, std::string& out, std::string& error)
{
    nlohmann::json config = nlohmann::json::object();
    if (!userText.empty()) {
        // With exceptions turned off, malformed text comes back as a discarded value, which is
        // tested next together with valid JSON of another kind, such as an array.
        config = nlohmann::json::parse(userText, nullptr, false);
        if (config.is_discarded() || !config.is_object()) {
            error = "it is not a JSON object";
            return false;
        }
    }
    nlohmann::json& networks = objectAt(config, "networks");
    // An empty list leaves the user's own entry standing instead of blanking it.
    if (!network.discoveryServers.empty())
        networks["discovery"] = joined(network.discoveryServers);
    if (!network.extraIps.empty())
        networks["ips"] = joined(network.extraIps);
    if (!network.groups.empty()) {
        nlohmann::json& groups = objectAt(config, "groups");
        groups["send"] = joined(network.groups);
        groups["recv"] = joined(network.groups);
    }
    out = config.dump(4) + "\n";
    return true;
}

bool NdiConfigFile::install(const std::string& folder, const Network& network, std::string& error)
{
    // A non-empty NDI_CONFIG_DIR wins over HOME. With neither, userFolder stays empty and the
    // merge starts from an empty object.
    std::string userFolder;
    if (const char* named = std::getenv("NDI_CONFIG_DIR"); named && *named)
        userFolder = named;
    else if (const char* home = std::getenv("HOME"); home && *home)
        userFolder = std::string(home) + "/.ndi";
    const std::string userPath = userFolder + "/" + kFileName;
    std::string userText;
    // NDI_CONFIG_DIR may already name our folder, for instance inherited from a process that ran
    // this. Reading our own earlier output as the user's file would keep settings since removed
    // from veltrane.conf.
    if (!userFolder.empty() && userFolder != folder) {
        std::ifstream user(userPath);
        if (user) {
            std::ostringstream text;
            text << user.rdbuf();
            userText = text.str();
        }
    }
    std::string text;
    if (!merged(userText, network, text, error)) {
        error = userPath + ": " + error;
        return false;
    }
    // Makes the last folder of the path only; its parent must exist. A folder already there is
    // fine.
    if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) {
        error = folder + ": " + std::strerror(errno);
        return false;
    }
    // Written beside and renamed over, so the library never reads half a file.
    const std::string path = folder + "/" + kFileName;
    const std::string part = path + ".part";
    // O_TRUNC clears what an interrupted run left behind, and O_NOFOLLOW refuses a link in the
    // part file's place.
    const int fd = ::open(part.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) {
        error = part + ": " + std::strerror(errno);
        return false;
    }
    const bool written = ::write(fd, text.data(), text.size()) == ssize_t(text.size());
    const bool closed = ::close(fd) == 0;
    // The rename is tried only after a full write and a clean close, so a failure leaves the
    // earlier file as it was.
    if (!written || !closed || ::rename(part.c_str(), path.c_str()) != 0) {
        error = path + ": " + std::strerror(errno);
        ::unlink(part.c_str());
        return false;
    }
    ::setenv("NDI_CONFIG_DIR", folder.c_str(), 1);
    return true;
}
