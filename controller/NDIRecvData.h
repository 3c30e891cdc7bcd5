// The receiver slot of one source, an element of AudioController::_ndiRecvDataList.
#pragma once

#include "NdiLib.h"

#include <chrono>
#include <cstdint>
#include <string>

struct NDIRecvData {
    NDIRecvData();
    explicit NDIRecvData(const std::string& sourceName);

    NDIlib_recv_instance_t recv = nullptr;
    // Its source name pointer is pointed at `name` just before each receiver is created: the
    // record moves when the list grows.
    NDIlib_recv_create_v3_t recvSettings;
    NDIlib_framesync_instance_t frameSync = nullptr;
    std::string name;
    bool active = true;
    int32_t numChannels = -1;  // -1 no media known, 0 video without audio, n > 0 audio channels

    // Whether a sender channel is routed from the source, and whether a sender carries its
    // video, as the clock thread last saw them under _queueMutex after applying the queue. The
    // receive step, the receive tasks and the video step read these copies instead of the usage
    // counts and video sources, which the GUI thread and discovery change meanwhile.
    bool routedSnapshot = false;
    bool videoSourceSnapshot = false;
    bool needed() const { return routedSnapshot || videoSourceSnapshot; }
    // A receiver was asked for and is being made off the clock thread (clock thread only).
    bool receiverRequested = false;

    // False for a slot given back after its source left and nothing needed it: it carries no
    // name, nothing receives it, and the next new source takes it.
    bool inUse = true;
    // When the source was last seen to leave (clock thread): a slot is given back only after a
    // grace time, so a source that blinks away and back keeps it.
    std::chrono::steady_clock::time_point leftAt {};
};
