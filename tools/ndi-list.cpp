// ndi-list: prints the full names of the senders seen within a few seconds, sorted, one a line.
#include "StopSignal.h"
#include "ToolLibrary.h"
#include "ToolOptions.h"

#include <NdiLib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <set>
#include <string>

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kUsageExit = 64;
constexpr uint32_t kPollMs = 50;

const char* const kUsage = "usage: ndi-list [--ndi-library PATH] [--seconds S]\n";

// Names come from peers: a control character would break the one-name-a-line output, so it is
// shown as \xNN (and a backslash as \\ so the escape stays unambiguous).
std::string printable(const char* name)
{
    std::string out;
    for (const char* p = name; *p != '\0'; ++p) {
        const unsigned char c = static_cast<unsigned char>(*p);
        if (c < 0x20 || c == 0x7f || c == '\\') {
            char escaped[8];
            std::snprintf(escaped, sizeof escaped, c == '\\' ? "\\\\" : "\\x%02x", c);
            out += escaped;
        } else {
            out += char(c);
        }
    }
    return out;
}

}  // namespace

int main(int argc, char** argv)
{
    if (const auto exit = ToolLibrary::load("ndi-list", argc, argv, kUsageExit, true))
        return *exit;
    ToolOptions options({{"--seconds", 1}});
    std::string error;
    double seconds = 1.0;
    if (options.parse(argc, argv, error) && options.value("--seconds")) {
        const auto v = parseNumber(*options.value("--seconds"), 1e-3, 1e6);
        if (v)
            seconds = *v;
        else
            error = "--seconds must be positive";
    }
    if (!error.empty()) {
        std::fprintf(stderr, "ndi-list: %s\n%s", error.c_str(), kUsage);
        return kUsageExit;
    }
    StopSignal::install();
    if (!NDIlib_initialize()) {
        std::fprintf(stderr, "ndi-list: the NDI runtime did not start\n");
        return 1;
    }
    NDIlib_find_instance_t finder = NDIlib_find_create_v3(nullptr);
    if (finder == nullptr) {
        std::fprintf(stderr, "ndi-list: could not create a finder\n");
        NDIlib_destroy();
        return 1;
    }

    // Every name seen at any point of the window counts, also one that went away again.
    std::set<std::string> names;
    const Clock::time_point deadline =
        Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
    while (true) {
        uint32_t count = 0;
        const NDIlib_source_t* sources = NDIlib_find_get_current_sources_v2(finder, &count);
        for (uint32_t i = 0; sources != nullptr && i < count; ++i) {
            if (sources[i].p_ndi_name != nullptr && sources[i].p_ndi_name[0] != '\0')
                names.insert(printable(sources[i].p_ndi_name));
        }
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0 || StopSignal::requested())
            break;
        NDIlib_find_wait_for_sources(finder, std::min<uint32_t>(kPollMs, uint32_t(left.count())));
    }
    NDIlib_find_destroy(finder);
    NDIlib_destroy();

    for (const std::string& name : names)
        std::printf("%s\n", name.c_str());
    return 0;
}
