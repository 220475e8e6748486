// The peer's transport parameters: the connection-id checks that tie them to
// the handshake, and taking them into force.
#include <fmt/format.h>

#include "quic/coding/invariant.hpp"
#include "quic/connection/quic_connection.hpp"
#include "quic/protocol/protocol_constants.hpp"
#include "quic/tracing/engine_trace.hpp"

namespace korvane::quic {

namespace {

// Upper bound on a single request, whatever the peer allows: with the id in use taken off,
// request_more_local_ids asks for at most 7.
constexpr std::uint64_t kMaxLocalIdsAtOnce = 8;

}  // namespace

// A mismatch returns before apply_peer_transport_parameters runs, so refused parameters leave the
// connection unchanged.
std::expected<void, TransportError> QuicConnection::check_peer_transport_parameters(const TransportParameters& params) {
    bool authentic = params.initial_src_cid == first_remote_cid_;
    if (side() == Side::Client) {
        // Only a client knows the destination id it first chose and whether a Retry was recorded.
        // While retry_src_cid_ is empty, parameters that name a retry id fail here.
        authentic = authentic && params.original_dst_cid == initial_dst_cid_ && params.retry_src_cid == retry_src_cid_;
    }
    if (!authentic) {
        return std::unexpected(
            TransportError{TransportErrorCode::TRANSPORT_PARAMETER_ERROR, std::nullopt, "CID authentication failure"});
    }
    apply_peer_transport_parameters(params);
    return {};
}

void QuicConnection::apply_peer_transport_parameters(const TransportParameters& params) {
    streams_.apply_peer_parameters(params);
    // A value of 0 means the peer sets no idle limit, so it is passed on as none and not as a
    // timeout of zero length. The trace below reads idle_timeout_, so it has to follow the
    // negotiation.
    const std::uint64_t idle_ms = params.max_idle_timeout.value();
    negotiate_idle_timeout(idle_ms == 0 ? std::nullopt : std::optional{Duration::from_millis(idle_ms)});
    if (auto* sink = trace_sink_for(TraceLevel::Trace, kConnectionTarget)) {
        sink->emit(TraceLevel::Trace, kConnectionTarget,
                   fmt::format("negotiated max idle timeout {}",
                               idle_timeout_ ? fmt::format("Some({}ms)", idle_timeout_->as_millis()) : "None"),
                   {});
    }
    if (params.preferred_address) {
        // The preferred address's id has sequence number 1, right after the handshake's id 0. It
        // must go in before ids from NEW_CONNECTION_ID frames, because any outcome but acceptance
        // is treated as a broken invariant.
        const auto inserted = remote_ids_.insert_remote_id(
            IssuedId{1, params.preferred_address->connection_id, params.preferred_address->stateless_reset_token}, 0);
        if (!std::holds_alternative<RemoteIdQueue::Accepted>(inserted)) {
            invariant_failed("preferred address id refused by a fresh queue");
        }
    }
    set_peer_max_ack_delay(Duration::from_millis(params.max_ack_delay.value()));
    set_peer_ack_delay_exponent(static_cast<std::uint8_t>(params.ack_delay_exponent.value()));
    set_peer_min_ack_delay(params.min_ack_delay ? std::optional{Duration::from_micros(params.min_ack_delay->value())}
                                                : std::nullopt);
    set_peer_max_datagram_frame_size(
        params.max_datagram_frame_size ? std::optional{params.max_datagram_frame_size->value()} : std::nullopt);
    set_peer_grease_quic_bit(params.grease_quic_bit);
    // Stored before the next line, since peer_max_udp_payload reads peer_params_ and would
    // otherwise still answer with the default.
    peer_params_ = params;
    path_.mtud.apply_peer_max_udp_payload(peer_max_udp_payload());
}

std::uint16_t QuicConnection::peer_max_udp_payload() const {
    if (!peer_params_) {
        return kMaxUdpPayloadSize;
    }
    // Clamped in 64 bits before narrowing: 70000 becomes 65535, where a bare cast would wrap to
    // 4464.
    return static_cast<std::uint16_t>(std::min<std::uint64_t>(peer_params_->max_udp_payload_size.value(), UINT16_MAX));
}

void QuicConnection::request_more_local_ids(Instant now) {
    if (local_ids_.id_length() == 0) {
        return;
    }
    const std::uint64_t limit =
        peer_params_ ? peer_params_->active_connection_id_limit.value() : kDefaultActiveConnectionIdLimit;
    // The handshake's id already takes one place of the limit, and an issued preferred address id
    // takes another. A limit of 20 gives 7, or 6 with the preferred address; a limit of 2 gives 1,
    // or 0.
    std::uint64_t count = std::min(limit, kMaxLocalIdsAtOnce) - 1;
    if (const auto* server = std::get_if<ServerSideData>(&side_);
        server != nullptr && server->preferred_address_id_issued) {
        count -= 1;
    }
    queue_endpoint_event(MoreLocalIdsNeeded{now, count});
}

void QuicConnection::validate_path_and_queue_new_tokens() {
    path_.validated = true;
    if (const auto* server = std::get_if<ServerSideData>(&side_)) {
        // Assigning replaces whatever was queued, so a second call does not pile up tokens, and
        // each entry names the address now validated.
        space(PacketNumberSpace::Data).pending.new_tokens.assign(server->settings.validation_tokens, path_.remote);
    }
}

}  // namespace korvane::quic
