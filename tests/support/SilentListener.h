// An engine listener that ignores every report: for tests that judge the engine by its queue and
// tables alone.
#pragma once

#include "controller/RoutingEngine.h"

#include <string>
#include <unordered_map>
#include <vector>

class SilentListener : public RoutingEngine::Listener {
public:
    void sendersInForce() override
    {
    }
};
