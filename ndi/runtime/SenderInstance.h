// One published sender: its claim in the registry, its receivers and their bounded queues.
#pragma once

#include "NdiTypes.h"
#include "runtime/MessageReader.h"
#include "runtime/Registry.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace ndirt {

// Thread rule: every public operation may be called from any thread. The sender's own I/O thread
// accepts receivers, reads their hello and writes what their queues hold. Sending never waits for
// a receiver: a frame goes straight to every receiver whose queue is empty and whose socket takes
// it, and is queued otherwise; a queue over its bound loses its oldest frames.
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
    void sendVideo(const NDIlib_video_frame_v2_t& frame);
    const NDIlib_source_t* source() const { return &source_; }
    int connections(uint32_t timeoutMs);

    // Per receiver: frames queued beyond this are dropped oldest first.
    static constexpr size_t kMaxQueuedFrames = 64;
    static constexpr size_t kMaxQueuedBytes = 64u << 20;

private:
    using Buffer = std::shared_ptr<std::vector<uint8_t>>;
    struct Connection {
        int fd = -1;
        MessageReader reader;
        bool hello = false;
        int32_t bandwidth = NDIlib_recv_bandwidth_highest;
        std::deque<Buffer> queue;
        size_t offset = 0;  // bytes of queue.front() already written
        size_t queuedBytes = 0;
        bool closed = false;
    };

    SenderInstance(std::shared_ptr<Registry> registry, std::string fullName,
                   std::unique_ptr<Registry::Claim> claim, bool clockVideo, bool clockAudio);
    void run();
    Buffer claimBuffer();  // takes mutex_
    Buffer takeBuffer();   // caller holds mutex_
    void broadcast(const Buffer& message, bool video);
    void flush(Connection& connection);
    void readFrom(Connection& connection);
    void accept();
    void wake();
    static void pace(std::chrono::steady_clock::time_point& due,
                     std::chrono::steady_clock::duration period);

    std::shared_ptr<Registry> registry_;
    std::unique_ptr<Registry::Claim> claim_;  // null while the name is held by another sender
    std::string fullName_;
    NDIlib_source_t source_;
    const bool clockVideo_;
    const bool clockAudio_;
    int wakeFd_ = -1;

    std::mutex mutex_;  // guards connections_ and pool_
    std::condition_variable connected_;
    std::vector<std::unique_ptr<Connection>> connections_;
    std::vector<Buffer> pool_;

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
