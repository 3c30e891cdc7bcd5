// One receiver: finds its source by name, connects, reconnects, and queues or hands on frames.
#include "runtime/ReceiverInstance.h"

#include <pthread.h>

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>

namespace ndirt {
namespace {

// Keeps one receiver tied to a named source and gets its frames either to an attached sink or to
// callers of capture(). The receiver's own thread goes round lookup, connect, hello and serve(),
// while the shared loop calls readable(), where consumeRead() cuts the bytes into messages and
// deliverInPlace() or deliver() parses them. Without a sink a frame passes through enqueue() into
// bounded queues; capture() takes it out, and its payload stays in outstanding_ until release().
// mutex_ covers the queues, sinkMutex_ the sink, and overMutex_ the end of a connection. A false
// from consumeRead() travels back to the loop, which drops the connection, and the thread looks
// the source up again.
constexpr int kLookupIntervalMs = 100;

// Decided by exclusion: a value other than these two counts as a wish for video, and so gets the
// larger read buffer and the larger queue bound.
bool asksForVideo(int32_t bandwidth)
{
    return bandwidth != NDIlib_recv_bandwidth_audio_only &&
           bandwidth != NDIlib_recv_bandwidth_metadata_only;
}

// Replaces NaN and both infinities with silence in place; finite samples stay as they are, however
// large.
void makeFinite(float* samples, size_t count)
{
    // Samples that are not numbers would poison every mix they reach.
    for (size_t i = 0; i < count; ++i)
        if (!std::isfinite(samples[i]))
            samples[i] = 0.0f;
}

// The socket is non-blocking, so a full send buffer is waited out with poll(), up to one second
// per stall. False means the bytes may have gone out in part, so the connection cannot be used
// further.
bool writeAll(int fd, const std::vector<uint8_t>& bytes)
{
    size_t done = 0;
    while (done < bytes.size()) {
        // MSG_NOSIGNAL turns a peer that has closed into an EPIPE error; without it SIGPIPE would
        // by default end the whole process.
        const ssize_t n = ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            if (errno == EAGAIN || errno == EWOULDBLOCK) {
                pollfd p {fd, POLLOUT, 0};
                if (poll(&p, 1, 1000) <= 0)
                    return false;
                continue;
            }
            return false;
        }
        done += size_t(n);
    }
    return true;
}

}  // namespace

ReceiverInstance::ReceiverInstance(const NDIlib_recv_create_v3_t& settings)
    : sourceName_(settings.source_to_connect_to.p_ndi_name ? settings.source_to_connect_to.p_ndi_name
                                                           : ""),
      bandwidth_(settings.bandwidth), colorFormat_(settings.color_format),
      wantsVideo_(asksForVideo(settings.bandwidth))
{
    wakeFd_ = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    // Started last, because run() uses wakeFd_ and the settings at once.
    thread_ = std::thread(&ReceiverInstance::run, this);
}

ReceiverInstance::~ReceiverInstance()
{
    stop_.store(true, std::memory_order_release);
    const uint64_t one = 1;
    [[maybe_unused]] ssize_t n = write(wakeFd_, &one, sizeof one);
    {
        // Taking the lock closes the gap between serve() testing stop_ and going to sleep: the
        // notification comes either before the test, which then sees stop_, or after the wait has
        // begun.
        std::lock_guard<std::mutex> lock(overMutex_);
        overChanged_.notify_all();
    }
    arrived_.notify_all();
    // wakeFd_ is closed only after the join, since the thread may still be polling it.
    thread_.join();
    if (wakeFd_ >= 0)
        close(wakeFd_);
}

// A sleep that the destructor can cut short. The wake-up is not read from wakeFd_, so once written
// it ends every later wait at once too. With a negative wakeFd_ poll() ignores the entry and just
// sleeps.
void ReceiverInstance::waitMs(int ms)
{
    pollfd p {wakeFd_, POLLIN, 0};
    poll(&p, 1, ms);
}

void ReceiverInstance::setConnected(bool connected)
{
    // Stored before sinkMutex_ is taken, so that a sink attached at the same moment cannot miss
    // the change: either attach() reads the new value, or it came first and sink_ is found below.
    // In between, the sink can be told the same state twice.
    connected_.store(connected, std::memory_order_release);
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // A flag, not a count: several changes between two captures are reported as one.
        statusChanged_ = true;
    }
    arrived_.notify_all();
    std::lock_guard<std::mutex> lock(sinkMutex_);
    if (sink_)
        sink_->onConnection(connected);
}

void ReceiverInstance::run()
{
    // Named so that top, perf and gdb tell the runtime's threads from the engine's.
    pthread_setname_np(pthread_self(), "ndi-connect");
    const auto registry = Registry::open();
    while (!stop_.load(std::memory_order_acquire)) {
        // Without a registry or a source name the thread just keeps waiting; the registry is
        // opened once and not tried again.
        const int fd = registry && !sourceName_.empty() ? registry->connectTo(sourceName_) : -1;
        if (fd < 0) {
            waitMs(kLookupIntervalMs);
            continue;
        }
        EncodedMessage hello;
        encodeHello({bandwidth_, colorFormat_}, hello);
        if (!stop_.load(std::memory_order_acquire) && writeAll(fd, hello.bytes)) {
            // The sink hears of the connection before its first frame, and of its end only after
            // serve() has taken the socket out of the loop, so no frame follows that.
            setConnected(true);
            serve(fd);
            setConnected(false);
        }
        close(fd);
        if (!stop_.load(std::memory_order_acquire))
            waitMs(kLookupIntervalMs);
    }
}

void ReceiverInstance::serve(int fd)
{
    // The loop reads the socket from here until it ends or the receiver goes. The buffer comes
    // from operator new, so its start is aligned for floats; a message is parsed where it lies
    // only when its payload is.
    capacity_ = wantsVideo_ ? kVideoReadBytes : kAudioReadBytes;
    // The buffer is kept across reconnections; that works because wantsVideo_ is const, so
    // capacity_ gets the same value each time.
    if (!buffer_)
        buffer_.reset(new uint8_t[capacity_]);
    begin_ = end_ = 0;
    // A message left half assembled by the previous connection must not be continued with bytes of
    // this one.
    reader_ = MessageReader();
    fd_ = fd;
    {
        std::lock_guard<std::mutex> lock(overMutex_);
        // Reset before add(), as the loop may call ended() the moment it watches the socket; a
        // later reset would wipe that out and leave the wait below without its signal.
        over_ = false;
    }
    if (!loop_)
        loop_ = ReceiveLoop::shared();
    if (!loop_->add(fd, &hook_))
        return;
    {
        std::unique_lock<std::mutex> lock(overMutex_);
        overChanged_.wait(lock, [&] { return over_ || stop_.load(std::memory_order_acquire); });
    }
    // overMutex_ is released by now: remove() waits for the loop's lock, which the loop holds
    // while ended() waits for overMutex_, so keeping both would deadlock. After this call run()
    // can close the socket.
    loop_->remove(fd, &hook_);
}

void ReceiverInstance::ended()
{
    std::lock_guard<std::mutex> lock(overMutex_);
    over_ = true;
    overChanged_.notify_all();
}

bool ReceiverInstance::readable()
{
    // A few reads at most, so that a picture arriving does not hold up the other receivers:
    // the loop comes back while bytes are left.
    for (int reads = 0; reads < 4; ++reads) {
        // consumeRead() always leaves free space behind end_, so a result of 0 means the peer has
        // closed, not that the buffer was full. Four reads take at most 1 MiB for a video receiver
        // (4 x 256 KiB).
        const ssize_t n = recv(fd_, buffer_.get() + end_, capacity_ - end_, MSG_DONTWAIT);
        if (n == 0)
            return false;
        if (n < 0)
            return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR;
        end_ += size_t(n);
        if (!consumeRead())
            return false;
    }
    return true;
}

bool ReceiverInstance::consumeRead()
{
    // No copy or allocation for a whole message that goes to a frame synchroniser.
    uint8_t* const bytes = buffer_.get();
    // Kept up to date on every path, since the code after the loop uses it to decide whether the
    // unfinished message still fits behind begin_.
    size_t need = kHeaderSize;  // bytes from begin_ that the next message needs in the buffer
    while (begin_ < end_) {
        MessageHeader header;
        // In the middle of a large message the bytes at begin_ are payload and must not be parsed
        // as a header.
        if (!reader_.midMessage()) {
            if (end_ - begin_ < kHeaderSize)
                break;
            if (!parseHeader(bytes + begin_, header))
                return false;
            need = kHeaderSize + size_t(header.length);
        }
        if (reader_.midMessage() || need > capacity_) {
            // Too large for the buffer: the reader takes it over from its header on.
            MessageReader::Status status;
            begin_ += reader_.consume(bytes + begin_, end_ - begin_, status);
            if (status == MessageReader::Status::Malformed)
                return false;
            if (status == MessageReader::Status::Ready && !deliver(reader_.take()))
                return false;
            need = kHeaderSize;
            // Bytes behind the large message may already belong to the next one, so the loop goes
            // on with them.
            continue;
        }
        if ((begin_ + kHeaderSize) % alignof(float) != 0) {
            // Behind a picture of odd length: the rest moves to the front, which is aligned.
            std::memmove(bytes, bytes + begin_, end_ - begin_);
            end_ -= begin_;
            begin_ = 0;
        }
        // begin_ stays on the header, which is parsed again after the next read.
        if (end_ - begin_ < need)
            break;
        if (!deliverInPlace(header.type, bytes + begin_ + kHeaderSize, header.length))
            return false;
        begin_ += need;
        need = kHeaderSize;
    }
    // Either branch keeps room for the next recv(). With a 65536-byte buffer, begin_ at 60000 and
    // a message of 8000 bytes, the message would end at 68000, so its first part moves to the
    // front.
    if (begin_ == end_) {
        begin_ = end_ = 0;
    } else if (begin_ + need > capacity_) {
        // Room for the rest of the message that has begun.
        std::memmove(bytes, bytes + begin_, end_ - begin_);
        end_ -= begin_;
        begin_ = 0;
    }
    return true;
}

// True means the sink took the block; false leaves it to the caller to queue. The block is counted
// in both cases, so it must pass through here only once.
bool ReceiverInstance::audioToSink(const AudioView& audio, std::chrono::steady_clock::time_point arrival)
{
    receivedAudio_.fetch_add(1, std::memory_order_relaxed);
    // The synchroniser makes samples that are not numbers safe as it takes them in.
    std::lock_guard<std::mutex> lock(sinkMutex_);
    if (!sink_)
        return false;
    sink_->onAudio(audio, arrival);
    return true;
}

bool ReceiverInstance::deliverInPlace(MessageType type, uint8_t* payload, size_t length)
{
    const auto arrival = std::chrono::steady_clock::now();
    Frame frame;
    if (type == MessageType::Audio) {
        if (!parseAudio(payload, length, frame.audio))
            return false;
        if (audioToSink(frame.audio, arrival))
            return true;
    } else if (type != MessageType::Video) {
        return false;  // a sender sends nothing else
    }
    // Queued for capture, or a picture (which a synchroniser keeps): a payload of its own.
    Message message;
    message.type = type;
    message.payload = std::make_shared<std::vector<uint8_t>>(payload, payload + length);
    if (type == MessageType::Video)
        return deliver(std::move(message));
    // Parsed again so that the view points into the copy, not into the read buffer, which the next
    // read overwrites. Audio goes to enqueue() directly because deliver() would count it a second
    // time.
    parseAudio(message.payload->data(), length, frame.audio);
    makeFinite(const_cast<float*>(frame.audio.data),
               size_t(frame.audio.channels) * size_t(frame.audio.samples));
    frame.message = std::move(message);
    return enqueue(std::move(frame), true);
}

bool ReceiverInstance::deliver(Message message)
{
    const auto arrival = std::chrono::steady_clock::now();
    Frame frame;
    if (message.type == MessageType::Audio) {
        if (!parseAudio(message.payload->data(), message.payload->size(), frame.audio))
            return false;
        if (audioToSink(frame.audio, arrival))
            return true;
        makeFinite(reinterpret_cast<float*>(message.payload->data() + kAudioHeaderSize),
                   size_t(frame.audio.channels) * size_t(frame.audio.samples));
    } else if (message.type == MessageType::Video) {
        if (!parseVideo(message.payload->data(), message.payload->size(), frame.video))
            return false;
        receivedVideo_.fetch_add(1, std::memory_order_relaxed);
        std::lock_guard<std::mutex> lock(sinkMutex_);
        if (sink_) {
            sink_->onVideo(message, frame.video);
            return true;
        }
    } else {
        return false;  // a sender sends nothing else
    }
    const bool audio = message.type == MessageType::Audio;
    // Moving the message hands over the shared payload without moving its bytes, so the views
    // parsed above stay valid.
    frame.message = std::move(message);
    return enqueue(std::move(frame), audio);
}

bool ReceiverInstance::enqueue(Frame frame, bool audio)
{
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // One numbering for both kinds, so that their order of arrival can be compared across the
        // two queues.
        frame.sequence = ++sequence_;
        auto& queue = audio ? audio_ : video_;
        const size_t bytes = frame.message.payload->size();
        queuedBytes_ += bytes;
        if (audio)
            queuedAudioBytes_ += bytes;
        queue.push_back(std::move(frame));
        if (queue.size() > (audio ? kMaxQueuedAudio : kMaxQueuedVideo))
            dropOldest(queue);
        while (queuedAudioBytes_ > kMaxQueuedAudioBytes && audio_.size() > 1)
            dropOldest(audio_);
        // Over the byte bound the oldest frames go, of either kind; the newest always stays.
        const size_t bound = queueBound();
        // With three payloads of 30 MiB under the 64 MiB bound, the first is dropped and 60 MiB
        // stay.
        while (queuedBytes_ > bound && audio_.size() + video_.size() > 1) {
            const bool videoOlder =
                !video_.empty() && (audio_.empty() || video_.front().sequence < audio_.front().sequence);
            dropOldest(videoOlder ? video_ : audio_);
        }
    }
    arrived_.notify_all();
    return true;
}

void ReceiverInstance::dropOldest(std::deque<Frame>& queue)
{
    (&queue == &audio_ ? droppedAudio_ : droppedVideo_).fetch_add(1, std::memory_order_relaxed);
    // Read before the pop, which may free the payload.
    const size_t bytes = queue.front().message.payload->size();
    queuedBytes_ -= bytes;
    if (&queue == &audio_)
        queuedAudioBytes_ -= bytes;
    queue.pop_front();
}

// Takes no lock, so enqueue() can call it while holding mutex_; queuedBytes() would deadlock
// there.
size_t ReceiverInstance::queueBound() const
{
    return wantsVideo_ ? kMaxQueuedBytes : kMaxQueuedAudioBytes;
}

size_t ReceiverInstance::queuedBytes() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return queuedBytes_;
}

void ReceiverInstance::performance(NDIlib_recv_performance_t* total,
                                   NDIlib_recv_performance_t* dropped) const
{
    // The runtime's senders send no metadata frames.
    if (total) {
        total->video_frames = receivedVideo_.load(std::memory_order_relaxed);
        total->audio_frames = receivedAudio_.load(std::memory_order_relaxed);
        total->metadata_frames = 0;
    }
    if (dropped) {
        dropped->video_frames = droppedVideo_.load(std::memory_order_relaxed);
        dropped->audio_frames = droppedAudio_.load(std::memory_order_relaxed);
        dropped->metadata_frames = 0;
    }
}

// A status change comes before any frame, even when no kind is asked for. With a timeout of 0 it
// only looks at what is there. If both audio pointers are given, audio3 alone is filled.
NDIlib_frame_type_e ReceiverInstance::capture(NDIlib_video_frame_v2_t* video,
                                              NDIlib_audio_frame_v2_t* audio2,
                                              NDIlib_audio_frame_v3_t* audio3, uint32_t timeoutMs)
{
    const bool wantAudio = audio2 || audio3;
    std::unique_lock<std::mutex> lock(mutex_);
    const bool ready = arrived_.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] {
        return statusChanged_ || (video && !video_.empty()) || (wantAudio && !audio_.empty()) ||
               stop_.load(std::memory_order_acquire);
    });
    if (!ready || stop_.load(std::memory_order_acquire))
        return NDIlib_frame_type_none;
    if (statusChanged_) {
        statusChanged_ = false;
        return NDIlib_frame_type_status_change;
    }
    // The older frame goes first when both kinds are wanted: a picture numbered 7 waits behind a
    // block numbered 5.
    const bool takeVideo =
        video && !video_.empty() &&
        (!wantAudio || audio_.empty() || video_.front().sequence < audio_.front().sequence);
    if (takeVideo) {
        queuedBytes_ -= video_.front().message.payload->size();
        Frame frame = std::move(video_.front());
        video_.pop_front();
        const VideoView& v = frame.video;
        *video = NDIlib_video_frame_v2_t();
        video->xres = v.xres;
        video->yres = v.yres;
        video->FourCC = NDIlib_FourCC_video_type_e(v.fourcc);
        video->frame_rate_N = v.frameRateN;
        video->frame_rate_D = v.frameRateD;
        video->picture_aspect_ratio = v.aspect;
        video->frame_format_type = NDIlib_frame_format_type_e(v.formatType);
        video->timecode = v.timecode;
        video->p_data = const_cast<uint8_t*>(v.data);
        video->line_stride_in_bytes = v.lineStride;
        video->timestamp = v.timestamp;
        // The caller's p_data points into this payload, which is kept alive here under that same
        // address. It no longer counts towards queuedBytes_, and stays until release() or the end
        // of the receiver.
        outstanding_.emplace_back(v.data, std::move(frame.message.payload));
        return NDIlib_frame_type_video;
    }
    // Audio is wanted and queued here: the wait has succeeded, and the other ways for it to do so
    // have returned above.
    queuedBytes_ -= audio_.front().message.payload->size();
    queuedAudioBytes_ -= audio_.front().message.payload->size();
    Frame frame = std::move(audio_.front());
    audio_.pop_front();
    const AudioView& a = frame.audio;
    if (audio3) {
        *audio3 = NDIlib_audio_frame_v3_t();
        audio3->sample_rate = a.sampleRate;
        audio3->no_channels = a.channels;
        audio3->no_samples = a.samples;
        audio3->timecode = a.timecode;
        audio3->p_data = reinterpret_cast<uint8_t*>(const_cast<float*>(a.data));
        // Channels lie one after another, so the stride is one channel's length: 1600 samples give
        // 6400 bytes.
        audio3->channel_stride_in_bytes = int(a.samples * sizeof(float));
        audio3->timestamp = a.timestamp;
    } else {
        *audio2 = NDIlib_audio_frame_v2_t();
        audio2->sample_rate = a.sampleRate;
        audio2->no_channels = a.channels;
        audio2->no_samples = a.samples;
        audio2->timecode = a.timecode;
        audio2->p_data = const_cast<float*>(a.data);
        audio2->channel_stride_in_bytes = int(a.samples * sizeof(float));
        audio2->timestamp = a.timestamp;
    }
    outstanding_.emplace_back(a.data, std::move(frame.message.payload));
    return NDIlib_frame_type_audio;
}

// Expects the p_data that capture() gave out; a pointer not found in outstanding_ is ignored.
void ReceiverInstance::release(const void* data)
{
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = std::find_if(outstanding_.begin(), outstanding_.end(),
                           [&](const auto& entry) { return entry.first == data; });
    if (it != outstanding_.end())
        outstanding_.erase(it);
}

// The sink is called with sinkMutex_ held, here and on delivery, so it must not call attach() or
// detach() from within a callback.
void ReceiverInstance::attach(FrameSink* sink)
{
    std::lock_guard<std::mutex> lock(sinkMutex_);
    sink_ = sink;
    if (sink_ && connected_.load(std::memory_order_acquire))
        sink_->onConnection(true);
}

void ReceiverInstance::detach(FrameSink* sink)
{
    std::lock_guard<std::mutex> lock(sinkMutex_);
    // A late detach by a sink that has been replaced leaves its successor in place.
    if (sink_ == sink)
        sink_ = nullptr;
}

}  // namespace ndirt
