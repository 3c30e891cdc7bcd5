// The senders' table of the routing model, keyed by sender name (the sources': SourceTable).
#pragma once

#include "records/ChannelMapping.h"

#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

struct NDISenderData;

// Sender records are held by pointer: a delay task and the video pass work on a record from other
// threads, so it must not move when the map grows.
using SenderRecords = std::unordered_map<std::string, std::unique_ptr<NDISenderData>>;
