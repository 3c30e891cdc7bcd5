// A mutex whose holder, while a thread of higher priority waits for it, runs at that priority.
#include "runtime/PiMutex.h"

#include <system_error>

namespace ndirt {

PiMutex::PiMutex()
{
    pthread_mutexattr_t attributes;
    pthread_mutexattr_init(&attributes);
    // Where the protocol is not offered, a plain mutex still does the job, without the boost.
    pthread_mutexattr_setprotocol(&attributes, PTHREAD_PRIO_INHERIT);
    if (pthread_mutex_init(&mutex_, &attributes) != 0)
        pthread_mutex_init(&mutex_, nullptr);
    pthread_mutexattr_destroy(&attributes);
}

PiMutex::~PiMutex()
{
    pthread_mutex_destroy(&mutex_);
}

void PiMutex::lock()
{
    if (const int error = pthread_mutex_lock(&mutex_))
        throw std::system_error(error, std::system_category(), "PiMutex::lock");
}

bool PiMutex::try_lock()
{
    return pthread_mutex_trylock(&mutex_) == 0;
}

void PiMutex::unlock()
{
    pthread_mutex_unlock(&mutex_);
}

}  // namespace ndirt
