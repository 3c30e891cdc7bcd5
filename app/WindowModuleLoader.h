// Finds, checks and loads the window module, from the installed application's own folder only.
#pragma once

#include <string>

class WindowModule;

// Main thread.
class WindowModuleLoader {
public:
    // <folder of the running executable>/../<private library folder>/libveltrane-window.so: where
    // the package installs it and where the build puts it. Never a path from the working directory
    // or the environment, so that nobody can make the service load code of their own.
    static std::string modulePath();
    // Whether path may be loaded: a regular file (not a link), and it and its folder owned by root
    // or this user and writable by nobody else. False with why.
    static bool trusted(const std::string& path, std::string& why);
    // Loads the module (once; later calls return the same) and returns its interface; null with
    // why when it is missing, not trusted or not the module.
    static WindowModule* load(std::string& why);
};
