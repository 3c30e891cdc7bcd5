// Feeds arbitrary bytes to the engine as a mapping file: nothing may crash, a refused file must
// queue nothing and change no route and say why in a readable line, an accepted one must
// leave the route counts equal to the connections its batch puts in force.
#include "controller/RoutingEngine.h"
#include "support/RestoreProbe.h"
#include "support/RuntimeDir.h"
#include "support/SilentListener.h"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

namespace {

// One engine for the whole run: nothing clocks it, so only the restore itself is exercised.
struct Harness {
    Harness() : path(dir.path() + "/fuzz.vltrnc") { engine.blocks().setFormat(48000, 32); }
    RuntimeDir dir;
    const std::string path;
    SilentListener listener;
    RoutingEngine engine {&listener, RoutingEngine::Clock::None};
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static Harness harness;
    {
        std::ofstream file(harness.path, std::ios::binary | std::ios::trunc);
        file.write(reinterpret_cast<const char*>(data), std::streamsize(size));
    }
    const RestoreProbe::Outcome outcome = RestoreProbe::restore(harness.engine, harness.path);
    if (!outcome.faults.empty()) {
        for (const std::string& fault : outcome.faults)
            std::fprintf(stderr, "mapping file: %s\n", fault.c_str());
        std::fprintf(stderr, "message: %s\n", outcome.message.c_str());
        std::abort();
    }
    return 0;
}
