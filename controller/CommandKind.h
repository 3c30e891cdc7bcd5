// The kinds of command through which other threads ask the clock thread to change the routing.
#pragma once

#include <cstdint>

enum CommandKind : int32_t {
    SOURCE_REMOVED = 0,
    SOURCE_ADDED = 1,
    SENDER_REMOVED = 2,
    SENDER_ADDED = 3,
    SOURCE_CHANNELS_CHANGED = 4,
    CHANNEL_MAPPING_CHANGED = 5,
    VIDEO_SOURCE_CHANGED = 6,
    SENDERS_INITIALIZED = 8,
    // Hand-overs from the housekeeping thread: a receiver and synchroniser made for a source,
    // and a sender's rebuilt audio delay ring.
    RECEIVER_CREATED = 9,
    DELAY_CHANGED = 10,
    // A kept sender of a loaded file with another channel count: a new record that takes over
    // the old one's NDI sender, so the sender stays on the network.
    SENDER_RESHAPED = 11,
};
