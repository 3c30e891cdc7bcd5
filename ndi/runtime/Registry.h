// The per-user registry in which senders announce themselves to finders and receivers.
//
// A directory of mode 0700 owned by this user (VELTRANE_NDI_REGISTRY, else $XDG_RUNTIME_DIR/veltrane-ndi,
// else veltrane-ndi in $XDG_STATE_HOME or ~/.local/state). Sockets are bound and reached through
// the folder's open handle, and only this user's files count. Each live sender holds, per full
// name, an announcement file "<hash>.ann" with a write lock (an open-file-description lock, which
// the kernel drops when the process dies, kill -9 included) and a listening socket "<hash>.sock".
// A sender is live exactly while its announcement is locked. An announcement in groups other than
// "public" carries them on a line after the name.
#pragma once

#include "runtime/GroupList.h"

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace ndirt {

class Registry {
public:
    // Any thread. Opens (and creates) the registry named by the environment now. Null when it is
    // not safe (another user's, or open to others): a line naming the folder and why goes to
    // standard error once. The folder in use is named once too ("NDI registry: <folder>").
    static std::shared_ptr<Registry> open();

    ~Registry();
    Registry(const Registry&) = delete;
    Registry& operator=(const Registry&) = delete;

    const std::string& path() const { return path_; }

    // A held claim of a full name: the lock, the listening socket. Released on destruction.
    class Claim {
    public:
        ~Claim();
        Claim(const Claim&) = delete;
        Claim& operator=(const Claim&) = delete;
        int listenFd() const { return listenFd_; }
        const std::string& fullName() const { return fullName_; }

    private:
        friend class Registry;
        Claim() = default;
        std::shared_ptr<Registry> registry_;
        std::string fullName_;
        std::string stem_;
        int lockFd_ = -1;
        int listenFd_ = -1;
    };

    // Any thread. Claims fullName, announced in groups, or returns null when a live sender holds it.
    std::unique_ptr<Claim> claim(const std::string& fullName, const GroupList& groups = GroupList::parse(nullptr));

    // Any thread. The full names of the live senders, sorted: all of them, or those in one of
    // `groups`. Removes dead announcements.
    std::vector<std::string> liveNames();
    std::vector<std::string> liveNames(const GroupList& groups);

    // Any thread. A connected, non-blocking stream socket to the live sender of fullName, or -1.
    int connectTo(const std::string& fullName);

    // Any thread. A non-blocking inotify descriptor that becomes readable when an announcement
    // is made, rewritten, closed (its sender's process ending included) or removed; the caller
    // owns it. -1 when the system gives none: then only scanning tells.
    int watchChanges() const;

private:
    Registry(std::string path, int dirFd);
    std::string socketAddress(const std::string& stem) const;
    struct Announcement {
        std::string name;
        GroupList groups;
    };
    std::optional<Announcement> readLive(const std::string& annName, bool removeIfDead);
    std::vector<Announcement> live();

    std::string path_;
    int dirFd_ = -1;
    std::weak_ptr<Registry> self_;
};

// Any thread. Whether the process at the other end of a local socket runs as this user.
bool peerIsSameUser(int fd);

// The announcement stem for a full name: a hash in hex, so any name makes a safe file name.
std::string registryStem(const std::string& fullName);

}  // namespace ndirt
