// Readings the benchmarks share: a clock's time in nanoseconds and the machine's load average.
#pragma once

#include <time.h>

#include <cstdint>
#include <fstream>
#include <string>

// CLOCK_MONOTONIC for wall time, CLOCK_PROCESS_CPUTIME_ID or CLOCK_THREAD_CPUTIME_ID for CPU.
inline int64_t clockNs(clockid_t clock)
{
    timespec t {};
    clock_gettime(clock, &t);
    return int64_t(t.tv_sec) * 1000000000 + t.tv_nsec;
}

// The 1, 5 and 15 minute load averages, as the kernel prints them.
inline std::string loadAverage()
{
    std::ifstream file("/proc/loadavg");
    std::string one, five, fifteen;
    file >> one >> five >> fifteen;
    return one + " " + five + " " + fifteen;
}
