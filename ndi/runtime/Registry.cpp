// The per-user registry in which senders announce themselves to finders and receivers.
#include "runtime/Registry.h"

#include <dirent.h>
#include <fcntl.h>
#include <pwd.h>
#include <sys/inotify.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

namespace ndirt {
namespace {

constexpr char kAnnouncementPrefix[] = "VNDI-ANN 1\n";
constexpr size_t kMaxAnnouncement = 64 * 1024;
constexpr char kAnnSuffix[] = ".ann";
constexpr char kSockSuffix[] = ".sock";
// An unlocked announcement younger than this may be one a sender is still claiming.
constexpr auto kStaleAge = std::chrono::seconds(2);

void sayOnce(const std::string& line)
{
    // Never destroyed: a receiver's thread may open the registry while the process exits.
    static std::mutex& mutex = *new std::mutex;
    static std::set<std::string>& said = *new std::set<std::string>;
    std::lock_guard<std::mutex> lock(mutex);
    if (said.insert(line).second)
        std::fprintf(stderr, "%s\n", line.c_str());
}

void warnOnce(const std::string& text)
{
    sayOnce("ndi runtime: " + text);
}

std::string homeFolder()
{
    if (const char* home = std::getenv("HOME"); home && *home == '/')
        return home;
    std::vector<char> buffer(16384);
    passwd entry {};
    passwd* found = nullptr;
    if (getpwuid_r(geteuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found &&
        found->pw_dir && *found->pw_dir == '/')
        return found->pw_dir;
    return {};
}

// Without a runtime directory the registry lives in the user's own state folder: a shared
// temporary directory would let another user take the name first.
std::string defaultPath()
{
    if (const char* dir = std::getenv("VELTRANE_NDI_REGISTRY"); dir && *dir)
        return dir;
    if (const char* xdg = std::getenv("XDG_RUNTIME_DIR"); xdg && *xdg == '/')
        return std::string(xdg) + "/veltrane-ndi";
    if (const char* state = std::getenv("XDG_STATE_HOME"); state && *state == '/')
        return std::string(state) + "/veltrane-ndi";
    const std::string home = homeFolder();
    return home.empty() ? std::string() : home + "/.local/state/veltrane-ndi";
}

bool endsWith(const std::string& text, const char* suffix)
{
    const size_t n = std::strlen(suffix);
    return text.size() > n && text.compare(text.size() - n, n, suffix) == 0;
}

bool sameFile(int fd, int dirFd, const std::string& name)
{
    struct stat a {}, b {};
    return fstat(fd, &a) == 0 && fstatat(dirFd, name.c_str(), &b, AT_SYMLINK_NOFOLLOW) == 0 &&
           a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// Only a regular file of this user counts as an announcement: one planted by another user can
// neither spoof a name nor hold it.
bool isOwnFile(int fd)
{
    struct stat st {};
    return fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == geteuid();
}

bool isOwnFileAt(int dirFd, const std::string& name)
{
    struct stat st {};
    return fstatat(dirFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode) &&
           st.st_uid == geteuid();
}

bool isLocked(int fd)
{
    struct flock fl {};
    fl.l_type = F_RDLCK;
    fl.l_whence = SEEK_SET;
    return fcntl(fd, F_OFD_GETLK, &fl) == 0 && fl.l_type != F_UNLCK;
}

bool tryWriteLock(int fd)
{
    struct flock fl {};
    fl.l_type = F_WRLCK;
    fl.l_whence = SEEK_SET;
    return fcntl(fd, F_OFD_SETLK, &fl) == 0;
}

// The name an announcement file holds, when its content is complete and matches its file name.
// The name and the groups line, if any.
std::optional<std::pair<std::string, std::string>> readAnnouncement(int fd, const std::string& stem)
{
    // Finders read every announcement several times a second: room for what the file holds, not
    // for the largest one allowed.
    struct stat st {};
    if (fstat(fd, &st) != 0 || st.st_size <= 0 || size_t(st.st_size) > kMaxAnnouncement)
        return std::nullopt;
    std::string content(size_t(st.st_size) + 1, '\0');
    ssize_t got = pread(fd, content.data(), content.size(), 0);
    if (got <= 0 || size_t(got) > kMaxAnnouncement)
        return std::nullopt;
    content.resize(size_t(got));
    const size_t prefix = sizeof kAnnouncementPrefix - 1;
    if (content.compare(0, prefix, kAnnouncementPrefix) != 0 || content.size() == prefix)
        return std::nullopt;
    std::string name = content.substr(prefix);
    std::string groups;
    const size_t newline = name.find('\n');
    if (newline != std::string::npos) {
        groups = name.substr(newline + 1);
        name.resize(newline);
    }
    if (name.find('\0') != std::string::npos || groups.find('\0') != std::string::npos || registryStem(name) != stem)
        return std::nullopt;
    return std::make_pair(std::move(name), std::move(groups));
}

}  // namespace

bool peerIsSameUser(int fd)
{
    struct ucred cred {};
    socklen_t len = sizeof cred;
    return getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) == 0 && cred.uid == geteuid();
}

std::string registryStem(const std::string& fullName)
{
    // FNV-1a, 64 bits: the file name only needs to be stable; the content confirms the name.
    uint64_t hash = 1469598103934665603ull;
    for (unsigned char c : fullName) {
        hash ^= c;
        hash *= 1099511628211ull;
    }
    char text[17];
    std::snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(hash));
    return text;
}

std::shared_ptr<Registry> Registry::open()
{
    const std::string path = defaultPath();
    if (path.empty()) {
        warnOnce("no folder for the registry: neither XDG_RUNTIME_DIR nor a home folder is known; "
                 "NDI is off");
        return nullptr;
    }
    // Missing parents are made private too: they hold nothing but the registry.
    for (size_t pos = path.find('/', 1); pos != std::string::npos; pos = path.find('/', pos + 1))
        mkdir(path.substr(0, pos).c_str(), 0700);
    if (mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) {
        warnOnce("cannot create the registry " + path + ": " + std::strerror(errno) + "; NDI is off");
        return nullptr;
    }
    const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        warnOnce("cannot open the registry " + path + ": " + std::strerror(errno) + "; NDI is off");
        return nullptr;
    }
    // Every sender of the user is reachable through this folder: a folder that another user owns
    // or may enter is not made ours, it is refused.
    struct stat st {};
    if (fstat(fd, &st) != 0) {
        warnOnce("cannot inspect the registry " + path + ": " + std::strerror(errno) + "; NDI is off");
        close(fd);
        return nullptr;
    }
    if (st.st_uid != geteuid()) {
        warnOnce("the registry " + path + " belongs to another user (uid " +
                 std::to_string(st.st_uid) + "), not to this one; NDI is off");
        close(fd);
        return nullptr;
    }
    if ((st.st_mode & 077) != 0) {
        char mode[8];
        std::snprintf(mode, sizeof mode, "%04o", unsigned(st.st_mode & 07777));
        warnOnce("the registry " + path + " is open to other users (mode " + mode +
                 ", must be 0700); NDI is off");
        close(fd);
        return nullptr;
    }
    sayOnce("NDI registry: " + path);
    std::shared_ptr<Registry> registry(new Registry(path, fd));
    registry->self_ = registry;
    return registry;
}

Registry::Registry(std::string path, int dirFd) : path_(std::move(path)), dirFd_(dirFd) {}

Registry::~Registry()
{
    if (dirFd_ >= 0)
        close(dirFd_);
}

std::string Registry::socketAddress(const std::string& stem) const
{
    // Through our handle of the folder, never its path: a folder renamed or replaced under that
    // path cannot redirect a bind or a connect.
    return "/proc/self/fd/" + std::to_string(dirFd_) + "/" + stem + kSockSuffix;
}

std::unique_ptr<Registry::Claim> Registry::claim(const std::string& fullName, const GroupList& groups)
{
    const std::string stem = registryStem(fullName);
    const std::string ann = stem + kAnnSuffix;
    for (int attempt = 0; attempt < 100; ++attempt) {
        // Whatever else holds the file name is removed; the folder is ours, so we may.
        struct stat st {};
        if (fstatat(dirFd_, ann.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && !isOwnFileAt(dirFd_, ann))
            unlinkat(dirFd_, ann.c_str(), 0);
        const int fd = openat(dirFd_, ann.c_str(),
                              O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0600);
        if (fd < 0)
            return nullptr;
        if (!isOwnFile(fd)) {  // planted between the check and the open
            close(fd);
            continue;
        }
        if (!tryWriteLock(fd)) {
            // Held: by a live sender (complete content), or briefly by a finder removing a dead
            // announcement, or by a sender in the middle of its own claim.
            const bool live = readAnnouncement(fd, stem).has_value();
            close(fd);
            if (live)
                return nullptr;
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
            continue;
        }
        if (!sameFile(fd, dirFd_, ann)) {  // removed by a finder before we locked it
            close(fd);
            continue;
        }
        std::unique_ptr<Claim> claim(new Claim());
        claim->registry_ = self_.lock();
        claim->fullName_ = fullName;
        claim->stem_ = stem;
        claim->lockFd_ = fd;

        const std::string sockName = stem + kSockSuffix;
        unlinkat(dirFd_, sockName.c_str(), 0);  // left by a dead holder of this name
        sockaddr_un addr {};
        addr.sun_family = AF_UNIX;
        const std::string address = socketAddress(stem);
        std::memcpy(addr.sun_path, address.c_str(), address.size() + 1);
        claim->listenFd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        if (claim->listenFd_ < 0 ||
            bind(claim->listenFd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
            listen(claim->listenFd_, 64) != 0) {
            warnOnce("cannot listen for " + fullName + ": " + std::strerror(errno));
            return nullptr;
        }
        // Public alone is written as runtimes without groups write it, so that they see it too.
        const std::string content =
            kAnnouncementPrefix + fullName + (groups.isPublicOnly() ? std::string() : "\n" + groups.text());
        if (ftruncate(fd, 0) != 0 ||
            pwrite(fd, content.data(), content.size(), 0) != ssize_t(content.size()))
            return nullptr;
        return claim;
    }
    return nullptr;
}

Registry::Claim::~Claim()
{
    if (registry_) {
        // Unlinked while still locked, so no other sender can own these paths yet.
        unlinkat(registry_->dirFd_, (stem_ + kSockSuffix).c_str(), 0);
        unlinkat(registry_->dirFd_, (stem_ + kAnnSuffix).c_str(), 0);
    }
    if (listenFd_ >= 0)
        close(listenFd_);
    if (lockFd_ >= 0)
        close(lockFd_);
}

std::optional<Registry::Announcement> Registry::readLive(const std::string& annName, bool removeIfDead)
{
    const std::string stem = annName.substr(0, annName.size() - (sizeof kAnnSuffix - 1));
    const int fd = openat(dirFd_, annName.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0)
        return std::nullopt;
    if (!isOwnFile(fd)) {
        close(fd);
        return std::nullopt;
    }
    if (isLocked(fd)) {
        auto read = readAnnouncement(fd, stem);
        close(fd);
        if (!read)
            return std::nullopt;
        return Announcement {std::move(read->first), GroupList::parse(read->second.c_str())};
    }
    struct stat st {};
    const bool old = fstat(fd, &st) == 0 &&
                     std::chrono::system_clock::now() -
                             std::chrono::system_clock::from_time_t(st.st_mtime) >
                         kStaleAge;
    close(fd);
    if (removeIfDead && old) {
        // A dead sender's announcement: remove it under its lock, so a new claim is not harmed.
        const int wfd = openat(dirFd_, annName.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
        if (wfd >= 0) {
            if (isOwnFile(wfd) && tryWriteLock(wfd) && sameFile(wfd, dirFd_, annName)) {
                unlinkat(dirFd_, (stem + kSockSuffix).c_str(), 0);
                unlinkat(dirFd_, annName.c_str(), 0);
            }
            close(wfd);
        }
    }
    return std::nullopt;
}

int Registry::watchChanges() const
{
    const int fd = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (fd < 0)
        return -1;
    // Through the folder's own handle: the path may since name another folder.
    const std::string folder = "/proc/self/fd/" + std::to_string(dirFd_);
    constexpr uint32_t kEvents = IN_CREATE | IN_CLOSE_WRITE | IN_MODIFY | IN_DELETE | IN_MOVED_FROM |
                                 IN_MOVED_TO | IN_ATTRIB | IN_ONLYDIR;
    if (inotify_add_watch(fd, folder.c_str(), kEvents) < 0) {
        close(fd);
        return -1;
    }
    return fd;
}

std::vector<Registry::Announcement> Registry::live()
{
    std::vector<Announcement> found;
    const int fd = dup(dirFd_);
    if (fd < 0)
        return found;
    DIR* dir = fdopendir(fd);
    if (!dir) {
        close(fd);
        return found;
    }
    rewinddir(dir);  // the duplicate shares its position with every earlier scan
    std::vector<std::string> entries;
    while (dirent* entry = readdir(dir)) {
        std::string file = entry->d_name;
        if (endsWith(file, kAnnSuffix))
            entries.push_back(std::move(file));
    }
    closedir(dir);
    for (const std::string& file : entries)
        if (auto announcement = readLive(file, true))
            found.push_back(std::move(*announcement));
    return found;
}

namespace {

std::vector<std::string> sortedUnique(std::vector<std::string> names)
{
    std::sort(names.begin(), names.end());
    names.erase(std::unique(names.begin(), names.end()), names.end());
    return names;
}

}  // namespace

std::vector<std::string> Registry::liveNames()
{
    std::vector<std::string> names;
    for (Announcement& a : live())
        names.push_back(std::move(a.name));
    return sortedUnique(std::move(names));
}

std::vector<std::string> Registry::liveNames(const GroupList& groups)
{
    std::vector<std::string> names;
    for (Announcement& a : live())
        if (a.groups.meets(groups))
            names.push_back(std::move(a.name));
    return sortedUnique(std::move(names));
}


int Registry::connectTo(const std::string& fullName)
{
    const std::string stem = registryStem(fullName);
    const auto live = readLive(stem + kAnnSuffix, false);
    if (!live || live->name != fullName)
        return -1;
    sockaddr_un addr {};
    addr.sun_family = AF_UNIX;
    const std::string address = socketAddress(stem);
    std::memcpy(addr.sun_path, address.c_str(), address.size() + 1);
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || !peerIsSameUser(fd)) {
        close(fd);
        return -1;
    }
    return fd;
}

}  // namespace ndirt
