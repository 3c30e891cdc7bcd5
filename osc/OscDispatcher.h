// The OSC address space: one message of an allowed client carried out through the routing
// service, the same door and the same rules as every other front end, and its answer.
#pragma once

#include "OscMessage.h"

#include "controller/RoutingResult.h"

#include <cstdint>
#include <string>

class RoutingService;
class SceneBook;

// The address space is docs/osc.md. Channels count from 1, as in the JSON API. Threads: the
// thread of its server (the GUI thread); the service takes it from any thread but the clock's.
class OscDispatcher {
public:
    // `scenes`: null leaves the scene addresses out (answered as not found).
    explicit OscDispatcher(RoutingService& routing, SceneBook* scenes = nullptr);

    static constexpr const char* kPrefix = "/veltrane";

    struct Outcome {
        // Done: `reply` answers it now. Pending: the service accepted it at `revision`; it is
        // answered once in force. The others are the server's to do (they concern the asker).
        enum class Kind : uint8_t { Done, Pending, Subscribe, Unsubscribe, Get };
        Kind kind = Kind::Done;
        uint64_t revision = 0;
        OscMessage reply;
    };
    Outcome dispatch(const OscMessage& message);

    // The answers: "/veltrane/ok ,sh address revision" and "/veltrane/error ,sss address kind
    // reason", kind one of invalid, not found, conflict, failed, forbidden, locked.
    static OscMessage ok(const std::string& address, uint64_t revision);
    static OscMessage error(const std::string& address, RoutingResult::Refusal refusal, const std::string& reason);

private:
    Outcome answer(const std::string& address, const RoutingResult& result) const;

    RoutingService& routing_;
    SceneBook* scenes_;
};
