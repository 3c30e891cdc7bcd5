// The one thread that reads every connected receiver of the process.
#include "runtime/ReceiveLoop.h"

#include <pthread.h>

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace ndirt {

std::shared_ptr<ReceiveLoop> ReceiveLoop::shared()
{
    static std::mutex mutex;
    static std::weak_ptr<ReceiveLoop> current;
    std::lock_guard<std::mutex> lock(mutex);
    std::shared_ptr<ReceiveLoop> loop = current.lock();
    if (!loop) {
        loop = std::shared_ptr<ReceiveLoop>(new ReceiveLoop());
        current = loop;
    }
    return loop;
}

ReceiveLoop::ReceiveLoop()
{
    epollFd_ = epoll_create1(EPOLL_CLOEXEC);
    wakeFd_ = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (epollFd_ >= 0 && wakeFd_ >= 0) {
        epoll_event event {};
        event.events = EPOLLIN;
        event.data.ptr = nullptr;  // the wake-up
        epoll_ctl(epollFd_, EPOLL_CTL_ADD, wakeFd_, &event);
    }
    thread_ = std::thread(&ReceiveLoop::run, this);
}

ReceiveLoop::~ReceiveLoop()
{
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stop_ = true;
    }
    const uint64_t one = 1;
    [[maybe_unused]] ssize_t n = write(wakeFd_, &one, sizeof one);
    thread_.join();
    if (epollFd_ >= 0)
        close(epollFd_);
    if (wakeFd_ >= 0)
        close(wakeFd_);
}

bool ReceiveLoop::add(int fd, Connection* connection)
{
    std::lock_guard<std::mutex> lock(mutex_);
    if (epollFd_ < 0)
        return false;
    epoll_event event {};
    event.events = EPOLLIN | EPOLLRDHUP;
    event.data.ptr = connection;
    if (epoll_ctl(epollFd_, EPOLL_CTL_ADD, fd, &event) != 0)
        return false;
    live_.push_back({connection, fd});
    return true;
}

void ReceiveLoop::remove(int fd, Connection* connection)
{
    // Under the lock that every call to a connection holds: once here, none is under way, and
    // the events already fetched for this one find it gone from live_.
    std::lock_guard<std::mutex> lock(mutex_);
    const auto it = std::find_if(live_.begin(), live_.end(),
                                 [&](const Watch& w) { return w.connection == connection && w.fd == fd; });
    if (it == live_.end())
        return;  // ended already
    live_.erase(it);
    epoll_ctl(epollFd_, EPOLL_CTL_DEL, fd, nullptr);
}

void ReceiveLoop::run()
{
    // Named so that top, perf and gdb tell the runtime's threads from the engine's.
    pthread_setname_np(pthread_self(), "ndi-receive");
    epoll_event events[64];
    for (;;) {
        const int n = epoll_wait(epollFd_, events, 64, -1);
        if (n < 0 && errno != EINTR)
            return;
        std::lock_guard<std::mutex> lock(mutex_);
        if (stop_)
            return;
        for (int i = 0; i < n; ++i) {
            Connection* connection = static_cast<Connection*>(events[i].data.ptr);
            if (!connection) {
                uint64_t count;
                [[maybe_unused]] ssize_t r = read(wakeFd_, &count, sizeof count);
                continue;
            }
            const auto it = std::find_if(live_.begin(), live_.end(),
                                         [&](const Watch& w) { return w.connection == connection; });
            if (it == live_.end() || connection->readable())
                continue;
            // The receiver's own thread closes the socket once told; until then it stays open,
            // so the number cannot be reused under the watch.
            epoll_ctl(epollFd_, EPOLL_CTL_DEL, it->fd, nullptr);
            live_.erase(it);
            connection->ended();
        }
    }
}

}  // namespace ndirt
