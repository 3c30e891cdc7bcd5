// The one way into the routing: every front end (the window's page, a browser's page, the JSON
// API, the event stream, the protocols) asks here, and each request gets its result.
#pragma once

#include "controller/Caller.h"
#include "controller/RoutingResult.h"
#include "controller/RoutingState.h"
#include "controller/SenderLocks.h"

#include <chrono>
#include <functional>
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

    // The sender channel takes this source channel alone, at unity gain and normal polarity:
    // every input that fed it before is replaced. Its fader, mute and label stay.
    RoutingResult connect(const std::string& sourceName, int sourceChannel, const std::string& senderName,
                          int senderChannel);
    // The source channel is summed onto what feeds the sender channel, through its own gain and
    // polarity. Refused as a conflict when that input is there already or the channel sums
    // RoutingRules::kMaxInputsPerChannel; invalid for a gain out of range.
    RoutingResult addInput(const std::string& sourceName, int sourceChannel, const std::string& senderName,
                           int senderChannel, double gainDb = 0.0, bool inverted = false);
    // Without `fromSource`, every input of the sender channel goes (it is silent). With it, only
    // that input (every input from that source when `fromChannel` < 0), refused unless it is one:
    // a client out of step would otherwise silence what another source feeds.
    RoutingResult disconnect(const std::string& senderName, int senderChannel, const std::string& fromSource = {},
                             int fromChannel = -1);
    // Several at once, all or nothing, each checked on the routing the ones before it leave: the
    // removals as disconnect (an empty source name: every input), then the additions as connect
    // (`add` false) or addInput (`add` true), with their gain and polarity.
    struct Crosspoint {
        std::string sourceName;
        int sourceChannel = 0;
        std::string senderName;
        int senderChannel = 0;
        double gainDb = 0.0;
        bool inverted = false;
        bool add = false;
    };
    RoutingResult change(const std::vector<Crosspoint>& removes, const std::vector<Crosspoint>& adds);
    // One input's gain and/or polarity; refused not found unless that input feeds that channel.
    RoutingResult setCrosspoint(const std::string& senderName, int senderChannel, const std::string& sourceName,
                                int sourceChannel, std::optional<double> gainDb, std::optional<bool> inverted);
    // The sender channel's fader and/or mute, after the sum.
    RoutingResult setChannelLevel(const std::string& senderName, int senderChannel, std::optional<double> faderDb,
                                  std::optional<bool> muted);
    // Labels: "" clears; the text rules of RoutingRules::labelProblem. A source's labels are kept
    // by its name, also while it is away (or before it is first seen).
    RoutingResult setSenderChannelLabel(const std::string& senderName, int senderChannel, const std::string& label);
    RoutingResult setSourceChannelLabel(const std::string& sourceName, int sourceChannel, const std::string& label);
    // The "Monitor" output plays this source channel or sender channel in place of its mix,
    // without changing any route; Kind::None (or clearListen) gives it its mix back. Refused
    // (failed, "no sound card") while the engine plays none; clearing a listen still in force
    // is never refused.
    RoutingResult setListen(const RoutingSnapshot::Listen& listen);
    RoutingResult clearListen();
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

    // A lock on the sender, set by the caller: Locked, no change from anyone (the caller too)
    // until it is taken off; Protected, only the caller may change it. None takes it off. Only its
    // holder or an administrator may change or take off a lock; a change a lock refuses is
    // refused as Locked, with who holds it. Locks are kept in the data folder over a restart.
    RoutingResult setSenderLock(const std::string& senderName, std::optional<SenderLock::Kind> kind);
    // A recall: these senders' channels (each whole: inputs, fader, mute, label) and videos put
    // in force in one batch, only where they differ from what will stand, so that every other
    // channel and sender stays as it is. A sender that is not there, or channels past its count,
    // are left out and said in `notes`; every source is checked as a route's. Refused whole
    // (nothing queued) when a lock keeps one it would change from the caller, or a source is
    // refused. `dryRun`: only said, not queued. `before` holds what the changed channels held, so
    // that putting it in force undoes this. `crossfadeMs` (0 to RoutingRules::kMaxCrossfadeMs):
    // each changed channel glides from what fed it to what feeds it over that time instead of the
    // usual 20 ms; 0 is the usual.
    struct SenderSetting {
        std::string name;
        std::vector<SenderChannel> channels;
        std::string videoSource;
    };
    struct Change {
        std::string sender;
        int channel = -1;  // -1: its video
    };
    struct Recall {
        RoutingResult result;
        std::vector<std::string> notes;
        std::vector<Change> changes;
        std::vector<SenderSetting> before;
    };
    Recall putInForce(const std::vector<SenderSetting>& wanted, bool dryRun, int crossfadeMs = 0);

    // Under the model lock (the snapshot): the locks held.
    const SenderLocks::Held& locksLocked() const { return _locks.heldLocked(); }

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
    // One sender channel changed by `edit` (which may refuse) on the routing as it will stand,
    // queued whole.
    RoutingResult changeChannel(const char* what, const std::string& senderName, int senderChannel,
                                const std::function<RoutingResult(SenderChannel&)>& edit);

    CommandQueue& _queue;
    BlockEngine& _blocks;
    EngineCommands& _commands;
    MappingSession& _session;
    RoutingState& _state;
    SenderLocks _locks;
};
