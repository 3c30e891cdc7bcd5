// Feeds arbitrary bytes to the OSC server's reading as one datagram, then carries out what it
// read through a real routing service: nothing may crash, a message read must be written back
// the same, and a request the address space refuses must queue nothing.
#include "OscDispatcher.h"
#include "OscPacket.h"

#include "controller/RoutingEngine.h"
#include "support/RuntimeDir.h"
#include "support/SilentListener.h"

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

// One engine for the whole run, with one sender and one source that OSC messages may name.
struct Harness {
    Harness()
    {
        engine.blocks().setFormat(48000, 32);
        engine.routing().addSender("Out", 2);
        engine.commands().sourceListChanged({"CAM (a)"});
        engine.commands().updateSourceChannelCounts("CAM (a)", 2);
        engine.processQueue();
    }
    RuntimeDir dir;
    SilentListener listener;
    RoutingEngine engine {&listener, RoutingEngine::Clock::None};
    OscDispatcher dispatcher {engine.routing(), &engine.scenes()};
};

// Equal as the server takes them: a NaN is the same NaN, and a type it does not take (written
// back as nil) is left out.
bool sameAsRead(const OscMessage& a, const OscMessage& b)
{
    if (a.address != b.address || a.arguments.size() != b.arguments.size())
        return false;
    for (size_t i = 0; i < a.arguments.size(); ++i) {
        const OscArgument& x = a.arguments[i];
        const OscArgument& y = b.arguments[i];
        if (x.type == OscArgument::Type::Other || y.type == OscArgument::Type::Other)
            continue;
        const bool bothNan = std::isnan(x.number) && std::isnan(y.number);
        if (x.type != y.type || x.integer != y.integer || x.text != y.text || (!bothNan && x.number != y.number))
            return false;
    }
    return true;
}

[[noreturn]] void fault(const char* what, const std::string& detail)
{
    std::fprintf(stderr, "osc: %s: %s\n", what, detail.c_str());
    std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static Harness harness;
    std::vector<OscMessage> messages;
    std::string error;
    if (!OscPacket::decode(data, size, messages, error)) {
        if (!messages.empty())
            fault("a refused packet kept messages", error);
        if (error.empty())
            fault("a refused packet without a reason", "");
        return 0;
    }
    for (const OscMessage& message : messages) {
        const std::vector<uint8_t> written = OscPacket::encode(message);
        std::vector<OscMessage> again;
        if (!OscPacket::decode(written.data(), written.size(), again, error) || again.size() != 1 ||
            !sameAsRead(again[0], message))
            fault("a message read is not written back the same", message.address);

        const uint64_t before = harness.engine.state().revision();
        const OscDispatcher::Outcome outcome = harness.dispatcher.dispatch(message);
        harness.engine.processQueue();
        const bool refused = outcome.kind == OscDispatcher::Outcome::Kind::Done;
        if (refused && harness.engine.state().revision() != before)
            fault("a refused request changed the routing", message.address);
        if (refused && (outcome.reply.address != "/veltrane/error" || outcome.reply.arguments.size() != 3 ||
                        outcome.reply.arguments[2].text.empty()))
            fault("a refusal without its reason", message.address);
    }
    return 0;
}
