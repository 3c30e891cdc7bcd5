// Discovery: the NDI sources on the network, without this engine's own senders, and their
// channel counts.
#pragma once

#include "NdiLib.h"
#include "controller/RoutingTables.h"
#include "controller/ProgramState.h"
#include "input/NDIRx.h"

#include <mutex>
#include <set>
#include <string>

// Threads: finderPass on the finder task, one at a time; construction and setListener on the
// GUI thread before the first pass.
class NDISourceFinder {
public:
    class Listener {
    public:
        virtual ~Listener() = default;
        // The reported set changed; called with `sources` after it was replaced, under `mutex`.
        virtual void sourceListChanged(const std::set<std::string>& sources) = 0;
        // The routing table; only its keys are read, while holding the model lock below.
        virtual SenderChannelMappings& getChannelMappings() = 0;
        // The controller's model lock (_queueMutex), held while the keys above are read.
        virtual std::unique_lock<std::mutex> lockModel() = 0;
    };

    // Creates the NDI finder (show local sources, no groups, no extra addresses) and takes this
    // machine's host name, upper-cased.
    NDISourceFinder();
    ~NDISourceFinder();  // destroys the NDI finder unless stop() did
    NDISourceFinder(const NDISourceFinder&) = delete;
    NDISourceFinder& operator=(const NDISourceFinder&) = delete;

    void setListener(Listener* newListener) { listener = newListener; }
    // One discovery and one series of channel-count probes of the snapshot's names.
    void finderPass(NDIRx& rx, NDIRx::Snapshot snapshot);
    // Destroys the NDI finder (shutdown, after the last pass has finished).
    void destroyFinder();

    // Own sender: machine part equal to localHostName and inner part the name of one of this
    // engine's senders. Exposed for tests.
    bool isOwnSender(const std::string& fullName);
    // The machine part and inner part of a full name, as discovery reads them; false when the
    // name lacks either parenthesis.
    static bool splitName(const std::string& fullName, std::string& machine, std::string& inner);

    std::set<std::string> sources;
    NDIlib_find_instance_t findInstance = nullptr;
    std::string localHostName;
    Listener* listener = nullptr;
    std::mutex mutex;

private:
    void probe(NDIRx& rx, const std::string& name, int32_t known);
};
