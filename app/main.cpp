// Entry point. Until the window and the engine arrive it watches the network: it lists the NDI
// sources it sees whenever the set changes, until SIGINT or SIGTERM.
#include "NdiLib.h"

#include <csignal>
#include <cstdio>
#include <set>
#include <string>

namespace {
volatile std::sig_atomic_t stopRequested = 0;
void requestStop(int) { stopRequested = 1; }
}  // namespace

int main()
{
    std::signal(SIGINT, requestStop);
    std::signal(SIGTERM, requestStop);
    NDIlib_initialize();
    std::printf("Veltrane on %s\n", NDIlib_version());
    std::fflush(stdout);
    NDIlib_find_create_t settings;
    NDIlib_find_instance_t finder = NDIlib_find_create_v3(&settings);
    std::set<std::string> shown;
    while (!stopRequested) {
        NDIlib_find_wait_for_sources(finder, 500);
        uint32_t count = 0;
        const NDIlib_source_t* sources = NDIlib_find_get_current_sources_v2(finder, &count);
        std::set<std::string> now;
        for (uint32_t i = 0; i < count; ++i)
            now.insert(sources[i].p_ndi_name);
        if (now != shown) {
            shown = now;
            std::printf("%zu source(s):\n", shown.size());
            for (const auto& name : shown)
                std::printf("  %s\n", name.c_str());
            std::fflush(stdout);
        }
    }
    NDIlib_find_destroy(finder);
    NDIlib_destroy();
    return 0;
}
