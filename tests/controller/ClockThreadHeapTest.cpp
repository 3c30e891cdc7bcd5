// The clock thread applies every kind of routing change without touching the heap: what it links
// in was made by whoever queued it, and what it drops (a slot given back too) is freed on the
// housekeeping thread.
#include "bench/CountingAllocator.h"
#include "support/ChannelRoute.h"

#include "controller/RoutingEngine.h"
#include "support/Eventually.h"
#include "support/RuntimeDir.h"
#include "support/SilentListener.h"
#include "support/TestProcess.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

using namespace std::chrono_literals;

namespace {

class ClockThreadHeap : public ::testing::Test {
protected:
    ClockThreadHeap() { engine.blocks().setFormat(48000, 512); }

    // Blocks run on this thread as a clock would run them, each with every allocation and free
    // of this thread counted, up to the one whose queue step applies the change (the first,
    // unless another thread held the model lock then).
    struct Heap {
        long allocations = 0;
        long frees = 0;
        bool applied = false;
    };
    Heap blocksUntil(const std::function<bool()>& done)
    {
        Heap heap;
        const long allocated = counting::allocationsCounted();
        const long freed = counting::freesCounted();
        // Up to the next look for slots to give back, whose period is 250 ms.
        for (int i = 0; i < 40 && !heap.applied; ++i) {
            counting::countHere = true;
            engine.blocks().runBlock(outputs, 2, 512);
            counting::countHere = false;
            heap.applied = applied(done);
            std::this_thread::sleep_for(10ms);
        }
        heap.allocations = counting::allocationsCounted() - allocated;
        heap.frees = counting::freesCounted() - freed;
        return heap;
    }
    // Uncounted blocks after a change (the first sends to a sender just added fill the runtime's
    // own buffers for it, which is the runtime's business, not the queue step's).
    void settle()
    {
        for (int i = 0; i < 20; ++i) {
            engine.blocks().runBlock(outputs, 2, 512);
            std::this_thread::sleep_for(10ms);
        }
    }
    bool applied(const std::function<bool()>& check)
    {
        std::lock_guard<std::mutex> lock(engine.blocks().queueMutex());
        return check();
    }

    // A sound card's two outputs, which the monitor mix and a listen fill.
    std::vector<float> left = std::vector<float>(512), right = std::vector<float>(512);
    float* outputs[2] = {left.data(), right.data()};

    RuntimeDir dir;
    SilentListener listener;
    RoutingEngine engine {&listener, RoutingEngine::Clock::None};
};

}  // namespace

TEST_F(ClockThreadHeap, EveryRoutingChangeIsAppliedWithoutAnAllocationOrAFree)
{
    // Long names: a copy of one would not fit in a string's own room.
    TestProcess tone("ndi-tone", {"--name", "Tone with a name past the short-string room", "--channels", "2"});
    const std::string source = localSourceName("Tone with a name past the short-string room");
    const std::string sender = "A sender with a name well past the short-string room";
    engine.commands().addSender("Kept sender of the routing, also with a long name", 2);
    engine.blocks().setPlaysOutput(true);  // a listen is taken only with a sound card
    engine.processQueue();
    engine.setUiReady();
    ASSERT_TRUE(eventually([&] { return engine.blocks().routing(); }, 5000ms));

    struct Step {
        const char* what;
        std::function<void()> ask;
        std::function<bool()> done;
    };
    const auto& senders = engine.blocks().ndiSendersData();
    const SourceTable& sources = engine.blocks().sources();
    const std::vector<Step> steps {
        {"a source appears", [&] { engine.commands().sourceListChanged({source}); },
         [&] { return sources.find(source) != nullptr; }},
        {"a sender is added", [&] { engine.commands().addSender(sender, 4); },
         [&] { return senders.count(sender) == 1; }},
        {"a channel is routed", [&] { engine.routing().connect(source, 1, sender, 2); },
         [&] { return routeOf(senders.at(sender)->channels[2]).sourceName == source; }},
        {"its video is carried", [&] { engine.routing().setVideo(sender, source); },
         [&] { return engine.blocks().ndiSendersData().at(sender)->videoSource == source; }},
        {"the channel is routed again", [&] { engine.routing().connect(source, 0, sender, 2); },
         [&] { return routeOf(senders.at(sender)->channels[2]).sourceChannel == 0; }},
        {"an inverted input is summed onto it", [&] { engine.routing().addInput(source, 1, sender, 2, -6.0, true); },
         [&] { return senders.at(sender)->channels[2].inputs.size() == 2; }},
        {"a crosspoint's gain changes", [&] { engine.routing().setCrosspoint(sender, 2, source, 0, -20.0, {}); },
         [&] { return senders.at(sender)->channels[2].inputs[0].gainDb == -20.0; }},
        {"the channel is muted", [&] { engine.routing().setChannelLevel(sender, 2, -3.0, true); },
         [&] { return senders.at(sender)->channels[2].muted; }},
        {"a label far past the short-string room", [&] { engine.routing().setSenderChannelLabel(sender, 2, std::string(60, 'L')); },
         [&] { return !senders.at(sender)->channels[2].label.empty(); }},
        {"a source channel is listened to",
         [&] { engine.routing().setListen({RoutingSnapshot::Listen::Kind::SourceChannel, source, 1}); },
         [&] { return engine.blocks().listen().name == source; }},
        {"the listen is taken off", [&] { engine.routing().clearListen(); },
         [&] { return engine.blocks().listen().kind == RoutingSnapshot::Listen::Kind::None; }},
        {"the channel is unrouted", [&] { engine.routing().disconnect(sender, 2); },
         [&] { return routeOf(senders.at(sender)->channels[2]).sourceChannel == -1; }},
        {"the sender is removed", [&] { engine.routing().removeSender(sender); },
         [&] { return senders.count(sender) == 0; }},
        {"the source leaves", [&] { engine.commands().sourceListChanged({}); },
         [&] { return !sources.find(source)->active; }},
        {"its slot is given back", [&] { engine.blocks().setReclaimGrace(0ms); },
         [&] { return sources.find(source) == nullptr && sources.inUse() == 0; }},
    };
    settle();
    for (const Step& step : steps) {
        SCOPED_TRACE(step.what);
        step.ask();
        const Heap heap = blocksUntil(step.done);
        EXPECT_TRUE(heap.applied) << "not applied in the counted blocks";
        EXPECT_EQ(heap.allocations, 0);
        EXPECT_EQ(heap.frees, 0);
        settle();
    }
}
