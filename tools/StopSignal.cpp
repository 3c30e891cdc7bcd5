// SIGINT and SIGTERM turned into a flag the tools' loops poll, so they end cleanly.
#include "StopSignal.h"

#include <atomic>
#include <csignal>

namespace {

// Lock-free, so the handler may store to it.
std::atomic<bool> stopRequested{false};
static_assert(std::atomic<bool>::is_always_lock_free);

extern "C" void onStopSignal(int) { stopRequested.store(true, std::memory_order_relaxed); }

}  // namespace

void StopSignal::install()
{
    struct sigaction action {};
    action.sa_handler = onStopSignal;
    sigemptyset(&action.sa_mask);
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
}

bool StopSignal::requested() { return stopRequested.load(std::memory_order_relaxed); }
