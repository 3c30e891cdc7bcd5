// One published sender: its claim in the registry, its receivers and their bounded queues.
#pragma once

#include "NdiTypes.h"
#include "runtime/MessageReader.h"
#include "runtime/PiMutex.h"
#include "runtime/GroupList.h"
#include "runtime/Registry.h"
#include "runtime/SendQueue.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace ndirt {

// Threads: see THREADS.md (the runtime's sender I/O thread). Every public operation may be
// called from any thread. The sender's own I/O thread accepts receivers, reads their hello, makes
// each one's queue (SendQueue) for what the hello asks (audio only, or pictures too) and writes
// what their queues hold. Sending never waits for a receiver and allocates nothing: a block of
// audio goes straight from the caller's samples to every socket whose queue is empty and that
// takes it whole; otherwise, and for pictures, the frame is encoded into the queue of every
// receiver that wants it and goes on to its socket as far as it takes it; a receiver that falls
// behind loses frames as SendQueue says. A frame too large for a message is not sent.
class SenderInstance {
public:
    // Null when the registry cannot be used. A full name in use by a live sender is never taken
    // over: this sender then waits, unannounced and unreachable, and takes the name as soon as
    // the other sender is gone (so a sender replaced by a new one of the same name hands over
    // within a few milliseconds, and receivers reconnect to the new one).
    static std::unique_ptr<SenderInstance> create(const NDIlib_send_create_t& settings);
    ~SenderInstance();
    SenderInstance(const SenderInstance&) = delete;
    SenderInstance& operator=(const SenderInstance&) = delete;

    void sendAudio(const NDIlib_audio_frame_v2_t& frame);
    // Pictures are copied into the queues outside the sender's lock, so audio sends of the same
    // sender are not held up for the length of a copy; sends of video wait for each other.
    void sendVideo(const NDIlib_video_frame_v2_t& frame);
    const NDIlib_source_t* source() const { return &source_; }
    int connections(uint32_t timeoutMs);
    // What went to the receivers since the sender was made (VLTRN_send_traffic_t says what each
    // counter holds).
    VLTRN_send_traffic_t traffic();

private:
    struct Connection {
        int fd = -1;
        MessageReader reader;
        bool hello = false;
        int32_t bandwidth = NDIlib_recv_bandwidth_highest;
        bool closed = false;
        // Made when the hello says what the receiver takes, sized for it; null before.
        std::unique_ptr<SendQueue> queue;
        uint8_t* picture = nullptr;  // the video send's reservation in queue, if any
        size_t pictureSlot = 0;
    };

    SenderInstance(std::shared_ptr<Registry> registry, std::string fullName,
                   GroupList groups, std::unique_ptr<Registry::Claim> claim, bool clockVideo, bool clockAudio);
    void run();
    void flush(Connection& connection);
    void writeOut(Connection& connection);
    void readFrom(Connection& connection);
    void accept();
    void reap();
    void wake();
    void count(const Connection& connection, VLTRN_send_traffic_t& into) const;
    static void pace(std::chrono::steady_clock::time_point& due,
                     std::chrono::steady_clock::duration period);

    std::shared_ptr<Registry> registry_;
    std::unique_ptr<Registry::Claim> claim_;  // null while the name is held by another sender
    std::string fullName_;
    const GroupList groups_;  // announced in
    NDIlib_source_t source_;
    const bool clockVideo_;
    const bool clockAudio_;
    int wakeFd_ = -1;

    // Guards what the connections hold. connections_ itself changes on the I/O thread alone,
    // under mutex_, so that thread reads it unlocked. The engine sends audio from its real-time
    // clock thread and pictures from its video pass.
    PiMutex mutex_;
    std::condition_variable_any connected_;
    std::vector<std::unique_ptr<Connection>> connections_;
    std::vector<std::unique_ptr<Connection>> dead_;  // I/O thread: closed outside the lock
    std::mutex videoMutex_;      // one picture at a time owns the connections' reservations
    bool videoUnderWay_ = false;  // under mutex_: the list keeps its order meanwhile
    // Under mutex_: the traffic counts, less what the connections still listed hold.
    VLTRN_send_traffic_t retired_;

    std::mutex audioPaceMutex_;
    std::mutex videoPaceMutex_;
    std::chrono::steady_clock::time_point audioDue_ {};
    std::chrono::steady_clock::time_point videoDue_ {};

    std::atomic<bool> stop_ {false};
    std::thread thread_;
};

// "HOST (name)": this machine's host name in upper case, a space, the name in parentheses.
std::string fullSourceName(const std::string& name);
// Time now in the 100 ns units of time codes.
int64_t timecodeNow();

}  // namespace ndirt
