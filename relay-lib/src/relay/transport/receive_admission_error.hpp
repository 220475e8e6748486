// Why a received live packet was not admitted against the recipient's
// bandwidth policy and download pacing. The refused frame is dropped and
// the text logged.
#pragma once

#include <cstdint>
#include <string_view>
#include <variant>

namespace korvane::relay::transport {

// Failures of the pacing-deadline scheduler that orders waiting packets.
enum class PacingDeadlineError : std::uint8_t { Unavailable, Capacity, CounterExhausted };

std::string_view to_string(PacingDeadlineError error);
std::string_view debug_form(PacingDeadlineError error);

struct ReceiveAdmissionError {
    struct PacketTooLarge {};
    struct PolicyChanged {};
    struct Scheduler {
        PacingDeadlineError error;
    };
    using Kind = std::variant<PacketTooLarge, PolicyChanged, Scheduler>;
    Kind kind;
};

std::string_view to_string(const ReceiveAdmissionError& error);
std::string debug_form(const ReceiveAdmissionError& error);

}  // namespace korvane::relay::transport
