// The software block clock as the clock: nothing is played locally.
#include "transport/SoftwareClock.h"

#include <algorithm>

SoftwareClock::SoftwareClock(int sampleRate, int blockSize) : device_(uint32_t(std::max(sampleRate, 0)), blockSize) {}

SoftwareClock::~SoftwareClock()
{
    stop();
}

void SoftwareClock::startDevice()
{
    device_.start(&deviceCallback());
}

void SoftwareClock::stop()
{
    device_.stop();
}
