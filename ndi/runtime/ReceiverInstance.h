// One receiver: finds its source by name, connects, reconnects, and queues or hands on frames.
#pragma once

#include "NdiTypes.h"
#include "runtime/FrameSink.h"
#include "runtime/MessageReader.h"
#include "runtime/ReceiveLoop.h"
#include "runtime/Registry.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace ndirt {

// Thread rule: public operations from any thread. The receiver's own thread looks the source up
// in the registry every 100 ms until it is there, connects, sends its hello and hands the socket
// to the process's ReceiveLoop, which reads it and delivers the frames; a connection that ends
// or sends a malformed message is closed, and the thread looks the source up again.
class ReceiverInstance {
public:
    explicit ReceiverInstance(const NDIlib_recv_create_v3_t& settings);
    ~ReceiverInstance();
    ReceiverInstance(const ReceiverInstance&) = delete;
    ReceiverInstance& operator=(const ReceiverInstance&) = delete;

    // Waits up to timeoutMs for a status change or a frame of a kind asked for (non-null).
    NDIlib_frame_type_e capture(NDIlib_video_frame_v2_t* video, NDIlib_audio_frame_v2_t* audio2,
                                NDIlib_audio_frame_v3_t* audio3, uint32_t timeoutMs);
    void release(const void* data);
    int connections() const { return connected_.load(std::memory_order_acquire) ? 1 : 0; }

    // A frame synchroniser takes the frames over while attached. detach returns once no delivery
    // to the sink is under way.
    void attach(FrameSink* sink);
    void detach(FrameSink* sink);

    // Frames kept for capture; older ones are dropped. Audio is bounded in bytes of its own
    // (about a third of a second of 16 channels at 48 kHz), so a receiver nobody captures from
    // holds little; a receiver that asked for video bounds audio and pictures together by
    // kMaxQueuedBytes, as a sender's per-receiver queue does. The newest frame is always kept: a
    // picture larger than the bound passes when it is the only frame queued.
    static constexpr size_t kMaxQueuedAudio = 64;
    static constexpr size_t kMaxQueuedVideo = 8;
    static constexpr size_t kMaxQueuedAudioBytes = 1u << 20;
    static constexpr size_t kMaxQueuedBytes = 64u << 20;
    // What one read takes at most. Every whole message within it goes to a frame synchroniser
    // straight from there; a larger one is put together in a payload of its own.
    static constexpr size_t kAudioReadBytes = 64u << 10;
    static constexpr size_t kVideoReadBytes = 256u << 10;

    // Any thread. Payload bytes of the frames queued for capture now.
    size_t queuedBytes() const;
    // The bound on them: kMaxQueuedBytes when video was asked for, kMaxQueuedAudioBytes otherwise.
    size_t queueBound() const;

    // Any thread, never waits. The frames received since the receiver was made, by kind, whether
    // they were queued or handed to a frame synchroniser; and those the bounded queue dropped
    // before anyone captured them.
    void performance(NDIlib_recv_performance_t* total, NDIlib_recv_performance_t* dropped) const;

private:
    struct Frame {
        Message message;
        AudioView audio;
        VideoView video;
        uint64_t sequence = 0;
    };

    // What the loop calls: a member, not a base, so that nothing of this object (a derived
    // class's table of virtual functions) is written after its thread starts.
    struct LoopHook : ReceiveLoop::Connection {
        explicit LoopHook(ReceiverInstance& owner) : owner(owner) {}
        bool readable() override { return owner.readable(); }
        void ended() override { owner.ended(); }
        ReceiverInstance& owner;
    };

    void run();
    void serve(int fd);
    // Loop thread: reads what has come, delivers every whole message.
    bool readable();
    void ended();
    bool consumeRead();
    // A whole message lying in the read buffer; the audio samples are made safe in place.
    bool deliverInPlace(MessageType type, uint8_t* payload, size_t length);
    bool deliver(Message message);
    // Counts a received block and hands it to the synchroniser when one is attached.
    bool audioToSink(const AudioView& audio, std::chrono::steady_clock::time_point arrival);
    bool enqueue(Frame frame, bool audio);
    void dropOldest(std::deque<Frame>& queue);  // caller holds mutex_
    void setConnected(bool connected);
    void waitMs(int ms);

    const std::string sourceName_;
    const int32_t bandwidth_;
    const int32_t colorFormat_;
    const bool wantsVideo_;
    int wakeFd_ = -1;
    std::shared_ptr<ReceiveLoop> loop_;
    LoopHook hook_ {*this};

    // The connection being read: the loop thread's while it watches the socket.
    int fd_ = -1;
    std::unique_ptr<uint8_t[]> buffer_;
    size_t capacity_ = 0;
    size_t begin_ = 0;
    size_t end_ = 0;
    MessageReader reader_;  // a message larger than the buffer, put together piece by piece
    std::mutex overMutex_;
    std::condition_variable overChanged_;
    bool over_ = false;  // under overMutex_: the loop ended the connection

    mutable std::mutex mutex_;  // guards the queues, outstanding_ and statusChanged_
    std::condition_variable arrived_;
    std::deque<Frame> audio_;
    std::deque<Frame> video_;
    size_t queuedBytes_ = 0;
    size_t queuedAudioBytes_ = 0;
    std::vector<std::pair<const void*, Payload>> outstanding_;
    uint64_t sequence_ = 0;
    bool statusChanged_ = false;

    std::mutex sinkMutex_;  // held while a frame goes to the sink
    FrameSink* sink_ = nullptr;

    std::atomic<int64_t> receivedVideo_ {0};
    std::atomic<int64_t> receivedAudio_ {0};
    std::atomic<int64_t> droppedVideo_ {0};
    std::atomic<int64_t> droppedAudio_ {0};

    std::atomic<bool> connected_ {false};
    std::atomic<bool> stop_ {false};
    std::thread thread_;
};

}  // namespace ndirt
