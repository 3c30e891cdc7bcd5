// What NDI discovery uses beyond the local network: the groups this process's senders join and
// its finders look in, and the addresses of sources to ask directly. Passed to the library in
// its find-create and send-create settings.
#pragma once

#include <string>

// Threads: set() on the main thread once, before the engine makes a finder or a sender (the
// settings file is read first); everything else from any thread afterwards.
class NdiNetwork {
public:
    struct Settings {
        std::string groups;    // "Studio A,Public"; empty: the library's default (public)
        std::string extraIps;  // "192.0.2.30,192.0.2.31"; empty: none
    };
    static void set(Settings settings);
    static const Settings& current();

    // What the library's settings take: the text, or null for its default.
    static const char* groupsOrNull();
    static const char* extraIpsOrNull();

private:
    static Settings settings_;
};
