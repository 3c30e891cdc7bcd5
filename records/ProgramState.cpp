// The process-wide running flag of the engine.
#include "records/ProgramState.h"

std::atomic<bool> isProgramRunning {false};
