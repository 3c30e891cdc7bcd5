// The window's rendering and the web engine's switches.
#include "RenderingChoice.h"

namespace {

constexpr const char* kSoftwareSwitches = "--disable-gpu";
constexpr const char* kProcessSwitches = "--no-unsandboxed-zygote";

// A variable set to nothing but blanks counts as unset.
bool blank(const std::string& text)
{
    return text.find_first_not_of(" \t\n") == std::string::npos;
}

}  // namespace

RenderingChoice RenderingChoice::choose(const std::string& rhiBackend, const std::string& userSwitches)
{
    RenderingChoice choice;
    // Any non-blank value turns software drawing off; which backend it names is not looked at.
    choice.software_ = blank(rhiBackend);
    choice.switches_ = kProcessSwitches;
    // With both inputs empty the result is "--disable-gpu --no-unsandboxed-zygote".
    if (choice.software_)
        choice.switches_ = std::string(kSoftwareSwitches) + " " + choice.switches_;
    if (!blank(userSwitches))
        choice.switches_ += " " + userSwitches;
    return choice;
}
