/*
 * Turns one ACK frame into answers without changing the sent records or the stored counts. Packet
 * numbers are matched against the records in sent, the delay is scaled and capped, and ECN counts
 * are compared as increases over the previous ones.
 */
#include "quic/recovery/ack_checks.hpp"

#include <algorithm>

#include "quic/congestion/units.hpp"

namespace korvane::quic {

namespace {

TransportError unsent_packet_acked() {
    return TransportError{TransportErrorCode::PROTOCOL_VIOLATION, std::nullopt, "unsent packet acked"};
}

}  // namespace

std::expected<ArrayRangeSet, TransportError> newly_acknowledged(const SentPacketMap& sent,
                                                                std::uint64_t next_packet_number, const Ack& frame,
                                                                std::optional<std::uint64_t> skipped) {
    if (frame.largest >= next_packet_number) {
        return std::unexpected(unsent_packet_acked());
    }
    // Ranges, highest first, walked again where needed rather than copied.
    ArrayRangeSet acked;
    for (auto it = frame.iter(); const auto range = it.next();) {
        if (skipped && *skipped >= range->low && *skipped <= range->high) {
            return std::unexpected(unsent_packet_acked());
        }
        // Steps through the sent records, not through the numbers of the range, so a very wide
        // range costs no more than the packets on record.
        for (auto record = sent.lower_bound(range->low); record != sent.end() && record->first <= range->high;
             ++record) {
            acked.insert(record->first);
        }
    }
    return acked;
}

Duration decode_ack_delay(std::uint64_t encoded, std::uint8_t exponent, Duration max_ack_delay) {
    // Shifting a 64-bit value by 64 or more is undefined, so the exponent is tested first. An
    // encoded 1000 with exponent 3 gives 8000.
    const std::uint64_t shifted =
        exponent >= 64 || encoded > (UINT64_MAX >> exponent) ? UINT64_MAX : encoded << exponent;
    return std::min(Duration::from_micros(shifted), max_ack_delay);
}

EcnCheck check_ecn_counts(const EcnCounts& stored, const EcnCounts& reported, std::uint64_t newly_acked) {
    if (reported.ect0 < stored.ect0) {
        return EcnCheck{"peer ECT(0) count regression"};
    }
    if (reported.ect1 < stored.ect1) {
        return EcnCheck{"peer ECT(1) count regression"};
    }
    if (reported.ce < stored.ce) {
        return EcnCheck{"peer CE count regression"};
    }
    // The checks above keep these subtractions from wrapping.
    const std::uint64_t d0 = reported.ect0 - stored.ect0;
    const std::uint64_t d1 = reported.ect1 - stored.ect1;
    const std::uint64_t dce = reported.ce - stored.ce;
    if (congestion::sat_add(congestion::sat_add(d0, d1), dce) < newly_acked) {
        return EcnCheck{"ECN bleaching"};
    }
    // For 5 packets, increases of 3 ECT(0) and 1 CE already fell short above; 3 ECT(0) and 2
    // ECT(1) add up but fail here; 4 ECT(0) and 1 CE pass with a ce_increase of 1.
    if (d1 != 0 || congestion::sat_add(d0, dce) < newly_acked) {
        return EcnCheck{"ECN corruption"};
    }
    return EcnCheck{nullptr, dce};
}

}  // namespace korvane::quic
