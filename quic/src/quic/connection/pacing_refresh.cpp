// Keeps the current path's pacer in step with the congestion controller:
// the rate it paces at, and the tokens of an idle connection.
#include "quic/connection/quic_connection.hpp"
#include "quic/frame/frame_encoder.hpp"
#include "quic/packet/packet_number.hpp"

namespace korvane::quic {

bool QuicConnection::has_data_to_send() {
    const SpaceState& initial = space(PacketNumberSpace::Initial);
    const SpaceState& handshake = space(PacketNumberSpace::Handshake);
    const SpaceState& data = space(PacketNumberSpace::Data);
    if ((initial.keys && !initial.pending.empty()) || (handshake.keys && !handshake.pending.empty())) {
        return true;
    }
    const bool data_keys =
        one_rtt_.has_value() || data.keys.has_value() || (side() == Side::Client && zero_rtt_keys_.has_value());
    if (!data_keys) {
        return false;
    }
    return !data.pending.empty() || streams_.send_queue().size() > 0 || !streams_.pending().empty() ||
           path_.challenge_pending || (previous_path_ && previous_path_->challenge_pending) ||
           path_responses_.owes_off_path(path_.remote) || next_datagram_fits_one_rtt_packet(path_.mtu());
}

bool QuicConnection::next_datagram_fits_one_rtt_packet(std::size_t datagram_size) const {
    const SpaceState& data = space(PacketNumberSpace::Data);
    // A number too far from the acknowledged ones ends the connection when
    // the packet is built; until then it counts as the longest encoding.
    const auto truncated = truncate_packet_number(peek_packet_number(PacketNumberSpace::Data), data.largest_acked);
    const std::size_t number_length = truncated ? truncated->length : 4;
    const std::size_t overhead = one_rtt_tag_length() + remote_ids_.active_remote_id().size() + 1 + number_length;
    const std::size_t room = datagram_size > overhead ? datagram_size - overhead : 0;
    return datagram_frame_fits(datagrams_.outgoing(), room);
}

void QuicConnection::refresh_pacing_model(Instant now) {
    const congestion::PacingRate rate = path_.controller->pacing_rate();
    const PacingAdmission& admission = stream_hooks_.admission();
    // Writers refused for pacing credit alone carry weight in the index.
    const bool pacing_waiter =
        admission.state() != AdmissionState::Inactive && streams_.blocked_writers().total_weight() != 0;
    // The idle bucket fills again: with a rate, when nothing is left to send;
    // without one, when nothing accepted waits for a packet.
    const bool idle = rate ? !has_data_to_send() && !pacing_waiter
                           : admission.state() == AdmissionState::Active && !pacing_waiter && admission.account() == 0;
    if (idle) path_.pacer.refill_pacing_tokens(now);
    const std::uint64_t window = path_.controller->window();
    congestion::PacingTarget target =
        rate ? congestion::PacingTarget{congestion::FixedRate{std::max<std::uint64_t>(*rate, 1)}}
             : congestion::PacingTarget{congestion::WindowOverRtt{path_.rtt.estimate(), window, false}};
    path_.pacer.pacing_rate_update(now, window, path_.mtu(), target);

    // A transmit call that found nothing to send while a writer waited for
    // admission: once nothing accepted waits for a packet and no writer
    // waits for pacing credit the pacer still holds back, the connection is
    // application-limited after all.
    if (send_limit_ == SendLimitState::AwaitingAdmission && admission.state() == AdmissionState::Active &&
        admission.account() == 0) {
        const std::optional<Instant> refill = path_.pacer.credit_until();
        const bool held_back = path_.controller->pacing_rate().has_value() || (refill && path_.pacer.clock() < *refill);
        if (pacing_waiter && held_back) {
            return;
        }
        send_limit_ = SendLimitState::ApplicationLimited;
        path_.controller->on_poll(now);
    }
}

}  // namespace korvane::quic
