// The vendor's NDI runtime takes its discovery servers from its configuration file, not from a
// call: a file of Veltrane's own, the user's own file with the discovery servers, groups and
// extra addresses of veltrane.conf put in, is made for it and named by NDI_CONFIG_DIR.
#pragma once

#include <string>
#include <vector>

// Main thread, before the NDI library is loaded.
class NdiConfigFile {
public:
    struct Network {
        std::vector<std::string> discoveryServers;
        std::vector<std::string> groups;
        std::vector<std::string> extraIps;
    };

    // The user's file (its text; empty when there is none) with these put in:
    // "networks": {"discovery", "ips"} and "groups": {"send", "recv"}, each a text of names
    // separated by commas; everything else of it (the machine name, …) kept. False with why when
    // the user's text is not a JSON object.
    static bool merged(const std::string& userText, const Network& network, std::string& out, std::string& error);

    // Writes merged() into folder/ndi-config.v1.json (mode 0600) from the file NDI_CONFIG_DIR
    // or ~/.ndi names, and points NDI_CONFIG_DIR at the folder. False with why; nothing is set then.
    static bool install(const std::string& folder, const Network& network, std::string& error);

    static constexpr const char* kFileName = "ndi-config.v1.json";
};
