// The window module's loader.
#include "WindowModuleLoader.h"

#include "WindowModule.h"

#include <dlfcn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

namespace {

// Turns the running executable's location into the module's path, checks the file and its folder,
// then opens the module and asks its entry function for the interface. The first failing step ends
// the load with null and a reason in why; a success is kept for later calls.
std::string runningExecutableDir()
{
    char buffer[4096];
    const ssize_t n = ::readlink("/proc/self/exe", buffer, sizeof buffer - 1);
    if (n <= 0)
        return {};
    // readlink adds no terminating null, so the length comes from n.
    const std::string path(buffer, size_t(n));
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? std::string() : path.substr(0, slash);
}

// Owned by root or by this user, and writable by nobody else.
bool safelyOwned(const struct stat& info, const std::string& what, std::string& why)
{
    if (info.st_uid != 0 && info.st_uid != ::geteuid()) {
        why = what + " belongs to another user";
        return false;
    }
    // Either bit refuses: mode 0755 passes, 0775 does not.
    if (info.st_mode & (S_IWGRP | S_IWOTH)) {
        why = what + " is writable by other users";
        return false;
    }
    return true;
}

}  // namespace

std::string WindowModuleLoader::modulePath()
{
    const std::string dir = runningExecutableDir();
    if (dir.empty())
        return {};
    // The ".." is resolved in the text alone: from /usr/bin, a library folder of lib/x gives
    // /usr/lib/x.
    return std::filesystem::path(dir + "/../" VELTRANE_PRIVATE_LIBDIR "/" + kWindowModuleFile).lexically_normal();
}

bool WindowModuleLoader::trusted(const std::string& path, std::string& why)
{
    struct stat info {};
    // lstat looks at a link itself, so a link fails the regular-file test below; the folder's stat
    // follows links.
    if (::lstat(path.c_str(), &info) != 0) {
        why = path + ": " + std::strerror(errno);
        return false;
    }
    if (!S_ISREG(info.st_mode)) {
        why = path + " is not a regular file";
        return false;
    }
    if (!safelyOwned(info, path, why))
        return false;
    const std::string folder = std::filesystem::path(path).parent_path();
    struct stat folderInfo {};
    if (::stat(folder.c_str(), &folderInfo) != 0) {
        why = folder + ": " + std::strerror(errno);
        return false;
    }
    return safelyOwned(folderInfo, "its folder " + folder, why);
}

WindowModule* WindowModuleLoader::load(std::string& why)
{
    // Set only by the entry call below, so after a failure the next call goes through every step
    // again.
    static WindowModule* loaded = nullptr;
    if (loaded)
        return loaded;
    const std::string path = modulePath();
    if (path.empty()) {
        why = "the program's own folder is unknown";
        return nullptr;
    }
    if (!trusted(path, why))
        return nullptr;
    // Clears any earlier error, so that the text read after a failed dlopen belongs to it.
    dlerror();
    // Kept loaded to the end: the application object and the window come from it.
    void* handle = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL | RTLD_NODELETE);
    if (!handle) {
        const char* error = dlerror();
        why = error ? error : path + " cannot be loaded";
        return nullptr;
    }
    const auto entry = reinterpret_cast<WindowModuleEntry>(::dlsym(handle, kWindowModuleEntry));
    if (!entry) {
        why = path + " is not the window module (no " + kWindowModuleEntry + ")";
        return nullptr;
    }
    loaded = entry();
    if (!loaded)
        why = path + " gave no window";
    return loaded;
}
