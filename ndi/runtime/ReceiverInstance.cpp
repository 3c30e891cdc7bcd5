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

constexpr int kLookupIntervalMs = 100;
constexpr size_t kReadChunk = 256 * 1024;

bool writeAll(int fd, const std::vector<uint8_t>& bytes)
{
    size_t done = 0;
    while (done < bytes.size()) {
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
      bandwidth_(settings.bandwidth), colorFormat_(settings.color_format)
{
    wakeFd_ = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    thread_ = std::thread(&ReceiverInstance::run, this);
}

ReceiverInstance::~ReceiverInstance()
{
    stop_.store(true, std::memory_order_release);
    const uint64_t one = 1;
    [[maybe_unused]] ssize_t n = write(wakeFd_, &one, sizeof one);
    arrived_.notify_all();
    thread_.join();
    if (wakeFd_ >= 0)
        close(wakeFd_);
}

void ReceiverInstance::waitMs(int ms)
{
    pollfd p {wakeFd_, POLLIN, 0};
    poll(&p, 1, ms);
}

void ReceiverInstance::setConnected(bool connected)
{
    connected_.store(connected, std::memory_order_release);
    {
        std::lock_guard<std::mutex> lock(mutex_);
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
    pthread_setname_np(pthread_self(), "ndi-receive");
    const auto registry = Registry::open();
    while (!stop_.load(std::memory_order_acquire)) {
        const int fd = registry && !sourceName_.empty() ? registry->connectTo(sourceName_) : -1;
        if (fd < 0) {
            waitMs(kLookupIntervalMs);
            continue;
        }
        EncodedMessage hello;
        encodeHello({bandwidth_, colorFormat_}, hello);
        if (writeAll(fd, hello.bytes)) {
            setConnected(true);
            serve(fd);
            setConnected(false);
        }
        close(fd);
        if (!stop_.load(std::memory_order_acquire))
            waitMs(kLookupIntervalMs);
    }
}

bool ReceiverInstance::serve(int fd)
{
    std::vector<uint8_t> chunk(kReadChunk);
    MessageReader reader;
    while (!stop_.load(std::memory_order_acquire)) {
        pollfd fds[2] = {{fd, POLLIN, 0}, {wakeFd_, POLLIN, 0}};
        if (poll(fds, 2, 500) < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        if (!(fds[0].revents & (POLLIN | POLLHUP | POLLERR)))
            continue;
        const ssize_t n = recv(fd, chunk.data(), chunk.size(), MSG_DONTWAIT);
        if (n == 0)
            return false;
        if (n < 0) {
            if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)
                continue;
            return false;
        }
        size_t used = 0;
        while (used < size_t(n)) {
            MessageReader::Status status;
            used += reader.consume(chunk.data() + used, size_t(n) - used, status);
            if (status == MessageReader::Status::Malformed)
                return false;
            if (status == MessageReader::Status::Ready && !deliver(reader.take()))
                return false;
        }
    }
    return true;
}

bool ReceiverInstance::deliver(Message message)
{
    const auto arrival = std::chrono::steady_clock::now();
    Frame frame;
    if (message.type == MessageType::Audio) {
        if (!parseAudio(message.payload->data(), message.payload->size(), frame.audio))
            return false;
        // Samples that are not numbers would poison every mix they reach.
        float* samples = reinterpret_cast<float*>(message.payload->data() + kAudioHeaderSize);
        const size_t count = size_t(frame.audio.channels) * size_t(frame.audio.samples);
        for (size_t i = 0; i < count; ++i)
            if (!std::isfinite(samples[i]))
                samples[i] = 0.0f;
    } else if (message.type == MessageType::Video) {
        if (!parseVideo(message.payload->data(), message.payload->size(), frame.video))
            return false;
    } else {
        return false;  // a sender sends nothing else
    }
    (message.type == MessageType::Audio ? receivedAudio_ : receivedVideo_).fetch_add(1, std::memory_order_relaxed);
    {
        std::lock_guard<std::mutex> lock(sinkMutex_);
        if (sink_) {
            if (message.type == MessageType::Audio)
                sink_->onAudio(frame.audio, arrival);
            else
                sink_->onVideo(message, frame.video);
            return true;
        }
    }
    const bool audio = message.type == MessageType::Audio;
    frame.message = std::move(message);
    {
        std::lock_guard<std::mutex> lock(mutex_);
        frame.sequence = ++sequence_;
        auto& queue = audio ? audio_ : video_;
        queuedBytes_ += frame.message.payload->size();
        queue.push_back(std::move(frame));
        if (queue.size() > (audio ? kMaxQueuedAudio : kMaxQueuedVideo))
            dropOldest(queue);
        // Over the byte bound the oldest frames go, of either kind; the newest always stays.
        while (queuedBytes_ > kMaxQueuedBytes && audio_.size() + video_.size() > 1) {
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
    queuedBytes_ -= queue.front().message.payload->size();
    queue.pop_front();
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
        outstanding_.emplace_back(v.data, std::move(frame.message.payload));
        return NDIlib_frame_type_video;
    }
    queuedBytes_ -= audio_.front().message.payload->size();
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

void ReceiverInstance::release(const void* data)
{
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = std::find_if(outstanding_.begin(), outstanding_.end(),
                           [&](const auto& entry) { return entry.first == data; });
    if (it != outstanding_.end())
        outstanding_.erase(it);
}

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
    if (sink_ == sink)
        sink_ = nullptr;
}

}  // namespace ndirt
