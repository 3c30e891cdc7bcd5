// The engine's reports that are not the routing (the routing state carries that): a sender set
// put in force, senders made, saves and notices.
#pragma once

#include <string>

// The listener outlives the engine. Which thread makes each call: THREADS.md.
class EngineListener {
public:
    // A sender set is in force (the start-up senders or a loaded file's); what it holds is in
    // the routing state.
    virtual void sendersInForce() {}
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
