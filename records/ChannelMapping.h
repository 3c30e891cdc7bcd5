// The routing of one sender channel: which channel of which source feeds it.
#pragma once

#include <cstdint>
#include <string>

struct ChannelMapping {
    int32_t sourceChannel = -1;  // from 0; -1: the sender channel is silent
    std::string sourceName;      // full NDI name; empty when unrouted
};
