// An engine listener that ignores every report: for tests that judge the engine by its queue and
// tables alone.
#pragma once

#include "controller/RoutingEngine.h"

#include <string>
#include <unordered_map>
#include <vector>

class SilentListener : public RoutingEngine::Listener {
public:
    void sendersInitialized(std::unordered_map<std::string, std::vector<ChannelMapping>>&,
                            std::unordered_map<std::string, std::string>&) override
    {
    }
    void addSourceToUI(const std::string&, int) override {}
    void removeSourceFromUI(const std::string&) override {}
    void updateSourceChannelsInUI(const std::string&, int) override {}
    void setAVDelayInUI(const std::string&, int) override {}
};
