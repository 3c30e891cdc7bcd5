// The slot of one source: its receiver, its frames container and its presence, one element of the
// engine's SourceTable.
#pragma once

#include "NdiLib.h"

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

class FramesContainer;

// Threads: see THREADS.md (records); the notes below say which thread writes each field.
struct SourceSlot {
    SourceSlot();
    explicit SourceSlot(const std::string& sourceName);
    ~SourceSlot();
    SourceSlot(SourceSlot&&) noexcept;
    SourceSlot& operator=(SourceSlot&&) noexcept;

    NDIlib_recv_instance_t recv = nullptr;
    // Its source name pointer is pointed at `name` just before each receiver is created: the
    // record moves when the list grows.
    NDIlib_recv_create_v3_t recvSettings;
    NDIlib_framesync_instance_t frameSync = nullptr;
    std::string name;
    // Whether the source is present, as discovery's last applied SourceAdded or SourceRemoved
    // left it (queue step).
    bool active = true;
    int32_t numChannels = -1;  // -1 no media known, 0 video without audio, n > 0 audio channels

    // Whether a sender channel is routed from the source, and whether a sender carries its
    // video, as the clock thread last saw them after applying the queue: the receive step, the
    // receive tasks and the video step read these copies.
    bool routedSnapshot = false;
    bool videoSourceSnapshot = false;
    bool needed() const { return routedSnapshot || videoSourceSnapshot; }
    // A receiver was asked for and is being made off the clock thread (clock thread only).
    bool receiverRequested = false;
    // What the receiver in use asks of the network: audio only unless a sender passes the
    // source's pictures through.
    int32_t bandwidth = NDIlib_recv_bandwidth_audio_only;

    // When the bandwidth needed changes, a receiver of the new bandwidth is made off the clock
    // thread and warms up beside the one in use; the receive task then crossfades from the old
    // one's audio to the new one's, and the clock thread swaps the handles (set by the clock
    // thread while no task runs; nextBlocks, nextWarmBlocks and swapReady are the receive
    // task's, read by the clock thread once the tasks are done).
    NDIlib_recv_instance_t nextRecv = nullptr;
    NDIlib_framesync_instance_t nextFrameSync = nullptr;
    int32_t nextBandwidth = NDIlib_recv_bandwidth_audio_only;
    uint32_t nextBlocks = 0;
    uint32_t nextWarmBlocks = 0;
    bool swapReady = false;

    // The channel count of the last block captured with audio (receive task), and the last one
    // the clock thread passed on to be applied (clock thread): a received source's count comes
    // from its own frames, not from probes.
    int32_t seenChannels = -1;
    int32_t reportedChannels = -1;

    // The receive task set the source's frame-ready flag, and its container holds a block this
    // record's task must free: the launch step starts no task for a group with neither and
    // nothing to capture, so sources that nothing routes cost the clock no thread's wake-up.
    bool readyMarked = false;
    bool holdsFrame = false;

    // How many sender channels the routing takes from the source: counted from the channel
    // mappings by the clock thread whenever they change, never kept beside them.
    int32_t routes = 0;
    // The source's frame container (with its frame-ready flag), made with the command that
    // brought the source, owned here while the slot carries it and handed over to be destroyed
    // when the slot is given back (clock thread): it stays put while the slot moves, so the
    // senders' feeds and the video pass hold it by pointer, and the steps and the receive tasks
    // reach it every block without hashing the name.
    std::unique_ptr<FramesContainer> container;

    // False for a slot given back after its source left and nothing needed it: it carries no
    // name, nothing receives it, and the next new source takes it.
    bool inUse = true;
    // When the source was last seen to leave (clock thread): a slot is given back only after a
    // grace time, so a source that blinks away and back keeps it.
    std::chrono::steady_clock::time_point leftAt {};
};
