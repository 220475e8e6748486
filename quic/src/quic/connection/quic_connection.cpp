/*
 * Sets up a connection's starting state, takes in datagrams and new local ids, and hands out
 * events, streams and packet numbers. Construction derives the Initial keys and drains the TLS
 * output, so handshake data can be waiting before any input arrives. A datagram passes the address
 * check, then its first packet, then the packets coalesced behind it, with the path's received
 * bytes updated in between. Application events leave in a fixed order: queued events, stream
 * notices, then the terminating error. The send-side stream accessors and the event poll refresh
 * the admission quantum first, so they can change the connection.
 */
#include "quic/connection/quic_connection.hpp"

#include <netinet/in.h>

#include <cstring>
#include <sstream>

#include "quic/coding/invariant.hpp"
#include "quic/connection/connection_admission.hpp"
#include "quic/frame/frame_encoder.hpp"
#include "quic/protocol/protocol_constants.hpp"
#include "quic/tls/crypto_intake.hpp"
#include "quic/tracing/engine_trace.hpp"

namespace korvane::quic {

namespace {

streams::StreamLimits stream_limits(Side side, const TransportConfig& config) {
    return streams::StreamLimits{
        .side = side,
        .max_remote_bi = config.max_concurrent_bidi_streams.value(),
        .max_remote_uni = config.max_concurrent_uni_streams.value(),
        .send_window = config.send_window,
        .receive_window = config.receive_window.value(),
        .stream_receive_window = config.stream_receive_window.value(),
    };
}

// An absent setting and an explicit 0 both mean no timeout. This is only the starting value;
// negotiate_idle_timeout sets it again once the peer's limit is known.
std::optional<Duration> configured_idle_timeout(const TransportConfig& config) {
    if (!config.max_idle_timeout || config.max_idle_timeout->value() == 0) {
        return std::nullopt;
    }
    return Duration::from_millis(config.max_idle_timeout->value());
}

// A client has no ServerSideData and so counts as validated from the start; a server does only if
// a token vouched for the address.
bool server_address_validated(const ConnectionSideData& side) {
    const auto* server = std::get_if<ServerSideData>(&side);
    return server == nullptr || server->address_validated;
}

}  // namespace

// Members initialise in the order the class declares them, not the order listed here.
// transport_config_ and side_ are moved out of params, so later initialisers read the members
// instead; declaring either below path_, local_ids_ or streams_ would make those read an
// unconstructed member. The local id count starts at 2 when a preferred address id was already
// issued, otherwise at 1.
QuicConnection::QuicConnection(ConnectionParams params)
    : endpoint_config_(std::move(params.endpoint_config)),
      transport_config_(std::move(params.transport_config)),
      side_(std::move(params.side)),
      version_(params.version),
      local_handshake_cid_(params.local_cid),
      remote_handshake_cid_(params.remote_cid),
      first_remote_cid_(params.remote_cid),
      initial_dst_cid_(params.initial_dst_cid),
      local_ip_(params.local_ip),
      allow_mtu_discovery_(params.allow_mtu_discovery),
      tls_(std::move(params.tls)),
      path_(params.remote, params.allow_mtu_discovery, 0, params.now, *transport_config_),
      spaces_{SpaceState(params.now), SpaceState(params.now), SpaceState(params.now)},
      state_(Handshaking{}),
      idle_timeout_(configured_idle_timeout(*transport_config_)),
      local_ids_(
          params.local_id_length, params.local_id_lifetime, params.now,
          std::holds_alternative<ServerSideData>(side_) && std::get<ServerSideData>(side_).preferred_address_id_issued
              ? 2
              : 1),
      remote_ids_(params.remote_cid),
      streams_(stream_limits(side(), *transport_config_), &stream_hooks_),
      random_(params.seed) {
    // With no store, or no token held for this server, initial_token_ stays empty.
    if (auto* client = std::get_if<ClientSideData>(&side_); client != nullptr && client->token_store) {
        initial_token_ = client->token_store->take_token(client->server_name, params.remote).value_or(SharedBytes{});
    }

    const EndpointSide endpoint_side = side() == Side::Client ? EndpointSide::Client : EndpointSide::Server;
    // QUIC derives Initial keys from the client's first destination id, which both ends know; the
    // side decides which key of the pair seals and which opens.
    space(PacketNumberSpace::Initial).keys = tls_->derive_initial_keys(initial_dst_cid_, endpoint_side);

    // This and the draws below come from one generator seeded by params.seed. Adding, removing or
    // reordering a draw changes every later value for the same seed, and turning allow_spin off
    // does so too.
    key_phase_size_ = 10 + random_.below(990);
    if (transport_config_->allow_spin) {
        // 0xE0000000 is seven eighths of the 32-bit range, so about one connection in eight leaves
        // the spin bit off even when the configuration allows it.
        spin_enabled_ = random_.next_u32() < 0xE0000000u;
    }
    // The shift keeps the top six bits, giving a first skipped number from 0 to 63, a span of 2^6
    // that matches the exponent set next.
    skip_.next_skip = random_.next_u32() >> 26;
    skip_.exponent = 6;

    if (transport_config_->adaptive_loss_threshold) {
        for (auto& s : spaces_) {
            s.loss_time.reset();
        }
    }

    path_.validated = server_address_validated(side_);
    // A server that starts out validated queues its tokens here; one validated later gets them
    // through validate_path_and_queue_new_tokens.
    if (auto* server = std::get_if<ServerSideData>(&side_); server != nullptr && path_.validated) {
        for (std::uint32_t i = 0; i < server->settings.validation_tokens; ++i) {
            space(PacketNumberSpace::Data).pending.new_tokens.push_back(path_.remote);
        }
    }

    // Needs the spaces, streams and Initial keys in place, because it moves TLS output into the
    // crypto streams and may install further keys.
    drain_handshake_output();
    if (side() == Side::Client) {
        zero_rtt_keys_ = tls_->zero_rtt_keys();
    }
}

void QuicConnection::set_state(ConnectionState state) {
    state_ = std::move(state);
}

// The codes follow the order of the alternatives in ConnectionState, with 1 left unused.
// Reordering that variant would change these results and also break is_closed, which tests for an
// index of 2 or more.
std::uint8_t QuicConnection::state_code() const {
    switch (state_.index()) {
        case 0: return 0;
        case 1: return 2;
        case 2: return 3;
        case 3: return 4;
        default: return 5;
    }
}

void QuicConnection::handle_connection_event(ConnectionInput&& input) {
    if (auto* ids = std::get_if<NewLocalIds>(&input)) {
        handle_new_local_ids(std::move(*ids));
        return;
    }
    // std::get throws if the input holds another alternative, so a new kind of input needs its own
    // branch above.
    handle_connection_event(std::move(std::get<IncomingDatagram>(input)));
}

void QuicConnection::handle_connection_event(IncomingDatagram&& datagram) {
    const Instant now = datagram.now;
    // Only a server with migration enabled accepts a new address. Others drop the datagram before
    // any counter moves, so it earns no anti-amplification credit either.
    if (!same_endpoint(datagram.remote, path_.remote) && !peer_may_move()) {
        if (auto* sink = trace_sink_for(TraceLevel::Trace, kConnectionTarget)) {
            std::ostringstream text;
            text << "discarding packet from unrecognized peer " << datagram.remote;
            sink->emit(TraceLevel::Trace, kConnectionTarget, text.str(), {});
        }
        return;
    }
    // A loss-detection deadline could not be armed while the path was
    // blocked; the bytes of this datagram may lift the block.
    const bool was_blocked = path_.anti_amplification_blocked(1);
    // Read now because the general path below moves the packet away, and the length is needed
    // again afterwards.
    const std::uint64_t first_length = datagram.first.total_length();
    saturating_add(counters_.udp_rx.datagrams, 1);
    saturating_add(counters_.udp_rx.bytes, first_length);
    // The short path assumes an established connection; a short header that arrives in another
    // state takes the general path, which decides by state.
    if (datagram.first.kind() == HeaderKind::Short && is_established()) {
        handle_established_short_packet(now, datagram.remote, datagram.ecn, datagram.first);
    } else {
        handle_decrypted_packet(now, datagram.remote, datagram.ecn, std::move(datagram.first));
    }
    // Counted after the packet: it may have moved the connection to a new
    // path, and the bytes belong to the path in use after it.
    saturating_add(path_.total_received, first_length);
    // These bytes came in the same datagram, so only the byte counter grows: 300 bytes in the
    // first packet with 900 behind it count as one datagram and 1200 bytes.
    if (datagram.rest) {
        saturating_add(counters_.udp_rx.bytes, datagram.rest->size());
        handle_coalesced_packets(now, datagram.remote, datagram.ecn, std::move(*datagram.rest));
    }
    if (was_blocked) {
        set_loss_detection_timer(now);
    }
}

bool QuicConnection::peer_may_move() const {
    const auto* server = std::get_if<ServerSideData>(&side_);
    return server != nullptr && server->settings.migration;
}

void QuicConnection::handle_new_local_ids(NewLocalIds&& input) {
    local_ids_.record_new_local_ids(input.ids, input.now);
    FramesToResend& pending = space(PacketNumberSpace::Data).pending;
    // Queued in reverse: ids 3, 4, 5 go on as 5, 4, 3, which leaves the first one given at the
    // back.
    for (auto it = input.ids.rbegin(); it != input.ids.rend(); ++it) {
        pending.new_cids.push_back(*it);
    }
    const auto deadline = timers_.get(ConnectionTimer::PushNewCid);
    // A deadline still ahead is kept. Only a missing or expired one is replaced, and it stays as
    // it was when no retirement is due.
    if (!deadline || *deadline <= input.now) {
        if (auto retirement = local_ids_.next_retirement_time()) {
            timers_.set(ConnectionTimer::PushNewCid, *retirement);
        }
    }
}

std::optional<EndpointUpdate> QuicConnection::poll_endpoint_event() {
    if (endpoint_events_.empty()) {
        return std::nullopt;
    }
    EndpointUpdate update = std::move(endpoint_events_.front());
    endpoint_events_.pop_front();
    return update;
}

std::optional<ApplicationEvent> QuicConnection::poll_application_event() {
    // Under pacing admission refused writers wait in its queue and are
    // handed back one at a time by the admission step, never here.
    const bool report_blocked_writers = stream_hooks_.admission().state() == AdmissionState::Inactive;
    // Runs before the queues are read because an accounting fault found here ends the connection,
    // and this same call can then report it. The admission state above is sampled before the
    // refresh can alter it.
    refresh_admission_quantum(*this, stream_hooks_);
    if (!app_events_.empty()) {
        ApplicationEvent event = std::move(app_events_.front());
        app_events_.pop_front();
        return event;
    }
    if (auto notice = streams_.poll_event(report_blocked_writers)) {
        return StreamActivity{*notice};
    }
    // Reported once, after everything else has been taken. The reset is needed because moving the
    // value out leaves the optional engaged, and the next poll would report it again.
    if (error_) {
        ApplicationEvent event = ConnectionTerminated{std::move(*error_)};
        error_.reset();
        return event;
    }
    return std::nullopt;
}

void QuicConnection::rotate_remote_connection_id() {
    move_to_next_remote_id(path_.remote);
    // Also without a fresh id: the peer should see traffic from the new
    // socket.
    request_ping();
}

void QuicConnection::request_ping() {
    space(highest_space_).ping_pending = true;
}

// The live path figures are written into the copy only; counters_ itself does not hold them up to
// date.
ConnectionCounters QuicConnection::connection_stats_snapshot() const {
    ConnectionCounters snapshot = counters_;
    snapshot.path.rtt = path_.rtt.estimate();
    snapshot.path.congestion_window = path_.controller->window();
    snapshot.path.current_mtu = path_.mtu();
    return snapshot;
}

std::optional<std::size_t> QuicConnection::max_datagram_payload() const {
    if (!peer_max_datagram_frame_size_) {
        return std::nullopt;
    }
    // With an MTU of 1200, a 16-byte tag and an 8-byte id, the overhead is 38 and the room 1162. A
    // peer frame limit of 1000 allows 991, so 991 is returned. Both subtractions stop at 0, since
    // unsigned values would wrap to huge sizes.
    const std::size_t overhead = one_rtt_tag_length() + remote_ids_.active_remote_id().size() + 14;
    const std::size_t room = path_.mtu() > overhead ? path_.mtu() - overhead : 0;
    const std::uint64_t frame_limit = *peer_max_datagram_frame_size_ > 9 ? *peer_max_datagram_frame_size_ - 9 : 0;
    return static_cast<std::size_t>(std::min<std::uint64_t>(room, frame_limit));
}

const streams::ReceiveHalf* QuicConnection::recv_stream_handle(StreamId id) const {
    // A unidirectional stream this side opened has no receive half, so asking for one is a
    // caller's error.
    if (!(id.dir() == Dir::Bi || id.initiator() != side())) {
        invariant_failed("assertion failed: id.dir() == Dir::Bi || id.initiator() != self.side.side()");
    }
    return streams_.receive_half(id);
}

const streams::SendHalf* QuicConnection::send_stream_handle(StreamId id) {
    // Likewise, a unidirectional stream the peer opened has no send half here.
    if (!(id.dir() == Dir::Bi || id.initiator() == side())) {
        invariant_failed("assertion failed: id.dir() == Dir::Bi || id.initiator() == self.side.side()");
    }
    refresh_admission_quantum(*this, stream_hooks_);
    return streams_.send_half(id);
}

streams::StreamTable& QuicConnection::streams_handle() {
    refresh_admission_quantum(*this, stream_hooks_);
    return streams_;
}

std::uint64_t QuicConnection::allocate_packet_number(PacketNumberSpace s) {
    // Only the Data space leaves out numbers now and then; an acknowledgement of a number never
    // sent gives away a peer that acknowledges blindly.
    return s == PacketNumberSpace::Data ? space(s).allocate_skipping(skip_, random_) : space(s).allocate_plain();
}

std::uint64_t QuicConnection::peek_packet_number(PacketNumberSpace s) const {
    // Passes the skip state for the Data space alone, matching allocate_packet_number, so that the
    // number foreseen is the one later allocated.
    return space(s).peek(s == PacketNumberSpace::Data ? &skip_ : nullptr);
}

void QuicConnection::record_sent_packet(std::uint64_t number, SentPacketRecord&& record, PacketNumberSpace s) {
    space(s).record_sent_packet(number, std::move(record), path_.send_state());
}

// Leaves the pending ranges untouched and returns the largest number written, or none if there are
// no ranges. The delay is shifted right, so its low bits are lost: with an exponent of 3, 1005us
// is sent as 125.
std::optional<std::uint64_t> QuicConnection::populate_ack_frame(Instant now, bool send_ecn, OutputBuffer& out,
                                                                PacketNumberSpace s) {
    const SpaceState& sp = space(s);
    const ArrayRangeSet& ranges = sp.pending_acks.ranges();
    // Interval ends are exclusive, so a last range of 5 to 10 makes 9 the largest number.
    const auto largest_interval = ranges.max();
    const std::optional<std::uint64_t> largest =
        largest_interval ? std::optional{largest_interval->end - 1} : std::nullopt;
    std::uint64_t delay_micros = 0;
    // A receive time later than `now` is reported as zero delay, which keeps the subtraction from
    // going below zero.
    if (const auto received = sp.pending_acks.largest_received(); received && received->second <= now) {
        delay_micros = (now - received->second).as_micros();
    }
    if (auto* sink = trace_sink_for(TraceLevel::Trace, kConnectionTarget)) {
        std::ostringstream text;
        text << "ACK " << ranges << ", Delay = " << delay_micros << "us";
        sink->emit(TraceLevel::Trace, kConnectionTarget, text.str(), {});
    }
    // Scaled by the exponent this endpoint announces: the default.
    encode_ack_frame(out, ranges, delay_micros >> kDefaultAckDelayExponent,
                     send_ecn ? std::optional{sp.received_ecn} : std::nullopt);
    saturating_add(counters_.frame_tx.acks, 1);
    return largest;
}

}  // namespace korvane::quic
