// The engine's reports to the user interface (the bridge).
#pragma once

#include "records/ChannelMapping.h"

#include <string>
#include <unordered_map>
#include <vector>

// The listener outlives the engine. Which thread makes each call: THREADS.md.
class EngineListener {
public:
    // The senders in force, with their routes and video sources (copies, the caller's to keep).
    virtual void sendersInitialized(std::unordered_map<std::string, std::vector<ChannelMapping>>& mappings,
                                    std::unordered_map<std::string, std::string>& videoSources) = 0;
    virtual void addSourceToUI(const std::string& name, int channels) = 0;
    virtual void removeSourceFromUI(const std::string& name) = 0;
    virtual void updateSourceChannelsInUI(const std::string& name, int channels) = 0;
    virtual void setAVDelayInUI(const std::string& senderName, int delay) = 0;
    // A sender was just made, before it is queued: failure is empty when it is on the network,
    // else what the page shows of it. Never for "Monitor". From the thread that made it,
    // holding no engine lock.
    virtual void senderStateInUI(const std::string& /*senderName*/, const std::string& /*failure*/) {}
    // The result of a save ("save", "saveAs", "autosave" or "stop"): ok once the file is on the
    // disk, else why not.
    virtual void saveResultInUI(const std::string& /*kind*/, const std::string& /*path*/, bool /*ok*/,
                                const std::string& /*reason*/)
    {
    }
    // Something the user must know that no other report carries: a mapping file that could not
    // be read or was refused, and what the engine did instead.
    virtual void noticeInUI(const std::string& /*message*/) {}

protected:
    ~EngineListener() = default;
};
