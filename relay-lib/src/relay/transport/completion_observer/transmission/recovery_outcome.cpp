/*
 * Turns outcomes, offer labels and refusals into the texts of the events, and carries a driver
 * refusal number through RegistrationRefusal to an offer label. Both text tables are indexed by
 * enumerator value, so their order must follow the enums.
 */
#include "relay/transport/completion_observer/transmission/recovery_outcome.hpp"

#include <array>

namespace korvane::relay::transport {

std::string_view recovery_outcome_label(RecoveryOutcome outcome) {
    static constexpr std::array<std::string_view, recovery_outcome_count> labels = {
        "acknowledged", "peer_stopped", "connection_lost", "zero_rtt_rejected", "owner_cancelled_censored",
    };
    // at() throws std::out_of_range for a value beyond the table instead of reading past it.
    return labels.at(static_cast<std::size_t>(outcome));
}

std::string_view offer_label_text(OfferLabel label) {
    static constexpr std::array<std::string_view, 9> texts = {
        "recording_disabled", "skipped_busy",       "skipped_closed",       "sampled",
        "registration_busy",  "stream_unavailable", "generation_exhausted", "registration_zero_rtt_rejected",
        "skipped_handoff",
    };
    return texts.at(static_cast<std::size_t>(label));
}

RegistrationRefusal registration_refusal(std::uint8_t kind) {
    switch (kind) {
        case 0: return RegistrationRefusal::busy;
        case 2: return RegistrationRefusal::generation_exhausted;
        case 3: return RegistrationRefusal::zero_rtt_rejected;
        // Number 1 has no case of its own and lands here together with the unknown numbers.
        default: return RegistrationRefusal::unavailable;
    }
}

OfferLabel offer_label(RegistrationRefusal refusal) {
    switch (refusal) {
        case RegistrationRefusal::busy: return OfferLabel::registration_busy;
        case RegistrationRefusal::unavailable: return OfferLabel::stream_unavailable;
        case RegistrationRefusal::generation_exhausted: return OfferLabel::generation_exhausted;
        case RegistrationRefusal::zero_rtt_rejected: return OfferLabel::registration_zero_rtt_rejected;
    }
    // Reached only by a value outside the four enumerators, since each of those returns above.
    return OfferLabel::stream_unavailable;
}

}  // namespace korvane::relay::transport
