// Where a known source's receiver slot is, and whether the source is present.
#pragma once

#include <cstddef>

struct SourceTrackingInfo {
    bool active = true;
    size_t index = 0;  // position of the slot in AudioController::_ndiRecvDataList
};
