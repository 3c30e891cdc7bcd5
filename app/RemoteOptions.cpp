// Where the remote interface listens and with which TLS files.
#include "RemoteOptions.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/stat.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <set>

namespace {

// Five characters at most keep the running value at 99999 or below, so it cannot overflow before
// the 65535 check. "7474" grows as 7, 74, 747, 7474; "65536" passes the length test and is refused
// at the end. Signs and spaces fail the digit test, and port is written only on success.
bool parsePort(const std::string& text, uint16_t& port)
{
    if (text.empty() || text.size() > 5)
        return false;
    unsigned value = 0;
    for (char c : text) {
        if (!std::isdigit(static_cast<unsigned char>(c)))
            return false;
        value = value * 10 + unsigned(c - '0');
    }
    if (value > 65535)
        return false;
    port = uint16_t(value);
    return true;
}

// An IPv6 address, with an interface after % for a link-local one.
bool isIpv6(const std::string& text)
{
    // The system's parser takes no interface suffix, so the text is split first: "fe80::1%eth0"
    // gives the address "fe80::1" and the scope "eth0". Without a % the position is npos and
    // substr keeps the whole text.
    const size_t percent = text.find('%');
    const std::string address = text.substr(0, percent);
    if (percent != std::string::npos) {
        const std::string scope = text.substr(percent + 1);
        if (scope.empty())
            return false;
        // Only the characters of the scope are checked, not whether such an interface exists on
        // this machine.
        for (char c : scope) {
            if (!std::isalnum(static_cast<unsigned char>(c)) && c != '.' && c != '_' && c != '-')
                return false;
        }
    }
    in6_addr parsed {};
    return ::inet_pton(AF_INET6, address.c_str(), &parsed) == 1;
}

// inet_pton takes only the full four-part decimal form, so a host name or a short form such as
// "127.1" is refused and no name lookup ever happens here.
bool isIpv4(const std::string& text)
{
    in_addr parsed {};
    return ::inet_pton(AF_INET, text.c_str(), &parsed) == 1;
}

// Carriage returns count as blanks, so a settings file with CRLF line ends reads the same as one
// with plain line ends. Text made only of blanks comes back empty, which callers test for.
std::string trimmed(const std::string& text)
{
    const size_t first = text.find_first_not_of(" \t\r");
    if (first == std::string::npos)
        return {};
    const size_t last = text.find_last_not_of(" \t\r");
    return text.substr(first, last - first + 1);
}

// "http://host" or "https://host:port": a scheme and a host, nothing after them.
bool isOrigin(const std::string& text)
{
    const size_t colon = text.find("://");
    if (colon == std::string::npos)
        return false;
    const std::string scheme = text.substr(0, colon);
    const std::string rest = text.substr(colon + 3);
    if ((scheme != "http" && scheme != "https") || rest.empty() || rest[0] == ':')
        return false;
    for (char c : rest)
        if (c <= ' ' || c == '/' || c == '?' || c == '#' || c == '@' || c == '\\' || c == 0x7f)
            return false;
    return true;
}

// "192.0.2.20" or "192.0.2.0/24", "2001:db8::7" or "2001:db8::/64".
bool isAddressOrSubnet(const std::string& text)
{
    const size_t slash = text.find('/');
    const std::string address = text.substr(0, slash);
    const bool v4 = isIpv4(address);
    // An address with an interface after % passes isIpv6, so it has to be turned away here before
    // that test is asked.
    if (!v4 && (address.find('%') != std::string::npos || !isIpv6(address)))
        return false;
    if (slash == std::string::npos)
        return true;
    const std::string prefix = text.substr(slash + 1);
    if (prefix.empty() || prefix.size() > 3)
        return false;
    int bits = 0;
    for (char c : prefix) {
        if (!std::isdigit(static_cast<unsigned char>(c)))
            return false;
        bits = bits * 10 + (c - '0');
    }
    return bits <= (v4 ? 32 : 128);
}

// An NDI group: letters, digits, spaces and . _ - (the vendor's runtime separates them by commas).
bool isGroup(const std::string& text)
{
    if (text.empty() || text.size() > 64)
        return false;
    for (char c : text)
        if (!std::isalnum(static_cast<unsigned char>(c)) && c != ' ' && c != '.' && c != '_' && c != '-')
            return false;
    return true;
}

// A numeric address with an optional port: "192.0.2.5", "192.0.2.5:5959", "[2001:db8::5]:5959".
bool isHostWithOptionalPort(const std::string& text)
{
    // Bare addresses go first because parse insists on a port and would refuse "2001:db8::5" for
    // its missing brackets.
    if (isIpv4(text) || isIpv6(text))
        return true;
    ListenAddress address;
    std::string ignored;
    // Port 0 means "any free port" when listening, but names nothing when it is the port of
    // another machine, so it is refused here though parse takes it.
    return ListenAddress::parse(text, address, ignored) && address.port != 0;
}

// "a, b, c": every item trimmed and taken by check; false with the first item it refuses.
bool splitList(const std::string& value, bool (*check)(const std::string&), std::vector<std::string>& out,
               std::string& refused)
{
    size_t from = 0;
    while (from <= value.size()) {
        const size_t comma = value.find(',', from);
        const size_t length = comma == std::string::npos ? std::string::npos : comma - from;
        const std::string item = trimmed(value.substr(from, length));
        if (!check(item)) {
            refused = item;
            return false;
        }
        // Items taken before a refused one stay in out, so a caller must drop the list when this
        // returns false.
        out.push_back(item);
        if (comma == std::string::npos)
            break;
        from = comma + 1;
    }
    return true;
}

}  // namespace

bool checkDiscoveryItem(const std::string& name, const std::string& item, std::string& error)
{
    if (name == "ndi-groups") {
        if (isGroup(item))
            return true;
        error = "ndi-groups: '" + item + "' is not a group name (up to 64 letters, digits, spaces and . _ -)";
        return false;
    }
    if (name == "ndi-extra-ips" || name == "ndi-discovery-servers") {
        if (isHostWithOptionalPort(item))
            return true;
        error = name + ": '" + item + "' is not a numeric address (such as 192.0.2.5 or 192.0.2.5:5959)";
        return false;
    }
    // Reached only with a name outside the three discovery lists; the file's reader calls this for
    // those three alone.
    error = "unknown setting '" + name + "'";
    return false;
}

// Splits the text into host and port by its form, then checks each with its own helper. out is
// written only once both are good, so a failed parse leaves the caller's address as it was.
bool ListenAddress::parse(const std::string& text, ListenAddress& out, std::string& error)
{
    const std::string example = " (such as 127.0.0.1:7474 or [::1]:7474)";
    std::string host;
    std::string port;
    if (text.empty()) {
        error = "needs ADDRESS:PORT" + example;
        return false;
    }
    if (text[0] == '[') {
        const size_t close = text.find(']');
        if (close == std::string::npos) {
            error = "'" + text + "': the IPv6 address has no closing bracket";
            return false;
        }
        // The size test comes first so that "[::1]", which ends at its bracket, is never read past
        // its end.
        if (close + 1 >= text.size() || text[close + 1] != ':') {
            error = "'" + text + "' has no port after the address" + example;
            return false;
        }
        // In "[::1]:7474" the bracket closes at 4: the host is the 3 characters from 1, "::1", and
        // the port starts at 6, "7474".
        host = text.substr(1, close - 1);
        port = text.substr(close + 2);
        if (!isIpv6(host)) {
            error = "'" + host + "' is not an IPv6 address";
            return false;
        }
    } else {
        // Searching from the end makes "::1:7474" split into "::1" and "7474"; the colon left in
        // the host then shows an IPv6 address without brackets, which gets its own message rather
        // than "not an IPv4 address".
        const size_t colon = text.rfind(':');
        if (colon == std::string::npos) {
            error = "'" + text + "' has no port" + example;
            return false;
        }
        host = text.substr(0, colon);
        port = text.substr(colon + 1);
        if (host.find(':') != std::string::npos) {
            error = "'" + text + "': an IPv6 address goes in brackets, as in [::1]:7474";
            return false;
        }
        if (!isIpv4(host)) {
            error = "'" + host + "' is not an IPv4 address (a numeric address, not a name)";
            return false;
        }
    }
    uint16_t number = 0;
    if (!parsePort(port, number)) {
        error = "'" + text + "': the port must be a number from 0 to 65535";
        return false;
    }
    out.host = host;
    out.port = number;
    return true;
}

std::string toText(const ListenAddress& address)
{
    // parse stores the host without brackets, and only an IPv6 address contains a colon, so the
    // colon tells when to put them back.
    const bool v6 = address.host.find(':') != std::string::npos;
    return (v6 ? "[" + address.host + "]" : address.host) + ":" + std::to_string(address.port);
}

bool readSettingsFile(const std::string& path, RemoteOptions& out, std::string& error)
{
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0) {
        // Only a missing file counts as "nothing set", and out is then left untouched. Any other
        // failure, such as a folder that may not be entered, is reported instead of silently
        // falling back to the defaults.
        if (errno == ENOENT)
            return true;
        error = path + ": " + std::strerror(errno);
        return false;
    }
    // Checked before opening, since opening a named pipe would wait for a writer and a folder
    // holds no lines to read.
    if (!S_ISREG(info.st_mode)) {
        error = path + ": not a file";
        return false;
    }
    std::ifstream file(path);
    if (!file) {
        error = path + ": " + std::strerror(errno);
        return false;
    }
    const size_t slash = path.rfind('/');
    // A path without a slash lies in the current folder, hence ".". With "/a/b.conf" the folder is
    // "/a", and "cert.pem" becomes "/a/cert.pem".
    const std::string folder = slash == std::string::npos ? std::string(".") : path.substr(0, slash);
    // Looks at the first character, so the value must not be empty; the check for empty values in
    // the loop comes before each use.
    const auto fromFolder = [&folder](const std::string& value) {
        return value[0] == '/' ? value : folder + "/" + value;
    };

    // Everything is gathered here and handed over only at the end, so a file refused halfway
    // changes nothing for the caller.
    RemoteOptions read;
    std::set<std::string> seen;
    std::string line;
    // The number advances on skipped lines too, so the line named in an error matches what an
    // editor shows.
    for (int number = 1; std::getline(file, line); ++number) {
        const std::string where = path + ":" + std::to_string(number) + ": ";
        const std::string text = trimmed(line);
        if (text.empty() || text[0] == '#')
            continue;
        // The first equals sign splits the line, so a value may contain more of them. A # further
        // along the line belongs to the value, since comments are recognised only at the start.
        const size_t equals = text.find('=');
        if (equals == std::string::npos) {
            error = where + "expected name = value";
            return false;
        }
        const std::string name = trimmed(text.substr(0, equals));
        const std::string value = trimmed(text.substr(equals + 1));
        // A new setting needs its name here, in the message below and in a branch of its own: the
        // last else takes whatever is left as tls-key.
        static const std::set<std::string> known = {"listen", "tls-cert", "tls-key", "origins", "registry", "osc-listen",
                                                    "osc-allow", "ndi-groups", "ndi-extra-ips", "ndi-discovery-servers"};
        if (!known.count(name)) {
            error = where + "unknown setting '" + name +
                    "' (known: listen, tls-cert, tls-key, origins, registry, osc-listen, osc-allow, ndi-groups, "
                    "ndi-extra-ips, ndi-discovery-servers)";
            return false;
        }
        if (!seen.insert(name).second) {
            error = where + name + " is given more than once";
            return false;
        }
        if (value.empty()) {
            error = where + name + " needs a value";
            return false;
        }
        std::string refused;
        if (name == "listen" || name == "osc-listen") {
            ListenAddress address;
            std::string reason;
            if (!ListenAddress::parse(value, address, reason)) {
                error = where + name + ": " + reason;
                return false;
            }
            (name == "listen" ? read.listen : read.oscListen) = address;
        } else if (name == "osc-allow") {
            if (!splitList(value, isAddressOrSubnet, read.oscAllow, refused)) {
                error = where + "osc-allow: '" + refused +
                        "' is not a numeric address or subnet (such as 192.0.2.20 or 192.0.2.0/24)";
                return false;
            }
        } else if (name == "ndi-groups" || name == "ndi-extra-ips" || name == "ndi-discovery-servers") {
            // Bound by reference, so the loop below fills the chosen list in read directly.
            std::vector<std::string>& items = name == "ndi-groups"      ? read.ndiGroups
                                              : name == "ndi-extra-ips" ? read.ndiExtraIps
                                                                        : read.ndiDiscoveryServers;
            size_t from = 0;
            while (from <= value.size()) {
                const size_t comma = value.find(',', from);
                const size_t length = comma == std::string::npos ? std::string::npos : comma - from;
                const std::string item = trimmed(value.substr(from, length));
                std::string reason;
                // This rule needs the setting's name and gives its own reason, which the plain
                // check function of splitList has no room for; hence a loop of its own with the
                // same comma steps.
                if (!checkDiscoveryItem(name, item, reason)) {
                    error = where + reason;
                    return false;
                }
                items.push_back(item);
                if (comma == std::string::npos)
                    break;
                from = comma + 1;
            }
        } else if (name == "origins") {
            size_t from = 0;
            while (from <= value.size()) {
                const size_t comma = value.find(',', from);
                const size_t length = comma == std::string::npos ? std::string::npos : comma - from;
                const std::string origin = trimmed(value.substr(from, length));
                if (!isOrigin(origin)) {
                    error = where + "origins: '" + origin + "' is not an origin (such as https://studio.example:7474)";
                    return false;
                }
                read.origins.push_back(origin);
                if (comma == std::string::npos)
                    break;
                from = comma + 1;
            }
        } else if (name == "registry") {
            // "dns-sd": found through the Avahi daemon; "dns-sd-any": development registries too.
            if (value != "dns-sd" && value != "dns-sd-any" && !isOrigin(value)) {
                error = where + "registry: '" + value +
                        "' is not http(s)://host[:port] (such as http://192.0.2.10:8010), dns-sd or dns-sd-any";
                return false;
            }
            read.registry = value;
        } else if (name == "tls-cert") {
            read.tlsCertificate = fromFolder(value);
        } else {
            read.tlsKey = fromFolder(value);
        }
    }
    // The two differ in emptiness exactly when one is given without the other. This has to wait
    // for the end of the file, as the lines may come in any order.
    if (read.tlsCertificate.empty() != read.tlsKey.empty()) {
        error = path + ": tls-cert and tls-key go together: give both or neither";
        return false;
    }
    // OSC has no authentication of its own: a server that would hear nobody, or everybody, is
    // not what was meant.
    if (read.oscListen && read.oscAllow.empty()) {
        error = path + ": osc-listen needs osc-allow, the addresses the OSC server takes messages from";
        return false;
    }
    out = read;
    return true;
}

RemoteChoice chooseRemote(bool headless, const RemoteOptions& file, const RemoteOptions& commandLine)
{
    RemoteChoice choice;
    // The address is taken whole from one source: a port is never combined with a host from the
    // other.
    const std::optional<ListenAddress>& listen = commandLine.listen ? commandLine.listen : file.listen;
    choice.enabled = headless || listen.has_value();
    // The default is filled in even when the interface stays off, so enabled, not the address,
    // tells whether to start it.
    choice.listen = listen.value_or(ListenAddress {kDefaultRemoteHost, kDefaultRemotePort});
    // The certificate alone decides the source of both paths, so a key is never paired with the
    // other source's certificate.
    const RemoteOptions& tls = commandLine.tlsCertificate.empty() ? file : commandLine;
    choice.tlsCertificate = tls.tlsCertificate;
    choice.tlsKey = tls.tlsKey;
    // These come from the file whatever the command line holds. The OSC and NDI settings are not
    // part of the choice; they stay in the file's options.
    choice.origins = file.origins;
    choice.registry = file.registry;
    return choice;
}
