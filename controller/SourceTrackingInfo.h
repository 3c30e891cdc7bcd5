// Where a known source's receiver slot is (whether it is present, the slot says).
#pragma once

#include <cstddef>
#include <string>
#include <unordered_map>

struct SourceTrackingInfo {
    size_t index = 0;  // position of the slot in the block engine's records
};

using SourceTracking = std::unordered_map<std::string, SourceTrackingInfo>;
