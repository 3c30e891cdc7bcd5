// Names the calling thread, so that top, perf and gdb show who spends what.
#pragma once

#include <pthread.h>

// Linux keeps 15 characters of a thread's name: the names here fit.
inline void nameThisThread(const char* name)
{
    pthread_setname_np(pthread_self(), name);
}
