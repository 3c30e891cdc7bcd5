// The limits of the routing, defined once: the service checks every request against them, the
// mapping file every file, and the page, the JSON API and its description are given them.
#pragma once

#include <limits>
#include <string>

// Any thread: pure functions and constants.
class RoutingRules {
public:
    // The most senders, and the most audio channels one sender and all of them together may
    // have: what one NDI audio frame of the runtime carries, and what the engine keeps room for.
    static constexpr int kMaxSenders = 1024;
    static constexpr int kMaxSenderChannels = 1024;
    static constexpr int kMaxChannelsInAll = 4096;
    // A sender's A/V delay, either way. The page's slider reaches 2000 ms; a file and the API may
    // set more, but not so much that the delay line cannot be held in memory.
    static constexpr int kMaxDelayMs = 10000;
    // A recall's crossfade: each channel glides from what fed it to what feeds it over this at most.
    static constexpr int kMaxCrossfadeMs = 10000;
    // A new sender's name, in characters; a source's name as the network may give it, in bytes.
    static constexpr int kMaxSenderNameLength = 40;
    static constexpr int kMaxSourceNameLength = 256;
    // Sources the engine keeps room for without growing a table on the clock thread.
    static constexpr int kMaxSources = 1024;
    // What the senders' audio delay lines may hold in all, in bytes: one sender of 1024 channels
    // at 2000 ms takes about 375 MiB, and a delay asked for beyond this is refused rather than
    // taken from the memory the rest of the machine needs.
    static constexpr long long kMaxDelayLineBytes = 1LL << 30;

    // A crosspoint's gain and a sender channel's fader, in dB: "off" (silent, kept in place) or a
    // value in this range, held to 0.1 dB steps.
    static constexpr double kGainOff = -std::numeric_limits<double>::infinity();
    static constexpr double kGainMinDb = -96.0;
    static constexpr double kGainMaxDb = 12.0;
    static constexpr double kGainStepDb = 0.1;
    // The inputs one sender channel sums.
    static constexpr int kMaxInputsPerChannel = 16;
    // A sender channel's or source channel's label, in characters ("" clears it).
    static constexpr int kMaxLabelLength = 64;

    // Why a gain or fader value cannot be had (empty when it can): not a number, or outside the
    // range without being "off". `what` names it in the sentence ("a gain", "a fader").
    static std::string gainProblem(double gainDb, const char* what = "a gain");
    // The value held to the 0.1 dB steps ("off" stays "off"); call on a value without a problem.
    static double roundedGain(double gainDb);
    // Why a text cannot be a label (empty when it can): longer than kMaxLabelLength characters,
    // not strict UTF-8, or holding a control character or a mark that reorders the text shown.
    static std::string labelProblem(const std::string& label);

    // What one sender's audio delay line holds: its channels' samples for a positive delay (a
    // negative one holds pictures, whose size only the source knows).
    static long long delayLineBytes(int channels, int delayMs, int sampleRate);
    // Why a delay line of `bytes` beside others of `otherBytes` cannot be had (empty when it can).
    static std::string delayMemoryProblem(long long bytes, long long otherBytes);

    // Why a name cannot be a new sender's (empty when it can): empty, longer than
    // kMaxSenderNameLength characters, not strict UTF-8 (a lone surrogate, an overlong form),
    // or holding a control character (C0, DEL, C1) or a mark that reorders the text shown.
    static std::string senderNameProblem(const std::string& name);
    // Why a text cannot be a source's name (empty when it can): empty, longer than
    // kMaxSourceNameLength bytes, or holding a NUL byte.
    static std::string sourceNameProblem(const std::string& name);
    // Why a sender cannot have this many channels when the others have `otherChannels` in all.
    static std::string channelCountProblem(int channels, long long otherChannels);
    static std::string delayProblem(int delayMs);
    // The number of characters of UTF-8 text; -1 when it is not strict UTF-8.
    static int characterCount(const std::string& text);
};
