// The one way into the routing: every front end (the window's page, a browser's page, the JSON
// API, the event stream, the protocols) asks here, and each request gets its result.
#pragma once

#include "controller/Caller.h"
#include "controller/RoutingResult.h"
#include "controller/RoutingState.h"

#include <chrono>
#include <optional>
#include <string>
#include <vector>

class BlockEngine;
class CommandQueue;
class EngineCommands;
class MappingSession;

// Threads: any thread but the clock thread. Each request is checked against the rules
// (RoutingRules) and against the routing as it will stand once what is already queued is
// applied (the engine's tables and the command queue, under the model lock), and queued in the
// same hold of the lock, so that two clients can never both be told yes to requests that cannot
// both hold. An applied result names the revision of the state at which it is in force; nothing
// else is to be inferred. Channels count from 0.
class RoutingService {
public:
    RoutingService(CommandQueue& queue, BlockEngine& blocks, EngineCommands& commands, MappingSession& session,
                   RoutingState& state);

    // The sender channel takes this source channel; what fed it before is replaced.
    RoutingResult connect(const std::string& sourceName, int sourceChannel, const std::string& senderName,
                          int senderChannel);
    // The sender channel is silent. With `fromSource` not empty, refused unless that source
    // (and `fromChannel`, when >= 0) is what feeds it now.
    RoutingResult disconnect(const std::string& senderName, int senderChannel, const std::string& fromSource = {},
                             int fromChannel = -1);
    // Several at once, all or nothing: the removals are checked as above, the additions as
    // connect, and the whole goes in one batch.
    struct Crosspoint {
        std::string sourceName;
        int sourceChannel = 0;
        std::string senderName;
        int senderChannel = 0;
    };
    RoutingResult change(const std::vector<Crosspoint>& removes, const std::vector<Crosspoint>& adds);
    // Every audio route and video source of every sender, in one batch.
    RoutingResult disconnectAll();

    // The sender carries the source's video (not "Monitor"); clearVideo with `fromSource` not
    // empty is refused unless that is what it carries.
    RoutingResult setVideo(const std::string& senderName, const std::string& sourceName);
    RoutingResult clearVideo(const std::string& senderName, const std::string& fromSource = {});

    RoutingResult addSender(const std::string& name, int channels);
    RoutingResult removeSender(const std::string& name);
    RoutingResult setDelay(const std::string& senderName, int delayMs);

    // A mapping file put in force in place. Its senders are made on the housekeeping thread:
    // applied with revision 0 means accepted, its routing follows in the state.
    RoutingResult loadFile(const std::string& path);

    // For callers that answer once it holds (the JSON API): waits until the result's revision
    // is in force, then tells whether the engine refused it meanwhile. A result that was refused
    // to begin with is returned as it is. Not on the thread that delivers the reports.
    RoutingResult awaitInForce(const RoutingResult& result, std::chrono::milliseconds limit) const;

    RoutingState& state() { return _state; }

    // Who asks. A door that serves someone other than the local administrator (the JSON API, the
    // event stream, a browser's page, the protocols) opens one of these on its own thread around
    // the requests it makes; a request made outside any is the local administrator's. A view
    // caller's changes are refused (Forbidden); adding or removing senders and loading files
    // need an administrator.
    class ActingAs {
    public:
        explicit ActingAs(const Caller& caller);
        ~ActingAs();
        ActingAs(const ActingAs&) = delete;
        ActingAs& operator=(const ActingAs&) = delete;

    private:
        const Caller* _previous;
    };
    // The calling thread's caller.
    static const Caller& caller();
    // Refused (Forbidden) unless the calling thread's caller has at least `needed`.
    static std::optional<RoutingResult> refusalFor(Caller::Role needed);

private:
    CommandQueue& _queue;
    BlockEngine& _blocks;
    EngineCommands& _commands;
    MappingSession& _session;
    RoutingState& _state;
};
