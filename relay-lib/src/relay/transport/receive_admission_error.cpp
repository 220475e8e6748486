#include "relay/transport/receive_admission_error.hpp"

#include "platform/diagnostic/debug_form.hpp"
#include "relay/errors/kind_table.hpp"

#include <array>
#include <string>

namespace korvane::relay::transport {

namespace {

constexpr std::array<KindText, 3> pacing_entries = {{
    {"Unavailable", "pacing deadline state is unavailable"},
    {"Capacity", "pacing deadline capacity is exhausted"},
    {"CounterExhausted", "pacing deadline counter is exhausted"},
}};

}  // namespace

std::string_view to_string(PacingDeadlineError error) {
    return kind_entry(pacing_entries, error).text;
}

std::string_view debug_form(PacingDeadlineError error) {
    return kind_entry(pacing_entries, error).name;
}

std::string_view to_string(const ReceiveAdmissionError& error) {
    if (const auto* scheduler = std::get_if<ReceiveAdmissionError::Scheduler>(&error.kind)) {
        return to_string(scheduler->error);
    }
    if (std::holds_alternative<ReceiveAdmissionError::PacketTooLarge>(error.kind)) {
        return "received packet exceeds its admission limit";
    }
    return "recipient bandwidth policy changed during admission";
}

std::string debug_form(const ReceiveAdmissionError& error) {
    if (const auto* scheduler = std::get_if<ReceiveAdmissionError::Scheduler>(&error.kind)) {
        return platform::diag::tuple("Scheduler", debug_form(scheduler->error));
    }
    if (std::holds_alternative<ReceiveAdmissionError::PacketTooLarge>(error.kind)) {
        return "PacketTooLarge";
    }
    return "PolicyChanged";
}

}  // namespace korvane::relay::transport
