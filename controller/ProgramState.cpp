// The process-wide running flag of the engine.
#include "controller/ProgramState.h"

std::atomic<bool> isProgramRunning {false};
