// The answer to one routing request: applied, with the revision of the routing state at which it
// is in force, or refused, with why.
#pragma once

#include <cstdint>
#include <string>
#include <utility>

struct RoutingResult {
    enum class Status : uint8_t { Applied, Refused };
    // Why a request was refused, for front ends that map it to a code of their own (HTTP).
    enum class Refusal : uint8_t {
        None,
        Invalid,   // the request itself breaks a rule (a range, a name, a limit)
        NotFound,  // it names a sender, source, channel or connection that is not there
        Conflict,  // it cannot be made as things stand (a name in use, an own sender as source)
        Failed,    // the engine could not do it (a file that cannot be read)
        Forbidden, // the caller's role does not allow it
        Locked,    // a lock on the sender keeps it as it is (heldBy holds it)
    };

    Status status = Status::Refused;
    // Applied: the state's revision from which it holds (RoutingState::revision() >= this).
    uint64_t revision = 0;
    Refusal refusal = Refusal::None;
    std::string reason;  // refused: why, a sentence for the user
    std::string heldBy;  // Locked: the user who holds the lock

    bool applied() const { return status == Status::Applied; }
    static RoutingResult appliedAt(uint64_t revision)
    {
        RoutingResult result;
        result.status = Status::Applied;
        result.revision = revision;
        return result;
    }
    static RoutingResult refused(Refusal refusal, std::string reason)
    {
        RoutingResult result;
        result.refusal = refusal;
        result.reason = std::move(reason);
        return result;
    }
};
