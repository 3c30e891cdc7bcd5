// The OSC address space, carried out through the routing service.
#include "OscDispatcher.h"

#include "controller/RoutingRules.h"
#include "controller/RoutingService.h"
#include "controller/SceneBook.h"

#include <cmath>
#include <functional>
#include <limits>
#include <map>

namespace {

using Refusal = RoutingResult::Refusal;
using Type = OscArgument::Type;

// The arguments of one message, read by position; the first that does not fit says why.
class Arguments {
public:
    // Keeps a reference, so the message must outlive this object.
    explicit Arguments(const std::vector<OscArgument>& a) : a_(a) {}

    // Must come before the readers below, which index without a check. dispatch() chains them with
    // ||, so a wrong count stops the chain before anything is read.
    bool count(size_t least, size_t most)
    {
        if (a_.size() >= least && a_.size() <= most)
            return true;
        return fail(least == most ? "takes " + std::to_string(least) + " arguments"
                                  : "takes " + std::to_string(least) + " to " + std::to_string(most) + " arguments");
    }
    bool text(size_t i, std::string& out)
    {
        if (a_[i].type != Type::String)
            return fail(ordinal(i) + " must be a string");
        out = a_[i].text;
        return true;
    }
    // A channel from 1, given as an integer or a whole float (controllers that send only
    // floats); out counts from 0.
    bool channel(size_t i, int& out)
    {
        // A double holds each 32-bit integer exactly, so both types share one range check. It
        // comes before the conversion to int, which is undefined for a value that does not fit. 3
        // and 3.0 give 2; 0 and 2.5 are refused.
        double value = 0;
        if (a_[i].type == Type::Int)
            value = double(a_[i].integer);
        else if (a_[i].type == Type::Float && std::isfinite(a_[i].number) && std::floor(a_[i].number) == a_[i].number)
            value = a_[i].number;
        else
            return fail(ordinal(i) + " must be a channel number from 1");
        if (value < 1 || value > double(std::numeric_limits<int32_t>::max()))
            return fail(ordinal(i) + " must be a channel number from 1");
        out = int(value) - 1;
        return true;
    }
    // True or false: T/F, or 0/1 as an integer or float.
    bool flag(size_t i, bool& out)
    {
        const OscArgument& a = a_[i];
        if (a.type == Type::True || a.type == Type::False) {
            out = a.type == Type::True;
            return true;
        }
        if ((a.type == Type::Int && (a.integer == 0 || a.integer == 1)) ||
            (a.type == Type::Float && (a.number == 0.0 || a.number == 1.0))) {
            out = a.type == Type::Int ? a.integer == 1 : a.number == 1.0;
            return true;
        }
        return fail(ordinal(i) + " must be true or false (T, F, 0 or 1)");
    }
    // A level in dB: a number, or "off" (or minus infinity) for off.
    bool level(size_t i, double& out)
    {
        const OscArgument& a = a_[i];
        if (a.type == Type::String && a.text == "off") {
            out = -std::numeric_limits<double>::infinity();
            return true;
        }
        // Minus infinity passes through the second test, while plus infinity and NaN fail both. No
        // range is checked here: a finite level goes on as it came.
        if (a.type == Type::Float && (std::isfinite(a.number) || a.number < 0)) {
            out = a.number;
            return true;
        }
        if (a.type == Type::Int) {
            out = double(a.integer);
            return true;
        }
        return fail(ordinal(i) + " must be a level in dB or \"off\"");
    }
    size_t size() const { return a_.size(); }
    const std::string& why() const { return why_; }

private:
    static std::string ordinal(size_t i)
    {
        static const char* const names[] = {"the first argument", "the second argument", "the third argument",
                                            "the fourth argument", "the fifth argument", "the sixth argument"};
        return i < 6 ? names[i] : "argument " + std::to_string(i + 1);
    }
    // Returns false so that a reader can report and give up in one statement. The first reason is
    // kept.
    bool fail(std::string why)
    {
        if (why_.empty())
            why_ = std::move(why);
        return false;
    }
    const std::vector<OscArgument>& a_;
    std::string why_;
};

}  // namespace

// `scenes` may be null: the scene addresses are then answered as not found.
OscDispatcher::OscDispatcher(RoutingService& routing, SceneBook* scenes) : routing_(routing), scenes_(scenes) {}

OscMessage OscDispatcher::ok(const std::string& address, uint64_t revision)
{
    return {std::string(kPrefix) + "/ok", {OscArgument::ofString(address), OscArgument::ofInt(int64_t(revision))}};
}

OscMessage OscDispatcher::error(const std::string& address, Refusal refusal, const std::string& reason)
{
    // The initial value also covers a refusal outside the cases listed.
    const char* kind = "invalid";
    switch (refusal) {
    case Refusal::None:
    case Refusal::Invalid: kind = "invalid"; break;
    case Refusal::NotFound: kind = "not found"; break;
    case Refusal::Conflict: kind = "conflict"; break;
    case Refusal::Failed: kind = "failed"; break;
    case Refusal::Forbidden: kind = "forbidden"; break;
    case Refusal::Locked: kind = "locked"; break;
    }
    return {std::string(kPrefix) + "/error",
            {OscArgument::ofString(address), OscArgument::ofString(kind), OscArgument::ofString(reason)}};
}

// Turns a routing result into what the sender is told. A refusal gives an error reply and leaves
// the outcome's kind at its default; an applied change is marked Pending, with its revision both
// in the reply and beside it for the caller.
OscDispatcher::Outcome OscDispatcher::answer(const std::string& address, const RoutingResult& result) const
{
    Outcome outcome;
    if (!result.applied()) {
        outcome.reply = error(address, result.refusal, result.reason);
        return outcome;
    }
    outcome.kind = Outcome::Kind::Pending;
    outcome.revision = result.revision;
    outcome.reply = ok(address, result.revision);
    return outcome;
}

// Finds the address by its text after the prefix, reads the arguments into locals, and only when
// all of them fit calls the routing service or the scene book. A malformed message therefore
// changes nothing and is answered with the first thing wrong in it.
OscDispatcher::Outcome OscDispatcher::dispatch(const OscMessage& message)
{
    const std::string& address = message.address;
    Arguments args(message.arguments);
    const auto refuse = [&](const std::string& why) {
        Outcome outcome;
        outcome.reply = error(address, Refusal::Invalid, address + ": " + why);
        return outcome;
    };
    // The slash belongs to the prefix, so an address that merely begins with the same letters does
    // not pass. An address shorter than the prefix compares unequal too.
    const std::string prefix = std::string(kPrefix) + "/";
    if (address.compare(0, prefix.size(), prefix) != 0)
        return refuse("not an address of this server (they start with " + prefix + ")");
    const std::string name = address.substr(prefix.size());

    // Shared by the branches below. The channels count from 0 once Arguments::channel() has filled
    // them.
    std::string sender;
    std::string source;
    int senderChannel = 0;
    int sourceChannel = 0;

    // The source comes first here and in "add", but the sender comes first in "gain", "polarity"
    // and "disconnect".
    if (name == "connect") {
        // ,sisi source channel sender channel
        if (!args.count(4, 4) || !args.text(0, source) || !args.channel(1, sourceChannel) || !args.text(2, sender) ||
            !args.channel(3, senderChannel))
            return refuse(args.why());
        return answer(address, routing_.connect(source, sourceChannel, sender, senderChannel));
    }
    if (name == "add") {
        // ,sisi[f[T]] source channel sender channel [gain [inverted]]: summed onto what feeds it
        double gainDb = 0.0;
        bool inverted = false;
        // The size tests guard the optional arguments, which are read only when present. Without
        // them the input is added at 0 dB, which is unity gain, and not inverted. Five arguments
        // set the gain alone; the polarity can only follow a gain.
        if (!args.count(4, 6) || !args.text(0, source) || !args.channel(1, sourceChannel) || !args.text(2, sender) ||
            !args.channel(3, senderChannel) || (args.size() >= 5 && !args.level(4, gainDb)) ||
            (args.size() == 6 && !args.flag(5, inverted)))
            return refuse(args.why());
        return answer(address, routing_.addInput(source, sourceChannel, sender, senderChannel, gainDb, inverted));
    }
    if (name == "gain" || name == "polarity") {
        // ,sisi sender channel source channel, then the gain (f or "off") or the polarity (T/F)
        double gainDb = 0.0;
        bool inverted = false;
        // Both addresses take the same first four arguments; the name picks the reader of the
        // fifth, so a level sent to "polarity" is refused unless it reads as a flag.
        if (!args.count(5, 5) || !args.text(0, sender) || !args.channel(1, senderChannel) || !args.text(2, source) ||
            !args.channel(3, sourceChannel) || (name == "gain" ? !args.level(4, gainDb) : !args.flag(4, inverted)))
            return refuse(args.why());
        // The value that the address does not carry goes as nullopt rather than as the local's
        // default, so setting a gain does not also send a polarity of false.
        return answer(address, name == "gain" ? routing_.setCrosspoint(sender, senderChannel, source, sourceChannel,
                                                                      gainDb, std::nullopt)
                                              : routing_.setCrosspoint(sender, senderChannel, source, sourceChannel,
                                                                       std::nullopt, inverted));
    }
    if (name == "fader" || name == "mute") {
        // ,si sender channel, then the fader (f or "off") or the mute (T/F)
        double faderDb = 0.0;
        bool muted = false;
        if (!args.count(3, 3) || !args.text(0, sender) || !args.channel(1, senderChannel) ||
            (name == "fader" ? !args.level(2, faderDb) : !args.flag(2, muted)))
            return refuse(args.why());
        // As for a crosspoint, only the value that was sent is passed; the other is nullopt.
        return answer(address, name == "fader" ? routing_.setChannelLevel(sender, senderChannel, faderDb, std::nullopt)
                                               : routing_.setChannelLevel(sender, senderChannel, std::nullopt, muted));
    }
    if (name == "label/sender" || name == "label/source") {
        // ,sis name channel label ("" clears)
        std::string label;
        // For "label/source", `sender` and `senderChannel` hold the source's name and channel.
        if (!args.count(3, 3) || !args.text(0, sender) || !args.channel(1, senderChannel) || !args.text(2, label))
            return refuse(args.why());
        return answer(address, name == "label/sender" ? routing_.setSenderChannelLabel(sender, senderChannel, label)
                                                      : routing_.setSourceChannelLabel(sender, senderChannel, label));
    }
    if (name == "listen") {
        // ,ssi kind ("source" or "sender") name channel
        std::string kind;
        RoutingSnapshot::Listen listen;
        if (!args.count(3, 3) || !args.text(0, kind) || !args.text(1, listen.name) || !args.channel(2, listen.channel))
            return refuse(args.why());
        // Checked before the choice below, which would take any word other than "source" for a
        // sender.
        if (kind != "source" && kind != "sender")
            return refuse("the first argument must be \"source\" or \"sender\"");
        listen.kind = kind == "source" ? RoutingSnapshot::Listen::Kind::SourceChannel
                                       : RoutingSnapshot::Listen::Kind::SenderChannel;
        return answer(address, routing_.setListen(listen));
    }
    if (name == "listen/clear") {
        if (!args.count(0, 0))
            return refuse(args.why());
        return answer(address, routing_.clearListen());
    }
    if (name == "lock" || name == "unlock") {
        // ,s sender [,s "locked" | "protected"] / ,s sender
        std::string kind = "locked";
        // "unlock" takes the sender alone, so a kind sent with it is refused. The kind is read
        // only if given; a "lock" without one means "locked".
        if (!args.count(1, name == "lock" ? 2 : 1) || !args.text(0, sender) || (args.size() == 2 && !args.text(1, kind)))
            return refuse(args.why());
        if (kind != "locked" && kind != "protected")
            return refuse("the second argument must be \"locked\" or \"protected\"");
        // Stays empty for "unlock": the same call sets a lock or, given none, takes it away.
        std::optional<SenderLock::Kind> lock;
        if (name == "lock")
            lock = kind == "locked" ? SenderLock::Kind::Locked : SenderLock::Kind::Protected;
        return answer(address, routing_.setSenderLock(sender, lock));
    }
    // Without a scene book the three scene branches are passed over and the address reaches the
    // not-found answer at the end.
    if (scenes_ && name == "scene/recall") {
        // ,s scene [,s sender ...]: only those of its senders
        std::string scene;
        std::vector<std::string> only;
        // The scene and at most 64 senders, which bounds the list one message can build.
        if (!args.count(1, 1 + 64) || !args.text(0, scene))
            return refuse(args.why());
        for (size_t k = 1; k < args.size(); ++k) {
            // The entry is made first so that text() can write straight into it; on a failure the
            // whole list is dropped with the refusal.
            only.emplace_back();
            if (!args.text(k, only.back()))
                return refuse(args.why());
        }
        return answer(address, scenes_->recall(scene, only, false).result);
    }
    if (scenes_ && name == "scene/crossfade") {
        // ,s scene ,f seconds (0 to 10) [,s sender ...]: a recall that glides over that time
        std::string scene;
        std::vector<std::string> only;
        if (!args.count(2, 2 + 64) || !args.text(0, scene))
            return refuse(args.why());
        // Read directly, because level() would also take "off" and channel() would refuse
        // fractions. count() has made sure that index 1 exists.
        const OscArgument& time = message.arguments[1];
        // Any other type becomes -1, which the range check below refuses with the same message.
        const double seconds = time.type == OscArgument::Type::Int     ? double(time.integer)
                               : time.type == OscArgument::Type::Float ? double(time.number)
                                                                       : -1.0;
        // The finite test is needed for NaN, which compares false with everything and would pass
        // both range tests.
        if (!std::isfinite(seconds) || seconds < 0 || seconds * 1000 > RoutingRules::kMaxCrossfadeMs)
            return refuse("the second argument must be a crossfade of 0 to " +
                          std::to_string(RoutingRules::kMaxCrossfadeMs / 1000) + " seconds");
        for (size_t k = 2; k < args.size(); ++k) {
            only.emplace_back();
            if (!args.text(k, only.back()))
                return refuse(args.why());
        }
        // Rounded, not cut: 0.7 sent as a 32-bit float is about 0.69999999, which would be cut to
        // 699 ms; rounding gives 700.
        return answer(address, scenes_->recall(scene, only, false, int(std::lround(seconds * 1000))).result);
    }
    if (scenes_ && name == "scene/undo") {
        if (!args.count(0, 0))
            return refuse(args.why());
        return answer(address, scenes_->undo().result);
    }
    if (name == "disconnect") {
        // ,si sender channel [,si source channel: only when that is what feeds it]
        if (!args.count(2, 4) || !args.text(0, sender) || !args.channel(1, senderChannel))
            return refuse(args.why());
        // -1 says that no source channel was given; channel() cannot produce it, as its results
        // start at 0. With three arguments the source is named and the channel stays -1.
        int fromChannel = -1;
        if (args.size() >= 3 && !args.text(2, source))
            return refuse(args.why());
        if (args.size() == 4 && !args.channel(3, fromChannel))
            return refuse(args.why());
        return answer(address, routing_.disconnect(sender, senderChannel, source, fromChannel));
    }
    if (name == "disconnect/all") {
        // An argument here is refused rather than ignored, so a message meant for one channel but
        // sent to this address does not clear everything.
        if (!args.count(0, 0))
            return refuse(args.why());
        return answer(address, routing_.disconnectAll());
    }
    Outcome own;
    // These three touch no routing. Only the kind is set, and carrying it out is left to the
    // caller.
    if (name == "subscribe" || name == "unsubscribe" || name == "get") {
        if (!args.count(0, 0))
            return refuse(args.why());
        own.kind = name == "get" ? Outcome::Kind::Get
                   : name == "subscribe" ? Outcome::Kind::Subscribe
                                         : Outcome::Kind::Unsubscribe;
        return own;
    }
    // Answered as "not found" rather than "invalid", so a controller can tell an unknown address
    // from wrong arguments to a known one.
    Outcome unknown;
    unknown.reply = error(address, Refusal::NotFound, address + ": no such address (see docs/osc.md)");
    return unknown;
}
