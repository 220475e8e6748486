// One QUIC connection as a state machine without input or output of its
// own. Its driver owns it under a lock, hands it the current time with every
// call, feeds it what the endpoint routes to it, asks for datagrams to send
// and for the next deadline, and takes the events queued for the endpoint
// and the application. The work behind each operation lives in this folder,
// one file per role: receiving (packet_intake, packet_crypto, the frame
// files), sending (datagram_assembly, frame_packing, outgoing_packets),
// acknowledgement and loss (ack_processing, loss_detection), timers, close,
// the handshake, migration and pacing admission.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <variant>

#include <asio/ip/address.hpp>
#include <asio/ip/udp.hpp>

#include "quic/admission/engine_stream_hooks.hpp"
#include "quic/cid/local_id_state.hpp"
#include "quic/cid/remote_id_queue.hpp"
#include "quic/coding/byte_writer.hpp"
#include "quic/coding/ring_queue.hpp"
#include "quic/coding/shared_bytes.hpp"
#include "quic/config/endpoint_settings.hpp"
#include "quic/config/transport_config.hpp"
#include "quic/congestion/lost_packets.hpp"
#include "quic/connection/connection_counters.hpp"
#include "quic/connection/connection_events.hpp"
#include "quic/connection/connection_timer.hpp"
#include "quic/connection/packet_crypto.hpp"
#include "quic/datagrams/datagram_queues.hpp"
#include "quic/errors/connection_error.hpp"
#include "quic/frame/close_frame.hpp"
#include "quic/frame/frame.hpp"
#include "quic/packet/connection_id.hpp"
#include "quic/packet/number_space.hpp"
#include "quic/paths/path_record.hpp"
#include "quic/paths/path_responses.hpp"
#include "quic/protection/key_phases.hpp"
#include "quic/protocol/protocol_constants.hpp"
#include "quic/random/chacha_random.hpp"
#include "quic/recovery/loss_scan.hpp"
#include "quic/spaces/space_state.hpp"
#include "quic/streams/stream_table.hpp"
#include "quic/tls/tls_session.hpp"
#include "quic/tokens/client_token_store.hpp"
#include "quic/transmit/packet_builder.hpp"
#include "quic/transmit/packet_contents.hpp"
#include "quic/transmit/transmit.hpp"
#include "quic/transmit/transmit_plan.hpp"

namespace korvane::quic {

struct ClientSideData {
    std::string server_name;
    std::shared_ptr<ClientTokenStore> token_store;
};

// The two server settings a connection reads.
struct ServerConnectionSettings {
    bool migration = true;
    std::uint32_t validation_tokens = 2;
};

struct ServerSideData {
    ServerConnectionSettings settings;
    bool address_validated = false;  // by a token
    bool preferred_address_id_issued = false;
};

using ConnectionSideData = std::variant<ClientSideData, ServerSideData>;

struct ConnectionParams {
    std::shared_ptr<const EndpointSettings> endpoint_config;
    std::shared_ptr<const TransportConfig> transport_config;
    ConnectionSideData side;
    ConnectionId initial_dst_cid;
    ConnectionId local_cid;
    ConnectionId remote_cid;
    asio::ip::udp::endpoint remote;
    std::optional<asio::ip::address> local_ip;
    std::unique_ptr<TlsSession> tls;
    std::size_t local_id_length = 0;
    std::optional<Duration> local_id_lifetime;
    Instant now;
    std::uint32_t version = 1;
    bool allow_mtu_discovery = true;
    std::array<std::uint8_t, 32> seed{};
};

// The states; the first two count as open, the rest as closed.
struct Handshaking {
    bool remote_id_set = false;
    SharedBytes expected_token;
    std::optional<std::vector<std::uint8_t>> client_hello;
};
struct Established {};
struct Closing {
    Close reason;
};
struct Draining {};
struct Drained {};

using ConnectionState = std::variant<Handshaking, Established, Closing, Draining, Drained>;

// Whether a transmit call ended with nothing to send, held by nothing, or
// waiting for pacing admission.
enum class SendLimitState : std::uint8_t { ApplicationLimited = 0, NotLimited = 1, AwaitingAdmission = 2 };

class QuicConnection {
public:
    explicit QuicConnection(ConnectionParams params);

    // --- the driver's operations -------------------------------------------
    void handle_connection_event(ConnectionInput&& input);
    // A received datagram, taken where it lies.
    void handle_connection_event(IncomingDatagram&& datagram);
    std::optional<Instant> next_connection_timeout() const { return timers_.next_timeout(); }
    void handle_connection_timeout(Instant now);
    std::optional<EndpointUpdate> poll_endpoint_event();
    std::optional<ApplicationEvent> poll_application_event();
    // The application's close.
    void close_quic_connection(Instant now, VarInt error_code, SharedBytes reason);
    // The driver's socket was replaced: move to a fresh remote id.
    void rotate_remote_connection_id();
    ConnectionCounters connection_stats_snapshot() const;
    // The largest unreliable-datagram payload that fits a packet now; none
    // when the peer takes no DATAGRAM frames.
    std::optional<std::size_t> max_datagram_payload() const;
    void set_peer_max_datagram_frame_size(std::optional<std::uint64_t> size) { peer_max_datagram_frame_size_ = size; }
    // Writes the space's ACK frame; the largest number it acknowledges.
    std::optional<std::uint64_t> populate_ack_frame(Instant now, bool send_ecn, OutputBuffer& out,
                                                    PacketNumberSpace space);

    // Stream sides; the direction checks are the caller's preconditions.
    streams::StreamTable& streams() { return streams_; }
    const streams::StreamTable& streams() const { return streams_; }
    EngineStreamHooks& stream_hooks() { return stream_hooks_; }
    DatagramQueues& datagrams() { return datagrams_; }
    const DatagramQueues& datagrams() const { return datagrams_; }
    const EngineStreamHooks& stream_hooks() const { return stream_hooks_; }
    // The application's stream accessors. The stream state and a send side
    // are handed out with the admission quantum brought up to date first
    // (an accounting fault ends the connection there); a receive side
    // needs no admission.
    streams::StreamTable& streams_handle();
    const streams::ReceiveHalf* recv_stream_handle(StreamId id) const;
    const streams::SendHalf* send_stream_handle(StreamId id);

    // --- close ---------------------------------------------------------------
    void begin_close(Instant now, Close reason);
    void kill_connection(QuicConnectionError error);
    void stop_pending_admission_and_timers();
    void arm_close_timer(Instant now);

    // --- timers --------------------------------------------------------------
    void set_loss_detection_timer(Instant now);
    void rearm_idle_timer(Instant now, PacketNumberSpace space);
    void arm_key_discard_timer(Instant now, PacketNumberSpace space);
    // A client's 1-RTT packet without ECN on an established connection:
    // note_authenticated_packet's effects in a short path.
    void note_authenticated_data_packet(Instant now, std::uint64_t packet_number, bool spin);
    // max(idle timeout, 3 PTO of the 1-RTT space); needs an idle timeout.
    Duration data_idle_period();
    void note_authenticated_packet(Instant now, PacketNumberSpace space, std::optional<EcnCodepoint> ecn,
                                   std::optional<std::uint64_t> packet_number, bool spin, bool one_rtt);
    // The probe timeout of `space` without back-off.
    Duration pto(PacketNumberSpace space) const;
    std::optional<std::pair<Instant, PacketNumberSpace>> get_pto_time_and_space(Instant now) const;
    // Sets the idle timeout from both sides' maximum idle timeouts (0 or
    // none: no limit from that side).
    void negotiate_idle_timeout(std::optional<Duration> peer);
    void set_peer_max_ack_delay(Duration delay) {
        peer_max_ack_delay_ = delay;
        peer_max_ack_delay_param_ = delay;
    }
    // The peer takes ACK_FREQUENCY frames when it announced a minimum delay.
    void set_peer_min_ack_delay(std::optional<Duration> delay) { peer_min_ack_delay_ = delay; }
    bool peer_supports_ack_frequency() const { return peer_min_ack_delay_.has_value(); }
    void set_peer_ack_delay_exponent(std::uint8_t exponent) { peer_ack_delay_exponent_ = exponent; }
    // An ACK_FREQUENCY frame went out in packet `number` asking for `delay`.
    void set_ack_frequency_in_flight(std::uint64_t number, Duration delay) {
        ack_frequency_in_flight_ = AckFrequencyInFlight{number, delay};
    }
    // The maximum ACK delay probe timeouts allow for.
    Duration max_ack_delay_for_pto() const;

    // --- recovery ------------------------------------------------------------
    std::expected<void, TransportError> process_ack_frame(Instant now, PacketNumberSpace space, const Ack& frame);
    void apply_packet_acknowledgement(Instant now, PacketNumberSpace space, std::uint64_t number,
                                      const SentPacketRecord& record);
    void detect_lost_packets(Instant now, PacketNumberSpace space, bool due_to_ack);
    // Keeps the path's pacer in step with the congestion controller.
    void refresh_pacing_model(Instant now);
    // Whether anything waits to be sent (the pacing refresh's test).
    bool has_data_to_send();
    // The oldest queued unreliable datagram, with its frame header, fits the
    // payload of a 1-RTT packet in a datagram of `datagram_size` bytes.
    bool next_datagram_fits_one_rtt_packet(std::size_t datagram_size) const;

    // --- spaces --------------------------------------------------------------
    std::uint64_t allocate_packet_number(PacketNumberSpace space);
    std::uint64_t peek_packet_number(PacketNumberSpace space) const;
    void record_sent_packet(std::uint64_t number, SentPacketRecord&& record, PacketNumberSpace space);
    // A PING in the highest space in use.
    void request_ping();

    // --- packet builder ------------------------------------------------------
    // One random bit, from `packet_bits_`.
    bool next_packet_bit();
    std::optional<PacketBuilder> begin_packet(Instant now, PacketNumberSpace space, const ConnectionId& dst,
                                              OutputBuffer& buf, std::size_t capacity, std::size_t datagram_start,
                                              bool ack_eliciting);
    // The packet's length and whether it was padded.
    std::pair<std::size_t, bool> finish_packet(const PacketBuilder& builder, OutputBuffer& buf);
    void finish_and_track_packet(const PacketBuilder& builder, Instant now, std::optional<PacketContents>&& contents,
                                 OutputBuffer& buf);
    const PacketKey* local_packet_key(PacketNumberSpace space) const;
    const HeaderKey* local_header_key(PacketNumberSpace space) const;
    // 1-RTT keys arrived: `keys` for phase 0, `next` for phase 1.
    void install_one_rtt_keys(Keys keys, PacketKeyPair next);
    // A local key update, when the handshake is confirmed and the previous
    // keys are gone.
    void request_key_update();
    void set_handshake_confirmed() { handshake_confirmed_ = true; }
    void set_peer_grease_quic_bit(bool grease) { peer_grease_quic_bit_ = grease; }

    // --- transmit ------------------------------------------------------------
    PacketContents write_packet_frames(Instant now, PacketNumberSpace space, OutputBuffer& buf, std::size_t max_size,
                                       std::uint64_t number);
    // The maximum ACK delay to ask the peer for.
    Duration desired_max_ack_delay() const;
    PathResponseQueue& path_responses() { return path_responses_; }
    // At most `max_datagrams` datagrams into `buf` (empty on entry).
    std::optional<Transmit> poll_transmit_packets(Instant now, std::size_t max_datagrams, OutputBuffer& buf);
    void drop_packet_space_keys(Instant now, PacketNumberSpace space);

    // --- receive -------------------------------------------------------------
    std::optional<HeaderStripOutcome> strip_header_protection(PartiallyDecodedPacket&& partial) const;
    // Opens `packet`'s payload in place.
    PayloadOpenOutcome open_packet_payload(DecodedPacket& packet) const;
    // The two steps above for a short-header packet read where it lies.
    std::optional<ShortStripOutcome> strip_short_header(PartiallyDecodedPacket& partial) const;
    PayloadOpenOutcome open_short_payload(TruncatedPacketNumber number, bool key_phase,
                                          std::span<const std::uint8_t> header, PacketBytes& payload) const;
    static std::uint64_t expand_received_number(const SpaceState& sp, TruncatedPacketNumber number);
    // A payload that did not open: it did not authenticate, or it did and
    // its header's reserved bits are set.
    static PayloadOpenOutcome refused_payload(std::uint64_t pn, bool authenticated);
    PayloadOpenOutcome open_payload_with(const PacketKey* key, PayloadOpened opened,
                                         std::span<const std::uint8_t> header, PacketBytes& payload) const;
    void set_peer_reset_token(std::optional<ResetToken> token) { peer_reset_token_ = token; }
    // One packet of a datagram, from header-protection removal to its
    // effect by connection state.
    void handle_decrypted_packet(Instant now, const asio::ip::udp::endpoint& remote, std::optional<EcnCodepoint> ecn,
                                 PartiallyDecodedPacket&& partial);
    // `handle_decrypted_packet` for a short-header packet on an
    // established connection, with the header read where it lies.
    void handle_established_short_packet(Instant now, const asio::ip::udp::endpoint& remote,
                                         std::optional<EcnCodepoint> ecn, PartiallyDecodedPacket& partial);
    // What an opened (or unopened) payload's outcome means before its
    // frames: key-phase changes, errors and failed authentication. False
    // when the packet is dropped silently.
    bool take_open_outcome(Instant now, PacketNumberSpace sp, PayloadOpenOutcome& opened, bool reset_token_matched,
                           std::optional<std::uint64_t>& number, bool& authenticated,
                           std::optional<QuicConnectionError>& error);
    // The state changes after a received packet.
    void settle_after_packet(Instant now, const asio::ip::udp::endpoint& remote, bool was_open, bool was_drained,
                             const std::optional<QuicConnectionError>& error);
    // The packets behind the first one of a datagram.
    void handle_coalesced_packets(Instant now, const asio::ip::udp::endpoint& remote, std::optional<EcnCodepoint> ecn,
                                  PacketBytes bytes);
    // What an authenticated packet means in the current state.
    std::expected<void, QuicConnectionError> handle_packet_by_state(Instant now, const asio::ip::udp::endpoint& remote,
                                                                    std::optional<std::uint64_t> packet_number,
                                                                    DecodedPacket& packet);
    std::expected<void, TransportError> check_peer_transport_parameters(const TransportParameters& params);
    void apply_peer_transport_parameters(const TransportParameters& params);
    void request_more_local_ids(Instant now);
    void validate_path_and_queue_new_tokens();
    const std::optional<TransportParameters>& peer_params() const { return peer_params_; }
    const std::optional<ConnectionId>& retry_src_cid() const { return retry_src_cid_; }
    // The frames of an Initial or Handshake packet of `space`.
    std::expected<void, TransportError> process_early_frames(Instant now, PacketNumberSpace space, SharedBytes payload);
    // The connection-id and path frames of a 0-RTT or 1-RTT packet.
    std::expected<void, TransportError> take_new_connection_id(const NewConnectionId& frame);
    std::expected<void, TransportError> take_retire_connection_id(Instant now, std::uint64_t sequence);
    void take_path_challenge(std::uint64_t packet_number, std::uint64_t token, const asio::ip::udp::endpoint& remote);
    void take_path_response(std::uint64_t token, const asio::ip::udp::endpoint& remote);
    // A server follows its peer to `remote`, which sent the newest packet
    // of the Data space with more than probing frames.
    void migrate_connection(Instant now, const asio::ip::udp::endpoint& remote);
    // The frames of a 0-RTT or 1-RTT packet.
    std::expected<void, TransportError> process_packet_frames(Instant now, const asio::ip::udp::endpoint& remote,
                                                              std::uint64_t packet_number, bool zero_rtt,
                                                              SharedBytes payload);
    // Moves what TLS now has to send into the crypto streams and installs
    // the keys it hands out.
    void drain_handshake_output();
    // The peer closed: keep its close as the connection's error and drain.
    void enter_draining_after_peer_close(Close close);
    Duration own_max_ack_delay() const { return own_max_ack_delay_; }
    bool handshake_confirmed() const { return handshake_confirmed_; }

    // --- state and parts -----------------------------------------------------
    const ConnectionState& state() const { return state_; }
    void set_state(ConnectionState state);
    bool is_closed() const { return state_.index() >= 2; }
    bool is_handshaking() const { return std::holds_alternative<Handshaking>(state_); }
    bool is_established() const { return std::holds_alternative<Established>(state_); }
    bool is_drained() const { return std::holds_alternative<Drained>(state_); }
    // 0 handshaking, 2 established, 3 closing, 4 draining, 5 drained: the
    // numeric form the driver layers compare.
    std::uint8_t state_code() const;

    Side side() const { return std::holds_alternative<ClientSideData>(side_) ? Side::Client : Side::Server; }
    SpaceState& space(PacketNumberSpace s) { return spaces_[static_cast<std::size_t>(s)]; }
    const SpaceState& space(PacketNumberSpace s) const { return spaces_[static_cast<std::size_t>(s)]; }
    PacketNumberSpace highest_space() const { return highest_space_; }
    void set_highest_space(PacketNumberSpace s) { highest_space_ = s; }
    PathRecord& path() { return path_; }
    const PathRecord& path() const { return path_; }
    const std::optional<PathRecord>& previous_path() const { return previous_path_; }
    const SkippedNumbers& skipped_numbers() const { return skip_; }
    TimerTable& timers() { return timers_; }
    const TimerTable& timers() const { return timers_; }
    std::uint32_t pto_count() const { return pto_count_; }
    std::optional<Duration> idle_timeout() const { return idle_timeout_; }
    const std::optional<QuicConnectionError>& error() const { return error_; }
    void record_error(QuicConnectionError error) { error_ = std::move(error); }
    ConnectionCounters& counters() { return counters_; }
    bool close_pending() const { return close_pending_; }
    bool spin_enabled() const { return spin_enabled_; }
    bool spin() const { return spin_; }
    std::uint64_t key_phase_size() const { return key_phase_size_; }
    std::uint64_t authenticated_packets() const { return authenticated_packets_; }
    bool receiving_ecn() const { return receiving_ecn_; }
    bool permit_idle_reset() const { return permit_idle_reset_; }
    SendLimitState send_limit_state() const { return send_limit_; }
    void set_send_limit_state(SendLimitState state) { send_limit_ = state; }
    std::optional<Keys>& zero_rtt_keys() { return zero_rtt_keys_; }
    std::optional<OneRttKeyPhases>& one_rtt_keys() { return one_rtt_; }
    const LocalIdState& local_ids() const { return local_ids_; }
    const RemoteIdQueue& remote_ids() const { return remote_ids_; }
    const std::optional<ResetToken>& peer_reset_token() const { return peer_reset_token_; }
    TlsSession& tls() { return *tls_; }
    const TransportConfig& transport_config() const { return *transport_config_; }
    std::uint32_t version() const { return version_; }
    const ConnectionId& initial_dst_cid() const { return initial_dst_cid_; }
    const ConnectionId& local_handshake_cid() const { return local_handshake_cid_; }
    const ConnectionId& remote_handshake_cid() const { return remote_handshake_cid_; }
    const std::optional<asio::ip::address>& local_ip() const { return local_ip_; }
    congestion::LostPacketEvidence& lost_evidence() { return lost_evidence_; }
    std::uint64_t controller_instances() const { return controller_instances_; }

    void queue_endpoint_event(EndpointUpdate update) { endpoint_events_.push_back(std::move(update)); }
    void queue_application_event(ApplicationEvent event) { app_events_.push_back(std::move(event)); }
    // An event without fields, built in place.
    template <typename Event>
    void queue_application_event() {
        app_events_.emplace_back(std::in_place_type<Event>);
    }

private:
    struct AckFrequencyInFlight {
        std::uint64_t packet_number;
        Duration max_ack_delay;
    };

    bool peer_completed_address_validation() const;
    // The peer's max_udp_payload_size (its default before its parameters
    // arrive), as a datagram size.
    std::uint16_t peer_max_udp_payload() const;
    // A server whose configuration lets the client change its address.
    bool peer_may_move() const;
    // Moves to the next remote id the peer issued, retiring the ones left
    // behind; false when no spare id is held.
    bool move_to_next_remote_id(const asio::ip::udp::endpoint& remote);
    void validate_ecn_counts(Instant now, PacketNumberSpace space, std::uint64_t newly_acked, const EcnCounts& counts,
                             Instant largest_sent_time, std::uint64_t largest,
                             const std::optional<congestion::LostPacket>& snapshot);
    InFlight* in_flight_of(std::uint64_t path_id);
    bool space_has_send_keys(PacketNumberSpace space) const;
    std::size_t one_rtt_tag_length() const;
    // Stream data, a path challenge or response, or a queued datagram that
    // fits a 1-RTT packet in a datagram of `datagram_size` bytes.
    bool data_space_ready(std::size_t datagram_size);
    std::optional<Transmit> send_previous_path_challenge(Instant now, OutputBuffer& buf);

    // The stages of poll_transmit_packets, in the order it runs them.
    TransmitStep prepare_transmit(Instant now, std::size_t max_datagrams, OutputBuffer& buf, TransmitPlan& plan);
    // Asks for an ACK_FREQUENCY frame when the delay to ask for moved.
    void schedule_ack_frequency();
    // One packet of space `s`: room for it, then its header and frames.
    TransmitStep write_next_packet(Instant now, PacketNumberSpace s, OutputBuffer& buf, TransmitPlan& plan);
    SpaceBacklog space_backlog(PacketNumberSpace s, std::size_t segment_size);
    PacketIntent packet_intent(PacketNumberSpace s, TransmitPlan& plan);
    // The datagram count, anti-amplification, congestion and pacing limits
    // on opening another datagram; may turn the packet into ACKs only.
    TransmitStep admit_new_datagram(Instant now, PacketNumberSpace s, TransmitPlan& plan, PacketIntent& intent);
    // Pads and finishes the open datagram's last packet, or ends the batch.
    TransmitStep close_open_datagram(Instant now, OutputBuffer& buf, TransmitPlan& plan);
    TransmitStep open_next_datagram(PacketNumberSpace s, OutputBuffer& buf, TransmitPlan& plan);
    // False when the connection ended instead of starting the packet.
    bool begin_space_packet(Instant now, PacketNumberSpace s, OutputBuffer& buf, TransmitPlan& plan,
                            bool ack_eliciting);
    TransmitStep write_close_packet(Instant now, PacketNumberSpace s, OutputBuffer& buf, TransmitPlan& plan);
    // A PATH_RESPONSE to an address the connection is not on, alone in its
    // datagram.
    Transmit send_off_path_response(Instant now, const PathResponseQueue::Entry& response, OutputBuffer& buf,
                                    TransmitPlan& plan);
    TransmitStep write_packet_payload(Instant now, PacketNumberSpace s, OutputBuffer& buf, TransmitPlan& plan,
                                      bool ack_only);
    void finish_open_packet(Instant now, OutputBuffer& buf, TransmitPlan& plan);
    void finish_last_packet(Instant now, OutputBuffer& buf, TransmitPlan& plan);
    void settle_send_limit(Instant now, const OutputBuffer& buf, const TransmitPlan& plan);
    // A PLPMTUD probe when nothing else went out.
    TransmitStep write_mtu_probe(Instant now, OutputBuffer& buf, TransmitPlan& plan);
    std::optional<Transmit> complete_transmit(const OutputBuffer& buf, const TransmitPlan& plan);
    // Arms the loss detection timer once for the packets a poll tracked.
    void settle_loss_detection_timer(Instant now);
    void declare_lost(Instant now, PacketNumberSpace space, bool due_to_ack, const std::vector<LossCandidate>& lost,
                      std::uint64_t lost_bytes, bool persistent, const LossRule& rule);
    void handle_new_local_ids(NewLocalIds&& input);
    void on_loss_detection_timeout(Instant now);
    void on_path_validation_timeout(Instant now);
    void reset_restored_path(Instant now);
    // A new path: every space takes its adaptive loss thresholds afresh
    // from the configuration (dropping pending loss times and the
    // loss-detection deadline), or goes without; true when configured.
    bool restart_adaptive_loss_thresholds();
    void on_push_new_cid_timeout(Instant now);
    bool address_validation_complete() const;
    std::expected<void, TransportError> take_crypto_frame(PacketNumberSpace space, const Crypto& frame,
                                                          std::uint64_t payload_length);
    std::expected<void, TransportError> handle_data_frame(Instant now, const asio::ip::udp::endpoint& remote,
                                                          std::uint64_t packet_number, std::uint64_t payload_length,
                                                          Frame& frame, std::optional<Close>& pending_close);
    // A STREAM frame of a 0-RTT or 1-RTT packet.
    std::expected<void, TransportError> take_stream_frame(Stream& frame, std::uint64_t payload_length);
    std::expected<void, TransportError> take_ack_frequency(const AckFrequency& frame);
    std::expected<void, QuicConnectionError> handle_handshaking_packet(Instant now, DecodedPacket& packet);
    std::expected<void, QuicConnectionError> handle_handshake_packet(Instant now, DecodedPacket& packet);
    void handle_retry(Instant now, DecodedPacket& packet);
    std::expected<void, QuicConnectionError> handle_version_negotiation(const DecodedPacket& packet);
    void read_frames_while_closing(const DecodedPacket& packet);
    void enter_state_after_error(Instant now, const QuicConnectionError& error);
    // A sent packet forgotten without acknowledgement or loss leaves the
    // controller's and its path's in-flight figures.
    void release_from_flight(const SpaceState& sp, std::uint64_t number, const SentPacketRecord& record);

    std::shared_ptr<const EndpointSettings> endpoint_config_;
    std::shared_ptr<const TransportConfig> transport_config_;
    ConnectionSideData side_;
    std::uint32_t version_;
    ConnectionId local_handshake_cid_;
    ConnectionId remote_handshake_cid_;
    ConnectionId first_remote_cid_;
    ConnectionId initial_dst_cid_;
    std::optional<asio::ip::address> local_ip_;
    bool allow_mtu_discovery_;
    bool spin_enabled_ = false;
    bool spin_ = false;
    // Random bits for the per-packet choices (a random spin bit, a greased
    // fixed bit), drawn 32 at a time.
    std::uint32_t packet_bits_ = 0;
    std::uint8_t packet_bits_left_ = 0;

    std::unique_ptr<TlsSession> tls_;
    SharedBytes initial_token_;
    bool handshake_confirmed_ = false;
    bool peer_grease_quic_bit_ = false;
    std::uint64_t key_phase_size_ = 0;
    std::uint64_t authentication_failures_ = 0;
    std::optional<Keys> zero_rtt_keys_;
    std::optional<OneRttKeyPhases> one_rtt_;

    PathRecord path_;
    std::optional<PathRecord> previous_path_;
    // The remote id in use when the previous path was left; its challenge
    // goes out under it.
    ConnectionId previous_path_cid_;

    std::array<SpaceState, 3> spaces_;
    PacketNumberSpace highest_space_ = PacketNumberSpace::Initial;
    SkippedNumbers skip_;

    ConnectionState state_;
    std::optional<QuicConnectionError> error_;

    TimerTable timers_;
    std::optional<Duration> idle_timeout_;
    // The 1-RTT idle period, max(idle timeout, 3 PTO), with the PTO inputs
    // it came from: recomputed only when they change (an RTT sample, a new
    // maximum ACK delay) or the idle timeout is negotiated.
    struct DataIdlePeriod {
        Duration pto_base;
        Duration max_ack_delay;
        Duration period;
        bool valid = false;
    };
    DataIdlePeriod data_idle_period_;
    std::uint32_t pto_count_ = 0;
    Duration peer_max_ack_delay_ = kDefaultMaxAckDelay;
    std::optional<AckFrequencyInFlight> ack_frequency_in_flight_;
    std::uint8_t peer_ack_delay_exponent_ = kDefaultAckDelayExponent;
    Duration peer_max_ack_delay_param_ = kDefaultMaxAckDelay;
    std::optional<Duration> peer_min_ack_delay_;
    std::uint64_t next_ack_frequency_sequence_ = 0;
    // How long this endpoint may hold back an acknowledgement; the peer may
    // change it with ACK_FREQUENCY.
    Duration own_max_ack_delay_ = kDefaultMaxAckDelay;
    std::optional<std::uint64_t> last_ack_frequency_sequence_;
    std::optional<std::uint64_t> peer_max_datagram_frame_size_;
    bool ack_frequency_sent_ = false;
    PathResponseQueue path_responses_;

    LocalIdState local_ids_;
    RemoteIdQueue remote_ids_;
    std::optional<ResetToken> peer_reset_token_;
    std::optional<ConnectionId> retry_src_cid_;
    std::optional<TransportParameters> peer_params_;

    // Declared before the stream table, which keeps a pointer to it.
    EngineStreamHooks stream_hooks_;
    streams::StreamTable streams_;
    // The STREAM frames of the packet being written, reused packet to packet.
    std::vector<streams::StreamFrameRecord> stream_frames_scratch_;
    DatagramQueues datagrams_;

    RingQueue<EndpointUpdate> endpoint_events_;
    RingQueue<ApplicationEvent> app_events_;

    ConnectionCounters counters_;
    bool close_pending_ = false;
    bool permit_idle_reset_ = false;
    // A poll tracked a packet that counts in flight; the loss detection
    // timer is armed once before the poll returns.
    bool loss_timer_due_ = false;
    bool receiving_ecn_ = false;
    std::uint64_t authenticated_packets_ = 0;
    SendLimitState send_limit_ = SendLimitState::NotLimited;

    ChaChaRandom random_;

    std::uint64_t controller_instances_ = 0;
    std::uint64_t first_data_packet_of_controller_ = 0;
    congestion::LostPacketEvidence lost_evidence_;
};

}  // namespace korvane::quic
