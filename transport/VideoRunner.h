// Video pass-through: senders carry the pictures of one source each, optionally delayed.
#pragma once

#include "records/SourceSlot.h"
#include "records/RoutingTables.h"
#include "records/SourceTable.h"
#include "records/TaskThread.h"

#include <mutex>
#include <string>
#include <vector>

// Threads: see THREADS.md (video step, video pass, served sender).
class VideoRunner {
public:
    VideoRunner(SenderRecords& senders, SourceTable& sources);
    ~VideoRunner();  // waits until a running pass has finished

    // Clock thread, once per block while routing runs: hands the video sources' synchronisers
    // to their containers and starts a pass, unless the previous one is still busy; never
    // waits for it.
    void runVideo();
    // Waits, without limit, until a running pass has finished (shutdown, tests).
    void waitForPass();
    // Owner thread (the clock thread): whether a pass is still running; never waits.
    bool passRunning();
    // Any thread. Locks videoMutex at a moment the pass does not serve `sender` and returns the
    // lock held; the caller changes that sender's entries, or inserts into the maps, under it.
    std::unique_lock<std::mutex> lockOutside(const std::string& sender);
    // Releases the pictures a sender's video ring holds (its video source changed or goes).
    // Caller holds the lock from lockOutside(sender).
    void releaseHeldPictures(const std::string& sender);

    std::mutex videoMutex;
    std::string servedSender;  // under videoMutex; empty between senders

private:
    static void passJob(void* self, size_t, size_t);
    void videoPass();

    SenderRecords& _ndiSendersData;
    SourceTable& _sources;
    TaskThread videoTask;
    std::vector<std::string> passSenders;  // the pass's own copy of the sender names
};
