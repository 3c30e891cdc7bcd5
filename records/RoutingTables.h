// The tables of the routing model kept by name: the senders' records and the sources' labels (the
// sources themselves: SourceTable).
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

struct NDISenderData;

// Sender records are held by pointer: a delay task and the video pass work on a record from other
// threads, so it must not move when the map grows.
using SenderRecords = std::unordered_map<std::string, std::unique_ptr<NDISenderData>>;
// Each source's channel labels by source name ("" where none, no trailing ""), kept while the
// source is away.
using SourceChannelLabels = std::map<std::string, std::vector<std::string>>;
