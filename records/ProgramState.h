// The process-wide running flag of the engine.
#pragma once

#include <atomic>

// True from engine construction until shutdown begins; the command queue and discovery do
// nothing while it is false. Any thread.
extern std::atomic<bool> isProgramRunning;
