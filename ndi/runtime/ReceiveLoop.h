// The one thread that reads every connected receiver of the process.
#pragma once

#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace ndirt {

// A thread a receiver would sleep in its socket and be woken for every block of every source;
// one thread woken for whatever has come on any of them costs a fraction of those wake-ups when
// many sources send at once. Receivers keep their own thread for finding and connecting to their
// source, and hand the connected socket over here.
//
// Threads: the loop's own thread calls readable() and ended(), one call at a time; add() and
// remove() from any other thread.
class ReceiveLoop {
public:
    class Connection {
    public:
        virtual ~Connection() = default;
        // Loop thread: the socket has bytes, or has ended. Reads what it can without waiting.
        // false: the connection is over; the loop forgets it, then calls ended().
        virtual bool readable() = 0;
        virtual void ended() = 0;
    };

    // The process's loop, made with the first receiver that connects and ended with the last.
    static std::shared_ptr<ReceiveLoop> shared();
    ~ReceiveLoop();
    ReceiveLoop(const ReceiveLoop&) = delete;
    ReceiveLoop& operator=(const ReceiveLoop&) = delete;

    // fd non-blocking. false: the loop cannot watch it.
    bool add(int fd, Connection* connection);
    // Returns once no call to the connection is under way, and none will come.
    void remove(int fd, Connection* connection);

private:
    ReceiveLoop();
    void run();

    int epollFd_ = -1;
    int wakeFd_ = -1;
    bool stop_ = false;            // under mutex_
    struct Watch {
        Connection* connection;
        int fd;
    };
    std::mutex mutex_;  // held while a connection is called, and over live_
    std::vector<Watch> live_;
    std::thread thread_;
};

}  // namespace ndirt
