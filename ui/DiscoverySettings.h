// NDI discovery's settings (groups, extra addresses, discovery servers) as a front end reads and
// changes them: what is in force since the start, and what veltrane.conf keeps for the next one.
// Declared here and made by app/, which owns the settings file and its rules.
#pragma once

#include <string>
#include <vector>

// GUI thread: the remote interface and the window's page call it there.
class DiscoverySettings {
public:
    struct Lists {
        std::vector<std::string> groups;
        std::vector<std::string> extraIps;
        std::vector<std::string> discoveryServers;
        bool operator==(const Lists& other) const
        {
            return groups == other.groups && extraIps == other.extraIps && discoveryServers == other.discoveryServers;
        }
    };
    struct Result {
        // Invalid: a value the file's rules refuse; Failed: the file could not be read or written.
        enum class Outcome { Saved, Invalid, Failed } outcome = Outcome::Saved;
        std::string reason;  // empty when saved
    };

    virtual ~DiscoverySettings() = default;

    // What the NDI library was given at this start; a change never reaches it before the next.
    virtual Lists inForce() const = 0;
    // What veltrane.conf holds now, for the next start; Failed with why when it cannot be read.
    virtual Result forNextStart(Lists& out) const = 0;
    // Writes the three lists into veltrane.conf (an empty one takes its setting out), every
    // other line of the file kept; nothing is written when any item is refused. In force after a
    // restart.
    virtual Result save(const Lists& lists) = 0;
};
