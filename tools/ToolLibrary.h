// The NDI library of a test tool: "--ndi-library PATH" taken from the command line, the library
// found and loaded as the application finds it.
#pragma once

#include <optional>

// Called from the tool's main thread, before any NDI call.
class ToolLibrary {
public:
    // Takes the option out of argv and loads the library; warnings (and, with announce, the line
    // naming the library in use) go to standard error. Nothing when the tool may go on, else the
    // exit code: usageExit for a bad option, 1 when no library can be used.
    static std::optional<int> load(const char* tool, int& argc, char** argv, int usageExit,
                                   bool announce);
};
