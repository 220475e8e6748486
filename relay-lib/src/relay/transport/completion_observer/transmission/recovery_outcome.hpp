// The words the send completion observer reports in: what became of a
// followed stream (its recovery outcome), and what became of each finished
// stream offered to the observer (its offer label). Both appear as texts in
// the transport's events.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace korvane::relay::transport {

enum class RecoveryOutcome : std::uint8_t {
    acknowledged = 0,
    peer_stopped = 1,
    connection_lost = 2,
    zero_rtt_rejected = 3,
    owner_cancelled_censored = 4,
};
inline constexpr std::size_t recovery_outcome_count = 5;

// "acknowledged", "peer_stopped", ...
std::string_view recovery_outcome_label(RecoveryOutcome outcome);

enum class OfferLabel : std::uint8_t {
    recording_disabled,
    skipped_busy,
    skipped_closed,
    sampled,
    registration_busy,
    stream_unavailable,
    generation_exhausted,
    registration_zero_rtt_rejected,
    skipped_handoff,
};

std::string_view offer_label_text(OfferLabel label);

// Why the QUIC layer refused to register a stream for completion, numbered
// as the connection driver reports it.
enum class RegistrationRefusal : std::uint8_t {
    busy = 0,
    unavailable = 1,
    generation_exhausted = 2,
    zero_rtt_rejected = 3,
};

// The driver's refusal number as a refusal; an unknown number reads as
// "stream unavailable", the refusal that promises least.
RegistrationRefusal registration_refusal(std::uint8_t kind);
OfferLabel offer_label(RegistrationRefusal refusal);

}  // namespace korvane::relay::transport
