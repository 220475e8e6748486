// Why no send slot could be prepared over a circuit: its sessions, its path
// or the difficulty policies do not allow a send to the target. The session
// layer reports it by its text.
#pragma once

#include "relay/pow/difficulty.hpp"

#include <cstdint>
#include <ostream>
#include <string>

namespace korvane::relay::circuit {

struct SendSlotError {
    enum class Kind : std::uint8_t {
        InvalidDifficulty,  // carries the fault
        SessionsNotEstablished,
        TerminalMissing,
        NotAttachedToTarget,
        FirstHopMissing,
        FirstHopPolicyMissing,
    };

    Kind kind;
    pow::DifficultyFault fault = pow::DifficultyFault::TCostRange;  // only for InvalidDifficulty

    friend bool operator==(const SendSlotError&, const SendSlotError&) = default;
};

std::string to_string(const SendSlotError& error);
std::ostream& operator<<(std::ostream& out, const SendSlotError& error);

}  // namespace korvane::relay::circuit
