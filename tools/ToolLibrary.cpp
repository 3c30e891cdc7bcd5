// The NDI library of a test tool.
#include "ToolLibrary.h"

#include <NdiLibrary.h>

#include <cstdio>
#include <string>

// Takes the library option from the arguments, then loads the library, handing the caller an exit
// code instead of ending the process. A bad option is reported and returned before any load is
// tried.
std::optional<int> ToolLibrary::load(const char* tool, int& argc, char** argv, int usageExit,
                                     bool announce)
{
    std::string path;
    std::string error;
    if (!NdiLibrary::takeOption(argc, argv, path, error)) {
        std::fprintf(stderr, "%s: %s\n", tool, error.c_str());
        return usageExit;
    }
    const bool loaded = NdiLibrary::load(NdiLibrary::Search::fromEnvironment(path),
                                         [tool, announce](NdiLibrary::Level level, const std::string& line) {
                                             // Only Info lines depend on announce; every other
                                             // level is printed regardless.
                                             if (level != NdiLibrary::Level::Info || announce)
                                                 std::fprintf(stderr, "%s: %s\n", tool, line.c_str());
                                         });
    if (!loaded)
        return 1;
    return std::nullopt;
}
