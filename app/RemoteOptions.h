// Where the remote interface listens and with which TLS files, as the settings file and the
// command line choose them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

// Main thread, before anything is started. Plain text only: the entry function turns the choice
// into the server's own types.

// An address and port to listen on: "192.0.2.7:7474" or "[2001:db8::7]:7474" (an IPv6 address
// always in brackets, so that its last group cannot be taken for the port). Port 0 lets the
// system choose a free one.
struct ListenAddress {
    std::string host;  // the address without brackets, as the system's parser takes it
    uint16_t port = 0;

    // False with a reason for anything that is not a numeric address and a port.
    static bool parse(const std::string& text, ListenAddress& out, std::string& error);
    bool operator==(const ListenAddress& other) const { return host == other.host && port == other.port; }
};

// What one source (the settings file or the command line) says; anything left out is left to
// the other source or to the defaults.
struct RemoteOptions {
    std::optional<ListenAddress> listen;
    // Both or neither: the certificate and its key are always taken from the same source.
    std::string tlsCertificate;
    std::string tlsKey;
    // The origins of pages accepted, "scheme://host[:port]" (the settings file only).
    std::vector<std::string> origins;
    // The NMOS registry to register with, "http://host:port", or "dns-sd" / "dns-sd-any" to
    // find one (the settings file only).
    std::string registry;
    // The OSC server (the settings file only): off without an address; only datagrams from the
    // allowed addresses ("192.0.2.20", "192.0.2.0/24", "2001:db8::/64") are read.
    std::optional<ListenAddress> oscListen;
    std::vector<std::string> oscAllow;
    // What NDI discovery looks beyond this network with (the settings file only): the groups
    // this machine's senders join and its finder looks in, addresses of sources to ask directly,
    // and discovery servers ("192.0.2.5" or "192.0.2.5:5959").
    std::vector<std::string> ndiGroups;
    std::vector<std::string> ndiExtraIps;
    std::vector<std::string> ndiDiscoveryServers;
};

// The settings file, veltrane.conf in the configuration folder: one "name = value" a line, the
// names those of the long options without their dashes (listen, tls-cert, tls-key),
// "origins = https://studio.example:7474, http://192.0.2.7:7474" for the pages,
// "registry = http://192.0.2.10:8010" for the NMOS registry to register with, osc-listen and
// osc-allow for the OSC server (osc-listen needs osc-allow), and ndi-groups, ndi-extra-ips and
// ndi-discovery-servers for discovery (each a list separated by commas); blank lines
// and lines starting with # are skipped. A relative TLS path is taken from the file's folder.
// A file that does not exist says nothing and is not an error; anything it cannot take (an
// unknown name, a repeated one, a bad value, a certificate without its key) is, with the file
// and line named in the error.
bool readSettingsFile(const std::string& path, RemoteOptions& out, std::string& error);

// The rule the file holds one item of a discovery list to ("ndi-groups", "ndi-extra-ips",
// "ndi-discovery-servers"; the item as the file's reader takes it, trimmed, between commas):
// false with the reason its error names, "ndi-groups: 'x' is not a group name (…)". Whatever
// else sets these settings checks them here, so that what it writes is what the next start reads.
bool checkDiscoveryItem(const std::string& name, const std::string& item, std::string& error);

// The interface as it will run.
struct RemoteChoice {
    bool enabled = false;
    ListenAddress listen;
    std::string tlsCertificate;  // empty: plain HTTP
    std::string tlsKey;
    std::vector<std::string> origins;  // empty: those the listen address gives
    std::string registry;              // empty: no NMOS registration
};

constexpr uint16_t kDefaultRemotePort = 7474;
constexpr const char* kDefaultRemoteHost = "127.0.0.1";

// The command line wins over the file. Without a window the interface is always on, at
// 127.0.0.1:7474 unless told otherwise; in the window it is on only when an address is given.
RemoteChoice chooseRemote(bool headless, const RemoteOptions& file, const RemoteOptions& commandLine);

// "192.0.2.7:7474", "[2001:db8::7]:7474": the form parse takes.
std::string toText(const ListenAddress& address);
