// Who makes a routing request: a user's name and what that user may do.
#pragma once

#include <cstdint>
#include <string>

// Any thread: a value.
struct Caller {
    // Ordered: each role may do what those below it may.
    enum class Role : uint8_t {
        View,     // reads, meters and listens
        Operate,  // routes, gains, mutes, scenes, locks of its own
        Admin,    // senders, files, tokens, releasing any lock
    };
    std::string user;
    Role role = Role::Admin;

    // The window's page, the engine's own requests and whatever asks from this machine's own
    // process: the local administrator.
    static Caller local() { return Caller {"local", Role::Admin}; }
    bool mayAtLeast(Role needed) const { return uint8_t(role) >= uint8_t(needed); }

    static const char* roleName(Role role)
    {
        switch (role) {
        case Role::View: return "view";
        case Role::Operate: return "operate";
        case Role::Admin: return "admin";
        }
        return "view";
    }
};
