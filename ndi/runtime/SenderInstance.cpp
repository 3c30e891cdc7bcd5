// One published sender: its claim in the registry, its receivers and their bounded queues.
#include "runtime/SenderInstance.h"

#include <pthread.h>

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>

namespace ndirt {
namespace {

constexpr int kPollMs = 200;
constexpr int kClaimRetryMs = 10;  // while another sender holds the name
// What one flush writes at most while holding the sender's lock: about 30 us of copying.
constexpr size_t kFlushBytes = 256u << 10;
// Channels whose runs go to the socket one by one, straight from the frame; a wider frame with
// gaps between its channels is encoded into the queues.
constexpr size_t kDirectRuns = 64;

std::string hostNameUpper()
{
    char host[256] = {};
    if (gethostname(host, sizeof host - 1) != 0)
        return "LOCALHOST";
    std::string name = host;
    for (char& c : name)
        if (c >= 'a' && c <= 'z')
            c = char(c - 'a' + 'A');
    return name;
}

bool wantsKind(int32_t bandwidth, bool video)
{
    if (bandwidth == NDIlib_recv_bandwidth_metadata_only)
        return false;
    return !video || bandwidth != NDIlib_recv_bandwidth_audio_only;
}

}  // namespace

std::string fullSourceName(const std::string& name)
{
    return hostNameUpper() + " (" + name + ")";
}

int64_t timecodeNow()
{
    using namespace std::chrono;
    return duration_cast<nanoseconds>(system_clock::now().time_since_epoch()).count() / 100;
}

std::unique_ptr<SenderInstance> SenderInstance::create(const NDIlib_send_create_t& settings)
{
    const std::string name = settings.p_ndi_name ? settings.p_ndi_name : "";
    auto registry = Registry::open();
    if (!registry)
        return nullptr;
    const std::string fullName = fullSourceName(name);
    const GroupList groups = GroupList::parse(settings.p_groups);
    auto claim = registry->claim(fullName, groups);
    return std::unique_ptr<SenderInstance>(new SenderInstance(
        std::move(registry), fullName, groups, std::move(claim), settings.clock_video, settings.clock_audio));
}

SenderInstance::SenderInstance(std::shared_ptr<Registry> registry, std::string fullName, GroupList groups,
                               std::unique_ptr<Registry::Claim> claim, bool clockVideo,
                               bool clockAudio)
    : registry_(std::move(registry)), claim_(std::move(claim)), fullName_(std::move(fullName)), groups_(std::move(groups)),
      clockVideo_(clockVideo), clockAudio_(clockAudio)
{
    source_.p_ndi_name = fullName_.c_str();
    wakeFd_ = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    thread_ = std::thread(&SenderInstance::run, this);
}

SenderInstance::~SenderInstance()
{
    stop_.store(true, std::memory_order_release);
    wake();
    thread_.join();
    claim_.reset();  // gone from every finder before the receivers see their connection end
    for (auto& connection : connections_)
        close(connection->fd);
    if (wakeFd_ >= 0)
        close(wakeFd_);
}

void SenderInstance::wake()
{
    const uint64_t one = 1;
    [[maybe_unused]] ssize_t n = write(wakeFd_, &one, sizeof one);
}

void SenderInstance::sendAudio(const NDIlib_audio_frame_v2_t& frame)
{
    if (frame.no_channels < 0 || frame.no_channels > kMaxChannels || frame.no_samples < 0 ||
        frame.no_samples > kMaxSamples || frame.sample_rate < kMinSampleRate ||
        frame.sample_rate > kMaxSampleRate)
        return;
    const size_t stride = frame.channel_stride_in_bytes > 0
                              ? size_t(frame.channel_stride_in_bytes) / sizeof(float)
                              : size_t(frame.no_samples);
    if (frame.channel_stride_in_bytes % int(sizeof(float)) != 0 || stride < size_t(frame.no_samples) ||
        (frame.p_data == nullptr && frame.no_channels > 0 && frame.no_samples > 0))
        return;
    // Many channels of long blocks can outgrow a message: such a frame is not sent at all.
    const uint64_t bytes = audioMessageBytes(frame.no_channels, frame.no_samples);
    if (bytes > SendQueue::kMaxMessageBytes)
        return;
    AudioView view;
    view.sampleRate = frame.sample_rate;
    view.channels = frame.no_channels;
    view.samples = frame.no_samples;
    view.timecode =
        frame.timecode == NDIlib_send_timecode_synthesize ? timecodeNow() : frame.timecode;
    view.timestamp = timecodeNow();
    // The message as the socket takes it straight from the frame: its header, then the samples
    // in one run, or one run a channel when the frame's channels have gaps between them.
    uint8_t header[kHeaderSize + kAudioHeaderSize];
    writeAudioHeader(view, header);
    iovec runs[kDirectRuns + 1];
    size_t runCount = 0;
    runs[runCount++] = {header, sizeof header};
    const size_t runBytes = size_t(frame.no_samples) * sizeof(float);
    bool direct = bytes <= kFlushBytes;
    if (runBytes > 0 && frame.no_channels > 0) {
        if (stride == size_t(frame.no_samples))
            runs[runCount++] = {frame.p_data, runBytes * size_t(frame.no_channels)};
        else if (frame.no_channels <= int(kDirectRuns))
            for (int ch = 0; ch < frame.no_channels; ++ch)
                runs[runCount++] = {frame.p_data + size_t(ch) * stride, runBytes};
        else
            direct = false;
    }
    {
        std::lock_guard<PiMutex> lock(mutex_);
        bool queued = false;
        for (auto& connection : connections_) {
            Connection& c = *connection;
            if (c.closed || !c.hello || !wantsKind(c.bandwidth, false))
                continue;
            SendQueue& queue = *c.queue;
            size_t sent = 0;
            if (direct && queue.idle()) {
                // Nothing waits before it: no copy into the queue unless the socket is full.
                msghdr message {};
                message.msg_iov = runs;
                message.msg_iovlen = runCount;
                const ssize_t n = sendmsg(c.fd, &message, MSG_NOSIGNAL | MSG_DONTWAIT);
                if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
                    c.closed = true;
                    continue;
                }
                if (n == ssize_t(bytes)) {
                    queue.sentDirect(size_t(bytes), SendQueue::Kind::Audio);
                    continue;
                }
                sent = n > 0 ? size_t(n) : 0;
            }
            // A block is a few tens of kilobytes: encoded under the lock, once per receiver.
            size_t slot = 0;
            uint8_t* at = queue.reserve(size_t(bytes), slot, SendQueue::Kind::Audio);
            if (!at)
                continue;  // only when nothing went directly: an idle queue takes any message
            writeAudio(view, frame.p_data, stride, at);
            if (sent > 0) {
                queue.commitSent(slot, sent);
            } else {
                queue.commit(slot);
                flush(c);
            }
            queued = queued || queue.writable();
        }
        if (queued)
            wake();
    }
    if (clockAudio_ && frame.no_samples > 0) {
        std::lock_guard<std::mutex> lock(audioPaceMutex_);
        pace(audioDue_, std::chrono::nanoseconds(int64_t(1e9 * frame.no_samples / frame.sample_rate)));
    }
}

void SenderInstance::sendVideo(const NDIlib_video_frame_v2_t& frame)
{
    VideoView view;
    view.xres = frame.xres;
    view.yres = frame.yres;
    view.fourcc = frame.FourCC;
    view.frameRateN = frame.frame_rate_N;
    view.frameRateD = frame.frame_rate_D;
    view.aspect = frame.picture_aspect_ratio;
    view.formatType = frame.frame_format_type;
    view.lineStride = frame.line_stride_in_bytes > 0
                          ? frame.line_stride_in_bytes
                          : frame.xres * std::max(1, bytesPerPixel(frame.FourCC));
    view.timecode =
        frame.timecode == NDIlib_send_timecode_synthesize ? timecodeNow() : frame.timecode;
    view.timestamp = timecodeNow();
    view.data = frame.p_data;
    // What a receiver would refuse is not sent at all.
    if (!frame.p_data || !isValidVideo(view))
        return;
    const size_t bytes = size_t(videoMessageBytes(view));
    {
        // Places are taken in every queue at once, so the picture keeps its order against the
        // audio around it; each copy is then made unlocked and handed to its socket when done.
        std::lock_guard<std::mutex> video(videoMutex_);
        {
            std::lock_guard<PiMutex> lock(mutex_);
            videoUnderWay_ = true;
            for (auto& connection : connections_) {
                Connection& c = *connection;
                c.picture = nullptr;
                if (!c.closed && c.hello && wantsKind(c.bandwidth, true))
                    c.picture = c.queue->reserve(bytes, c.pictureSlot, SendQueue::Kind::Video);
            }
        }
        // The I/O thread keeps a connection with a reservation, and adds connections only at the
        // end of the list: these are the ones reserved above.
        for (size_t i = 0;; ++i) {
            Connection* c = nullptr;
            {
                std::lock_guard<PiMutex> lock(mutex_);
                if (i >= connections_.size())
                    break;
                c = connections_[i].get();
                if (!c->picture)
                    continue;
            }
            writeVideo(view, c->picture);
            std::lock_guard<PiMutex> lock(mutex_);
            c->queue->commit(c->pictureSlot);
            c->picture = nullptr;
            flush(*c);
            if (c->queue->writable())
                wake();
        }
        std::lock_guard<PiMutex> lock(mutex_);
        videoUnderWay_ = false;
    }
    if (clockVideo_ && frame.frame_rate_N > 0 && frame.frame_rate_D > 0) {
        std::lock_guard<std::mutex> lock(videoPaceMutex_);
        pace(videoDue_, std::chrono::nanoseconds(
                            int64_t(1e9 * double(frame.frame_rate_D) / frame.frame_rate_N)));
    }
}

void SenderInstance::pace(std::chrono::steady_clock::time_point& due,
                          std::chrono::steady_clock::duration period)
{
    // The first frame, or one after a pause of more than a period, goes at once; the rest keep
    // the rate from there.
    const auto now = std::chrono::steady_clock::now();
    if (due.time_since_epoch().count() == 0 || now > due + period)
        due = now;
    else
        due += period;
    std::this_thread::sleep_until(due);
}

void SenderInstance::flush(Connection& c)
{
    // Caller holds mutex_. Writes what the socket takes without waiting, but at most kFlushBytes
    // in one hold of the lock: the I/O thread writes the rest of a large picture piece by piece,
    // and audio sends get the lock in between.
    if (!c.closed && c.queue && !c.queue->writeTo(c.fd, kFlushBytes))
        c.closed = true;
}

void SenderInstance::writeOut(Connection& c)
{
    // I/O thread. The socket copy is made unlocked; the lock guards the bookkeeping alone.
    for (;;) {
        const uint8_t* bytes = nullptr;
        size_t length = 0;
        {
            std::lock_guard<PiMutex> lock(mutex_);
            if (c.closed || !c.queue || !(bytes = c.queue->take(length)))
                return;
        }
        const ssize_t n = ::send(c.fd, bytes, length, MSG_NOSIGNAL | MSG_DONTWAIT);
        const bool failed = n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR;
        std::lock_guard<PiMutex> lock(mutex_);
        c.queue->written(n > 0 ? size_t(n) : 0);
        c.closed = c.closed || failed;
        if (n < ssize_t(length))
            return;  // the socket is full: poll says when it takes more
    }
}

void SenderInstance::readFrom(Connection& c)
{
    // I/O thread, unlocked: the reader is this thread's alone. A receiver sends one hello and
    // nothing else, so reading allocates nothing after the hello; the queue that the hello asks
    // for is mapped here, before the lock is taken, so that no send waits for it.
    uint8_t bytes[256];
    const ssize_t n = recv(c.fd, bytes, sizeof bytes, MSG_DONTWAIT);
    bool failed = n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR);
    bool greeted = false;
    HelloView hello;
    size_t used = 0;
    while (n > 0 && used < size_t(n) && !failed) {
        MessageReader::Status status;
        used += c.reader.consume(bytes + used, size_t(n) - used, status);
        if (status == MessageReader::Status::Malformed) {
            failed = true;
        } else if (status == MessageReader::Status::Ready) {
            Message message = c.reader.take();
            if (c.hello || greeted || message.type != MessageType::Hello ||
                !parseHello(message.payload->data(), message.payload->size(), hello))
                failed = true;
            else
                greeted = true;
        }
    }
    std::unique_ptr<SendQueue> queue;
    if (greeted && !failed) {
        // A receiver that takes no pictures needs room for a few blocks of audio behind the one
        // being written, not for a backlog of pictures.
        queue = std::make_unique<SendQueue>(wantsKind(hello.bandwidth, true)
                                                ? SendQueue::kMaxQueuedBytes
                                                : SendQueue::kMaxQueuedAudioBytes);
        failed = !queue->valid();  // no memory for its queue: the receiver tries again
    }
    if (!failed && !greeted)
        return;
    std::lock_guard<PiMutex> lock(mutex_);
    if (failed) {
        c.closed = true;
        return;
    }
    c.queue = std::move(queue);
    c.bandwidth = hello.bandwidth;
    c.hello = true;
    connected_.notify_all();
}

void SenderInstance::accept()
{
    // I/O thread. A receiver is listed at once; its queue comes with its hello (readFrom).
    for (;;) {
        const int fd = accept4(claim_->listenFd(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0)
            return;
        if (!peerIsSameUser(fd)) {
            close(fd);
            continue;
        }
        // Room for a few blocks of a wide sender, so a short stall of a receiver costs nothing.
        const int sendBuffer = 4 << 20;
        setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &sendBuffer, sizeof sendBuffer);
        auto connection = std::make_unique<Connection>();
        connection->fd = fd;
        std::lock_guard<PiMutex> lock(mutex_);
        connections_.push_back(std::move(connection));
        ++retired_.connections_accepted;
    }
}

void SenderInstance::reap()
{
    // I/O thread. Closed connections leave the list under the lock, but their queues are
    // unmapped and their sockets closed outside it: giving back a full queue's pages takes
    // milliseconds that no send should wait for.
    {
        std::lock_guard<PiMutex> lock(mutex_);
        if (videoUnderWay_)
            return;  // the picture being copied walks the list by position
        for (auto it = connections_.begin(); it != connections_.end();) {
            if ((*it)->closed && !((*it)->queue && (*it)->queue->reserved())) {
                count(**it, retired_);
                dead_.push_back(std::move(*it));
                it = connections_.erase(it);
            } else {
                ++it;
            }
        }
    }
    for (auto& connection : dead_)
        close(connection->fd);
    dead_.clear();
}

void SenderInstance::run()
{
    // Named so that top, perf and gdb tell the runtime's threads from the engine's.
    pthread_setname_np(pthread_self(), "ndi-send");
    std::vector<pollfd> fds;
    while (!stop_.load(std::memory_order_acquire)) {
        if (!claim_) {
            claim_ = registry_->claim(fullName_, groups_);
            if (!claim_) {
                pollfd wake {wakeFd_, POLLIN, 0};
                poll(&wake, 1, kClaimRetryMs);
                uint64_t count;
                [[maybe_unused]] ssize_t n = read(wakeFd_, &count, sizeof count);
                continue;
            }
        }
        fds.clear();
        fds.push_back({wakeFd_, POLLIN, 0});
        fds.push_back({claim_->listenFd(), POLLIN, 0});
        {
            std::lock_guard<PiMutex> lock(mutex_);
            for (auto& c : connections_)
                fds.push_back({c->fd, short(POLLIN | (c->queue && c->queue->writable() ? POLLOUT : 0)), 0});
        }
        // With no receiver there is nothing to write or reap: a connection or the stop (the
        // wake descriptor) is all it waits for, however long.
        const int timeout = fds.size() == 2 ? -1 : kPollMs;
        if (poll(fds.data(), fds.size(), timeout) < 0 && errno != EINTR)
            break;
        if (fds[0].revents & POLLIN) {
            uint64_t count;
            [[maybe_unused]] ssize_t n = read(wakeFd_, &count, sizeof count);
        }
        // Only this thread changes the list, so fds[i + 2] is still connections_[i]; the lock
        // is taken per connection, so a send waits for one flush at most.
        for (size_t i = 2; i < fds.size(); ++i) {
            Connection& c = *connections_[i - 2];
            if (fds[i].revents & (POLLIN | POLLHUP | POLLERR))
                readFrom(c);
            if (fds[i].revents & POLLOUT)
                writeOut(c);
        }
        if (fds[1].revents & POLLIN)
            accept();
        reap();
    }
}

int SenderInstance::connections(uint32_t timeoutMs)
{
    std::unique_lock<PiMutex> lock(mutex_);
    auto count = [this] {
        return int(std::count_if(connections_.begin(), connections_.end(),
                                 [](const auto& c) { return c->hello && !c->closed; }));
    };
    connected_.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] { return count() > 0; });
    return count();
}

void SenderInstance::count(const Connection& c, VLTRN_send_traffic_t& into) const
{
    // Caller holds mutex_, under which the queue counts what it writes.
    using Kind = SendQueue::Kind;
    if (!c.queue)
        return;  // nothing is sent before the hello
    const int64_t audio = int64_t(c.queue->sentBytes(Kind::Audio));
    const int64_t video = int64_t(c.queue->sentBytes(Kind::Video));
    const int64_t metadata = int64_t(c.queue->sentBytes(Kind::Metadata));
    into.audio_bytes += audio;
    into.video_bytes += video;
    into.metadata_bytes += metadata;
    // A receiver's bandwidth is fixed by its hello, before anything is sent to it.
    if (c.bandwidth == NDIlib_recv_bandwidth_audio_only) {
        into.audio_only_audio_bytes += audio;
        into.audio_only_video_bytes += video;
        into.audio_only_metadata_bytes += metadata;
    }
}

VLTRN_send_traffic_t SenderInstance::traffic()
{
    std::lock_guard<PiMutex> lock(mutex_);
    VLTRN_send_traffic_t total = retired_;
    for (const auto& connection : connections_)
        count(*connection, total);
    return total;
}

}  // namespace ndirt
