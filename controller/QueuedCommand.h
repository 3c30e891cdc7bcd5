// One queued command for the clock thread: a small typed struct per kind, each owning its
// payload and declaring once what it changes; moved, never copied.
#pragma once

#include "NdiLib.h"
#include "controller/RoutingSnapshot.h"
#include "controller/SourceData.h"
#include "records/AudioDelayRing.h"
#include "records/SenderData.h"

#include <cstdint>
#include <memory>
#include <string>
#include <variant>

// What applying a command may change: what the video pass reads (applied only while no pass
// runs), the sources' route counts or the senders' feeds, and what the mapping file holds (the
// autosave writes when it moves), and whether it is part of the routing a stop waits for.
struct CommandEffects {
    bool videoPass = false;
    bool routes = false;
    bool file = false;
    bool routing = false;
};

namespace command {

// A source left the network: discovery's only way to mark it away (it writes no table).
struct SourceRemoved {
    static constexpr CommandEffects kEffects {false, false, false, false};
    std::string source;
};
// A source appeared (or came back): a whole slot with its container, and its index entry, made
// here; discovery's only way to mark it present.
struct SourceAdded {
    static constexpr CommandEffects kEffects {true, true, false, false};
    explicit SourceAdded(std::string name);
    std::string source;
    std::unique_ptr<SourceData> data;
};
struct SenderRemoved {
    static constexpr CommandEffects kEffects {true, true, true, true};
    std::string sender;
};
// A whole sender: its record with routes, video source, buffers and NDI sender.
struct SenderAdded {
    static constexpr CommandEffects kEffects {true, true, true, true};
    explicit SenderAdded(std::string name);
    std::unique_ptr<SenderData> data;
};
// A kept sender of a loaded file with another channel count: a new record that takes over the
// old one's NDI sender, so the sender stays on the network.
struct SenderReshaped {
    static constexpr CommandEffects kEffects {true, true, true, false};
    explicit SenderReshaped(std::string name);
    std::unique_ptr<SenderData> data;
};
struct SourceChannelsChanged {
    static constexpr CommandEffects kEffects {false, false, false, false};
    std::string source;
    int32_t channels = -1;
};
// One sender channel as a whole: its inputs, fader, mute and label, made off the clock thread and
// swapped in (the channel it replaces leaves with the command). No inputs: silent. It changes the
// routes only when its inputs are other sources or channels than before (applying it says so): a
// gain, a polarity, a fader or a mute is resolved into that channel's feed alone.
struct SenderChannelChanged {
    static constexpr CommandEffects kEffects {false, false, true, true};
    std::string sender;
    int32_t senderChannel = 0;
    SenderChannel channel;
    // How long the channel glides from what it played to this (a recall's crossfade), in samples;
    // 0: the mixer's 20 ms.
    int32_t rampSamples = 0;
};
// A source channel's label, already in BlockEngine's labels (the clock thread never reads them):
// the command marks the revision from which the state shows it, and wakes the autosave.
struct SourceLabelChanged {
    static constexpr CommandEffects kEffects {false, false, true, true};
};
// A sender's lock, already in the routing service's locks (the clock thread never reads them):
// the command marks the revision from which the state shows it.
struct SenderLockChanged {
    static constexpr CommandEffects kEffects {false, false, false, true};
};
// What the "Monitor" output plays in place of its mix (Kind::None: its mix again); swapped in.
struct ListenChanged {
    static constexpr CommandEffects kEffects {false, true, false, true};
    RoutingSnapshot::Listen listen;
};
// The sender carries this source's video; an empty source clears it.
struct VideoSourceChanged {
    static constexpr CommandEffects kEffects {true, false, true, true};
    std::string sender;
    std::string source;
};
// The last command of a sender set (the start-up senders, load 0, or a loaded file's).
struct SendersInitialized {
    static constexpr CommandEffects kEffects {false, false, true, true};
    uint64_t load = 0;
};
// Hand-over from the housekeeping thread: a receiver and synchroniser made for a source, owned
// until applied.
struct ReceiverCreated {
    static constexpr CommandEffects kEffects {false, false, false, false};
    std::string source;
    NDIlib_recv_instance_t recv = nullptr;
    NDIlib_framesync_instance_t frameSync = nullptr;
    int32_t bandwidth = 0;
};
// A sender's delay: a new audio ring built off the clock thread (after applying, the ring it
// replaced), or none when only the value changed (it is in the record already) and the ring
// follows.
struct DelayChanged {
    static constexpr CommandEffects kEffects {false, false, true, false};
    std::string sender;
    std::unique_ptr<AudioDelayRing> ring;
};

}  // namespace command

struct QueuedCommand {
    using Payload = std::variant<command::SourceRemoved, command::SourceAdded, command::SenderRemoved,
                                 command::SenderAdded, command::SenderReshaped, command::SourceChannelsChanged,
                                 command::SenderChannelChanged, command::SourceLabelChanged,
                                 command::SenderLockChanged, command::ListenChanged, command::VideoSourceChanged,
                                 command::SendersInitialized, command::ReceiverCreated, command::DelayChanged>;

    template <class Command, class = std::enable_if_t<!std::is_same_v<std::decay_t<Command>, QueuedCommand>>>
    QueuedCommand(Command&& command) : what(std::forward<Command>(command))
    {
    }
    QueuedCommand(QueuedCommand&&) = default;
    QueuedCommand& operator=(QueuedCommand&&) = default;
    QueuedCommand(const QueuedCommand&) = delete;
    QueuedCommand& operator=(const QueuedCommand&) = delete;

    template <class Command>
    Command* as()
    {
        return std::get_if<Command>(&what);
    }
    template <class Command>
    const Command* as() const
    {
        return std::get_if<Command>(&what);
    }
    CommandEffects effects() const
    {
        return std::visit([](const auto& command) { return std::decay_t<decltype(command)>::kEffects; }, what);
    }
    // The sender data a SenderAdded or SenderReshaped carries, else null.
    SenderData* senderData() const;

    Payload what;
    // Its place in the order of every command queued (from 1), set when it is queued: once the
    // engine has applied it, the routing state's revision is at least this.
    uint64_t ticket = 0;
};
