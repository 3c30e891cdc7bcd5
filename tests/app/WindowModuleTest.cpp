// The window module is taken from the program's own private library folder only, and only when
// nobody else could have put it there: a copy of the real executable in a throw-away tree, with
// the module missing, in the working directory or on the library path, writable by others, a link,
// or another library, refuses to open the window and says why.
#include "RenderingChoice.h"
#include "support/RuntimeDir.h"

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

namespace fs = std::filesystem;

namespace {

const std::string kBinDir = VELTRANE_BIN_DIR;
const std::string kModule = kBinDir + "/../" VELTRANE_PRIVATE_LIBDIR "/libveltrane-window.so";

struct Ran {
    int code = -1;
    std::string output;
};

// Runs command through the shell, standard error with the output.
Ran run(const std::string& command)
{
    Ran result;
    FILE* pipe = ::popen((command + " 2>&1").c_str(), "r");
    if (!pipe)
        return result;
    std::array<char, 4096> buffer {};
    size_t n = 0;
    while ((n = std::fread(buffer.data(), 1, buffer.size(), pipe)) > 0)
        result.output.append(buffer.data(), n);
    const int status = ::pclose(pipe);
    result.code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return result;
}

std::string quoted(const std::string& text)
{
    return "'" + text + "'";
}

}  // namespace

TEST(WindowModule, IsTakenOnlyFromTheProgramsOwnFolderAndOnlyWhenNobodyElseCouldWriteIt)
{
    RuntimeDir dir;
    const std::string tree = dir.path() + "/tree";
    const std::string folder = tree + "/" VELTRANE_PRIVATE_LIBDIR;
    const std::string placed = folder + "/libveltrane-window.so";
    const std::string elsewhere = dir.path() + "/elsewhere";
    for (const std::string& d : {tree + "/bin", tree + "/lib", folder, elsewhere, dir.path() + "/config",
                                 dir.path() + "/tmp"}) {
        fs::create_directories(d);
        fs::permissions(d, fs::perms(0755));
    }
    fs::copy_file(kBinDir + "/veltrane", tree + "/bin/veltrane");
    fs::copy_file(kBinDir + "/../lib/libveltrane-ndi.so", tree + "/lib/libveltrane-ndi.so");
    fs::copy_file(kModule, elsewhere + "/libveltrane-window.so");

    struct Case {
        const char* name;
        void (*arrange)(const std::string& placed, const std::string& folder);
        std::string reason;
    };
    const Case cases[] = {
        {"none in its folder, one in the working directory and on the library path", [](auto&, auto&) {},
         placed + ": No such file or directory"},
        {"writable by others",
         [](const std::string& file, const std::string&) {
             fs::copy_file(kModule, file);
             fs::permissions(file, fs::perms(0666));
         },
         placed + " is writable by other users"},
        {"its folder writable by others",
         [](const std::string& file, const std::string& in) {
             fs::copy_file(kModule, file);
             fs::permissions(in, fs::perms(0777));
         },
         "its folder " + folder + " is writable by other users"},
        {"a link to the real module",
         [](const std::string& file, const std::string&) { fs::create_symlink(fs::canonical(kModule), file); },
         placed + " is not a regular file"},
        {"another library under its name",
         [](const std::string& file, const std::string&) {
             fs::copy_file(kBinDir + "/../lib/libveltrane-ndi.so", file);
         },
         placed + " is not the window module (no veltrane_window_module)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove(placed);
        fs::permissions(folder, fs::perms(0755));
        c.arrange(placed, folder);
        // No display: a module that was loaded would fail to open one, in other words.
        const Ran result = run("cd " + quoted(elsewhere) + " && env -u DISPLAY -u WAYLAND_DISPLAY LD_LIBRARY_PATH=" +
                               quoted(elsewhere) + " XDG_CONFIG_HOME=" + quoted(dir.path() + "/config") +
                               " TMPDIR=" + quoted(dir.path() + "/tmp") + " " + quoted(tree + "/bin/veltrane"));
        EXPECT_EQ(result.code, 1) << result.output;
        EXPECT_NE(result.output.find("veltrane: cannot open the window: " + c.reason), std::string::npos)
            << result.output;
    }

    // Another user's module, in a folder of this user's: only root can make one here.
    if (::geteuid() == 0) {
        fs::remove(placed);
        fs::permissions(folder, fs::perms(0755));
        fs::copy_file(kModule, placed);
        ASSERT_EQ(::chown(placed.c_str(), 65534, 65534), 0);
        const Ran result = run("env -u DISPLAY XDG_CONFIG_HOME=" + quoted(dir.path() + "/config") + " TMPDIR=" +
                               quoted(dir.path() + "/tmp") + " " + quoted(tree + "/bin/veltrane"));
        EXPECT_EQ(result.code, 1) << result.output;
        EXPECT_NE(result.output.find(placed + " belongs to another user"), std::string::npos) << result.output;
    }
    fs::remove_all(dir.path());
}

// The window draws in software unless Qt's own GPU choice is set; the user's switches for the web
// engine come after the application's, so that theirs win.
TEST(RenderingChoice, DrawsInSoftwareUnlessAskedAndKeepsTheUsersSwitchesLast)
{
    struct Case {
        std::string rhiBackend, userSwitches;
        bool software;
        std::string switches;
    };
    const Case cases[] = {
        {"", "", true, "--disable-gpu --no-unsandboxed-zygote"},
        {" ", " \t", true, "--disable-gpu --no-unsandboxed-zygote"},
        {"", "--js-flags=--jitless --renderer-process-limit=2", true,
         "--disable-gpu --no-unsandboxed-zygote --js-flags=--jitless --renderer-process-limit=2"},
        {"opengl", "", false, "--no-unsandboxed-zygote"},
        {"vulkan", "--enable-gpu-rasterization", false, "--no-unsandboxed-zygote --enable-gpu-rasterization"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.rhiBackend + "|" + c.userSwitches);
        const RenderingChoice choice = RenderingChoice::choose(c.rhiBackend, c.userSwitches);
        EXPECT_EQ(choice.software(), c.software);
        EXPECT_EQ(choice.chromiumSwitches(), c.switches);
    }
}
