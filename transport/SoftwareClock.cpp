// The clock when no output device opens: the software block clock, nothing played locally.
#include "transport/SoftwareClock.h"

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
