// One TCP connection endpoint of the user-space stack, for the interface
// that feeds it segments and takes its output and for the socket driver
// that moves stream bytes and drives its timers.
//
// The socket is pure: segments come in through `handle_segment`, at most
// one segment goes out per `produce_segment` (a run of data segments per
// `produce_burst`), and the time, the MTU and the
// random state come from the caller's `InterfaceContext`. It follows RFC
// 9293 (state machine, acceptance tests, sequence arithmetic) with window
// scaling (RFC 7323), SACK (RFC 2018), D-SACK detection (RFC 2883), the
// retransmission timer of RFC 6298 and challenge ACKs (RFC 5961, section
// 4), plus this stack's choices: challenge ACKs at most once a second,
// quick ACKs for the first segments then a 10 ms delay, TIME-WAIT of 10 s,
// and giving a connection up when retransmissions or window probes go
// unanswered for 100 s (RFC 9293, section 3.8.3). The stack never opens
// connections itself: sockets enter LISTEN through `listen_for`. Handling
// and emission allocate nothing.
#pragma once

#include "tcpip/ip_wire/ip_address.hpp"
#include "tcpip/ip_wire/ip_repr.hpp"
#include "tcpip/ip_wire/seq_number.hpp"
#include "tcpip/ip_wire/tcp.hpp"
#include "tcpip/socket/tcp/delivery/delivery_membership.hpp"
#include "tcpip/socket/tcp/interface_context.hpp"
#include "tcpip/socket/tcp/rto_estimator.hpp"
#include "tcpip/socket/tcp/sack_scoreboard.hpp"
#include "tcpip/socket/tcp/tcp_socket_errors.hpp"
#include "tcpip/socket/tcp/tcp_state.hpp"
#include "tcpip/socket/tcp/tcp_timer.hpp"
#include "tcpip/stack_buffers/assembler.hpp"
#include "tcpip/stack_buffers/ring_buffer.hpp"
#include "tcpip/stack_time/stack_clock.hpp"

#include "platform/logging/event.hpp"
#include "platform/logging/level.hpp"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <initializer_list>
#include <optional>
#include <span>
#include <string_view>
#include <type_traits>

namespace korvane::tcpip::socket::tcp {

using ip_wire::IpEndpoint;
using ip_wire::IpListenEndpoint;
using ip_wire::IpRepr;
using ip_wire::TcpRepr;
using stack_buffers::Assembler;
using stack_buffers::RingBuffer;

// The two endpoints of a connection.
struct TcpTuple {
    IpEndpoint local;
    IpEndpoint remote;

    friend bool operator==(const TcpTuple&, const TcpTuple&) = default;
};

// A segment to send at once with its IP header: an acknowledgement or a
// reset, never carrying data.
struct TcpReply {
    IpRepr ip;
    TcpRepr tcp;
};

// When a socket next needs the interface: now, at an instant, or only once
// a segment arrives.
class PollAt {
public:
    static PollAt now() { return PollAt(Kind::Now, {}); }
    static PollAt at(stack_time::StackInstant instant) { return PollAt(Kind::Time, instant); }
    static PollAt on_ingress() { return PollAt(Kind::Ingress, {}); }

    bool is_now() const { return kind_ == Kind::Now; }
    bool is_ingress() const { return kind_ == Kind::Ingress; }
    // The instant of `at`; none for the other two.
    std::optional<stack_time::StackInstant> instant() const {
        return kind_ == Kind::Time ? std::optional(instant_) : std::nullopt;
    }

    friend bool operator==(const PollAt&, const PollAt&) = default;

private:
    enum class Kind : std::uint8_t { Now, Time, Ingress };
    PollAt(Kind kind, stack_time::StackInstant instant) : kind_(kind), instant_(instant) {}
    Kind kind_;
    stack_time::StackInstant instant_;
};

// The device had no transmit permit for a segment; the socket builds the
// same segment again at its next emission.
struct DeviceExhausted {
    // "device exhausted".
    std::string_view message() const { return "device exhausted"; }
    friend bool operator==(DeviceExhausted, DeviceExhausted) = default;
};

// Hands one segment with its IP header to the device. A reference to a
// callable that lives for the call it is passed to.
class EmitSegment {
public:
    using Result = std::expected<void, DeviceExhausted>;

    template <typename F>
    requires(!std::is_same_v<std::remove_cvref_t<F>, EmitSegment> &&
             std::is_invocable_r_v<Result, F&, const IpRepr&, const TcpRepr&>)
        EmitSegment(F&& emit)  // NOLINT(bugprone-forwarding-reference-overload): the copy is excluded above
        : object_(const_cast<void*>(static_cast<const void*>(&emit))),
          call_([](void* object, const IpRepr& ip, const TcpRepr& tcp) -> Result {
              return (*static_cast<std::remove_reference_t<F>*>(object))(ip, tcp);
          }) {}

    Result operator()(const IpRepr& ip, const TcpRepr& tcp) const { return call_(object_, ip, tcp); }

private:
    void* object_;
    Result (*call_)(void*, const IpRepr&, const TcpRepr&);
};

class TcpSocket {
public:
    // The largest receive buffer (2^30 bytes).
    static constexpr std::size_t kMaxReceiveBuffer = std::size_t{1} << 30;
    // How long TIME-WAIT lasts.
    static constexpr stack_time::StackDuration kTimeWaitLinger = std::chrono::seconds(10);
    // The ACK delay a new socket starts with.
    static constexpr stack_time::StackDuration kDefaultAckDelay = std::chrono::milliseconds(10);
    // Out-of-window answers and challenge ACKs leave at most once per this.
    static constexpr stack_time::StackDuration kChallengeAckInterval = std::chrono::seconds(1);
    // The hop limit of segments when the socket sets none.
    static constexpr std::uint8_t kDefaultHopLimit = 64;

    // A CLOSED socket over the two buffers. A receive buffer above
    // `kMaxReceiveBuffer` stops the program with "receiving buffer too
    // large, cannot exceed 1 GiB" (the stack's settings never ask for one).
    TcpSocket(RingBuffer rx_buffer, RingBuffer tx_buffer);

    // --- Settings (kept across resets) ---
    void set_nagle_enabled(bool enabled) { nagle_ = enabled; }
    // None: every segment that needs an acknowledgement gets one at once.
    void set_ack_delay(std::optional<stack_time::StackDuration> delay) { ack_delay_ = delay; }
    // On an idle timer without a keep-alive instant, a keep-alive falls due
    // at once.
    void set_keep_alive(std::optional<stack_time::StackDuration> interval);
    // The idle timeout, counted from the last segment of the peer.
    void set_timeout(std::optional<stack_time::StackDuration> timeout) { timeout_ = timeout; }
    void set_hop_limit(std::optional<std::uint8_t> hop_limit) { hop_limit_ = hop_limit; }
    // How many of a connection's first segments with new data are
    // acknowledged without delay.
    void set_quick_ack_allowance(std::uint8_t allowance) { quick_ack_allowance_ = allowance; }
    // Source of the TSval of outgoing timestamps; empty: no timestamps.
    void set_timestamp_generator(std::function<std::uint32_t()> generator);

    bool nagle_enabled() const { return nagle_; }
    std::optional<stack_time::StackDuration> ack_delay() const { return ack_delay_; }
    std::optional<stack_time::StackDuration> keep_alive() const { return keep_alive_; }
    std::optional<stack_time::StackDuration> timeout() const { return timeout_; }
    std::optional<std::uint8_t> hop_limit() const { return hop_limit_; }

    // --- State ---
    TcpState state() const { return state_; }
    const std::optional<TcpTuple>& tuple() const { return tuple_; }
    const IpListenEndpoint& listen_local() const { return listen_local_; }
    const IpListenEndpoint& listen_remote() const { return listen_remote_; }
    // SND.UNA, SND.NXT and RCV.NXT.
    ip_wire::SeqNumber send_unacknowledged() const { return snd_una_; }
    ip_wire::SeqNumber send_next() const { return snd_nxt_; }
    ip_wire::SeqNumber receive_next() const { return rcv_nxt_; }
    // The peer's window in bytes, scaled.
    std::size_t peer_window() const { return peer_window_; }
    std::size_t peer_mss() const { return peer_mss_; }
    bool peer_sack_permitted() const { return peer_sack_; }
    std::uint8_t own_window_shift() const { return own_win_shift_; }
    std::optional<ip_wire::SeqNumber> recovery_point() const { return recovery_point_; }
    std::uint8_t duplicate_acks() const { return dup_acks_; }
    // The payload of a full segment: the peer's MSS within the MTU.
    std::size_t effective_mss(std::size_t mtu) const;
    stack_time::StackDuration rto() const { return rtte_.rto(); }
    const RtoEstimator& rtt_estimator() const { return rtte_; }
    const SackScoreboard& scoreboard() const { return scoreboard_; }
    const Assembler& assembler() const { return assembler_; }
    const TcpTimer& timer() const { return timer_; }
    const DelayedAckTimer& ack_delay_timer() const { return ack_delay_timer_; }
    const delivery::DeliveryMembership& delivery() const { return delivery_; }
    delivery::DeliveryMembership& delivery() { return delivery_; }
    // What the delivery group's demand rule reads.
    delivery::DemandView demand_view() const;
    // What the socket driver learns of a socket at each pass.
    struct DemandReport {
        stack_time::StackDuration rto;
        std::size_t effective_mss = 0;
    };
    // The socket driver's pass: records whether the application's write
    // buffer holds bytes, updates the demand flag and gives the RTO and
    // effective MSS for the peer's snapshot.
    std::expected<DemandReport, delivery::TcpDeliveryError> refresh_demand(InterfaceContext& cx, bool stream_pending);

    // Bytes waiting to be sent or acknowledged, and bytes received and not
    // yet taken.
    std::size_t send_queue() const { return tx_buffer_.len(); }
    std::size_t recv_queue() const { return rx_buffer_.len(); }
    std::size_t send_capacity() const { return tx_buffer_.capacity(); }
    std::size_t recv_capacity() const { return rx_buffer_.capacity(); }

    // --- Connection set-up and tear-down ---
    // Enters LISTEN for SYNs from `remote` to `local`. Both need a port and,
    // when both name an address, addresses of one family (else
    // Unaddressable). Allowed from CLOSED or TIME-WAIT (the socket resets
    // first); in LISTEN on the same local endpoint the remote endpoint is
    // replaced; anything else is InvalidState.
    std::expected<void, TcpListenError> listen_for(const IpListenEndpoint& local, const IpListenEndpoint& remote);
    // LISTEN and SYN-SENT go to CLOSED; SYN-RECEIVED and ESTABLISHED to
    // FIN-WAIT-1; CLOSE-WAIT to LAST-ACK; other states are unchanged.
    void begin_close();
    // CLOSED; the next emission sends RST|ACK.
    void abort_connection();

    // --- Segments ---
    // Whether this socket takes the segment: in LISTEN a segment without ACK
    // to the local endpoint from the remote one; in other states (but
    // CLOSED) one whose four endpoints equal the tuple.
    bool matches_segment(const IpRepr& ip, const TcpRepr& tcp) const;
    // For a segment the socket matches that is plain in-order data into
    // free receive space (ESTABLISHED, FIN-WAIT-1 or FIN-WAIT-2; an ACK and
    // no SYN, FIN or RST; a payload that starts at RCV.NXT with nothing
    // held out of order and fits the receive window whole): copies the
    // payload to the receive buffer's write position without committing it
    // and gives its Internet checksum sum, so that a receiver that verifies
    // the checksum reads the payload once. Nothing of the socket changes;
    // the segment takes effect only through `handle_segment` with
    // `PayloadStaged::Yes`, and staged bytes of a segment never handled are
    // overwritten by the next. None, and nothing copied, for any other
    // segment: it is checked first and then handled as it comes.
    std::optional<std::uint16_t> stage_payload(const TcpRepr& tcp);
    // Whether `stage_payload` gave a sum for this very segment just before.
    enum class PayloadStaged : bool { No, Yes };
    // Processes a segment the socket matches; gives the acknowledgement or
    // reset to send at once, if any. No segment makes the socket fail.
    std::optional<TcpReply> handle_segment(InterfaceContext& cx, const IpRepr& ip, const TcpRepr& tcp,
                                           PayloadStaged staged = PayloadStaged::No);
    // Builds at most one segment and hands it to `emit`. True when a segment
    // left; DeviceExhausted (nothing changed) when the device refused it.
    std::expected<bool, DeviceExhausted> produce_segment(InterfaceContext& cx, EmitSegment emit);
    // What one `produce_burst` sent, and whether the device refused a
    // segment (that segment is built again next time).
    struct Burst {
        std::size_t segments = 0;
        bool exhausted = false;
    };
    // `produce_segment`, then, while the segment that left carried data and
    // more data can be sent at once (within the peer's window and the send
    // buffer), the next data segment: at most `limit` segments, and none
    // more once those after the first carried `bytes` payload bytes. The
    // segments are those that as many `produce_segment` calls at the same
    // instant would build.
    Burst produce_burst(InterfaceContext& cx, EmitSegment emit, std::size_t limit, std::size_t bytes);
    // When the socket next wants `produce_segment`.
    PollAt next_poll(const InterfaceContext& cx) const { return next_poll(cx.now, cx.mtu); }
    // The same at `now` on a device of `mtu`.
    PollAt next_poll(stack_time::StackInstant now, std::size_t mtu) const;

    // --- Stream bytes ---
    // Queue bytes to send (ESTABLISHED and CLOSE-WAIT only); the count taken.
    std::expected<std::size_t, TcpSendError> send_slice(std::span<const std::uint8_t> data);
    // Moves up to `max` bytes from a stream's write buffer into the send
    // buffer (ESTABLISHED and CLOSE-WAIT only); the count moved.
    std::expected<std::size_t, TcpSendError> enqueue_from_stream(RingBuffer& source, std::size_t max);
    // Takes received bytes; Finished once the peer closed and all was read.
    std::expected<std::size_t, TcpRecvError> recv_slice(std::span<std::uint8_t> data);
    // Moves up to `max` received bytes into `destination` (a stream's read
    // buffer); the count moved.
    std::expected<std::size_t, TcpRecvError> dequeue_into(RingBuffer& destination, std::size_t max);

    // --- Timers for the socket driver ---
    // Marks the time of last activity when unset, closes on the idle
    // timeout or when the peer stopped answering, and resets a socket whose
    // TIME-WAIT has ended.
    void service_timers(stack_time::StackInstant now);
    // The earliest keep-alive, idle-timeout, retransmission, give-up or
    // close instant.
    std::optional<stack_time::StackInstant> next_deadline() const;

private:
    // The next data, SYN or FIN segment to send, if one can be sent now.
    struct DataPlan {
        ip_wire::SeqNumber seq;
        std::size_t offset = 0;  // into the send buffer
        std::size_t size = 0;
        bool syn = false;
        bool fin = false;
    };
    // `options`: the option bytes the segment carries.
    std::optional<DataPlan> plan_data(std::size_t mtu, std::size_t options) const;
    bool can_send_now(std::size_t mtu) const { return plan_data(mtu, option_len()).has_value(); }
    // The option bytes (padded) of a segment other than SYN: a SACK block
    // and timestamps, when in use.
    std::size_t option_len() const;

    // Where a segment's payload goes: `offset` bytes past RCV.NXT, and the
    // bytes that are new and fit the receive buffer.
    struct TextPlacement {
        std::size_t offset = 0;
        std::span<const std::uint8_t> data;
    };
    enum class AckOutcome : std::uint8_t { Continue, Stop, Challenge };

    // --- Receiving (tcp_socket_receive.cpp) ---
    // MSS, window scale, SACK-permitted and timestamps of the peer's SYN.
    void apply_syn_options(const TcpRepr& tcp);
    TextPlacement place_text(const TcpRepr& tcp) const;
    std::optional<TcpReply> handle_syn_in_listen(InterfaceContext& cx, const IpRepr& ip, const TcpRepr& tcp);
    std::optional<TcpReply> handle_syn_sent(InterfaceContext& cx, const IpRepr& ip, const TcpRepr& tcp);
    // The acceptance test of RFC 9293 (section 3.10.7.4); gives the answer
    // to an unacceptable segment, or none for an acceptable one.
    std::optional<std::optional<TcpReply>> check_window(InterfaceContext& cx, const IpRepr& ip, const TcpRepr& tcp);
    void handle_rst();
    // ACK processing: send buffer, RTT, scoreboard, delivery, state,
    // duplicate ACKs and the retransmission timer.
    AckOutcome process_ack(InterfaceContext& cx, const TcpRepr& tcp);
    void process_text(InterfaceContext& cx, const TcpRepr& tcp, PayloadStaged staged);
    // Acknowledges a segment that occupied sequence space: at once, by a
    // quick ACK, or through the delayed-ACK timer.
    std::optional<TcpReply> schedule_ack(const InterfaceContext& cx, bool assembler_was_empty);

    // --- Sending (tcp_socket_send.cpp) ---
    void fire_retransmission(InterfaceContext& cx, delivery::RetransmissionKind kind);
    // One segment; `next` carries in the data plan worked out after the
    // previous segment of a burst (none: work it out) and carries out the
    // plan after this one, when it sent data and more can follow at once.
    std::expected<bool, DeviceExhausted> produce(InterfaceContext& cx, const EmitSegment& emit,
                                                 std::optional<DataPlan>& next);
    // What a sent segment changes; gives the plan of the next data segment
    // after a segment that carried data, when one can be sent at once.
    std::optional<DataPlan> after_emission(InterfaceContext& cx, const TcpRepr& repr, bool keep_alive);
    // The payload of a full segment once `options` bytes of options are
    // carried.
    std::size_t max_payload(std::size_t mtu, std::size_t options) const;

    // --- Shared (tcp_socket.cpp) ---
    void set_state(TcpState state);
    // Back to CLOSED with nothing of the connection left.
    void reset();
    // The same, but received bytes not yet read stay in the receive buffer.
    void reset_keeping_received();
    // TIME-WAIT is over: CLOSED, keeping received bytes not yet read.
    void end_time_wait();
    // The highest sequence sent so far: SND.NXT or above after a
    // retransmission pulled SND.NXT back.
    ip_wire::SeqNumber snd_max() const;
    // The sequence just past the send buffer's data.
    ip_wire::SeqNumber data_end() const { return snd_una_ + tx_buffer_.len(); }
    bool fin_due() const;
    bool fin_sent() const { return fin_due() && snd_max() > data_end(); }
    // Bytes or a FIN not yet sent while the peer's window is closed.
    bool probing_zero_window() const;
    bool ack_owed() const;
    // The receive window: free space, as far as the scaled window field
    // reaches.
    std::size_t receive_window() const;
    // The window field of a segment other than SYN.
    std::uint16_t window_to_advertise() const;
    bool window_update_due() const;
    std::size_t ip_header_len() const;
    // An acknowledgement at SND.NXT with the current window, SACK block and
    // timestamp; the caller fills in ports.
    TcpRepr ack_segment() const;
    // `repr` from the tuple's local endpoint to its remote one.
    IpRepr ip_for(const TcpRepr& repr) const;
    // An acknowledgement to send at once; it counts as sent.
    TcpReply ack_reply();
    // The acknowledgement for unacceptable segments and SYNs in a
    // synchronised state, at most once per `kChallengeAckInterval`.
    std::optional<TcpReply> challenge_ack(const InterfaceContext& cx);
    std::optional<stack_time::StackInstant> idle_timeout_at() const;
    std::optional<stack_time::StackInstant> give_up_at() const;
    // Idle timeout or give-up: "timeout exceeded" and CLOSED.
    void close_if_timed_out(stack_time::StackInstant now);
    void latch(InterfaceContext& cx, std::expected<void, delivery::TcpDeliveryError> result);
    void log_event(platform::logging::Level level, std::string_view message,
                   std::initializer_list<platform::logging::Field> fields) const;

    TcpState state_ = TcpState::Closed;
    TcpTimer timer_;
    DelayedAckTimer ack_delay_timer_;
    RtoEstimator rtte_;
    SackScoreboard scoreboard_;
    RingBuffer rx_buffer_;
    RingBuffer tx_buffer_;
    Assembler assembler_;
    IpListenEndpoint listen_local_;
    IpListenEndpoint listen_remote_;
    std::optional<TcpTuple> tuple_;
    ip_wire::SeqNumber snd_una_;
    ip_wire::SeqNumber snd_nxt_;
    ip_wire::SeqNumber rcv_nxt_;
    std::optional<ip_wire::SeqNumber> last_ack_sent_;
    std::uint16_t last_win_sent_ = 0;
    std::size_t peer_window_ = 0;
    std::optional<std::uint8_t> peer_win_shift_;
    std::uint8_t own_win_shift_ = 0;
    std::size_t peer_mss_;
    bool peer_sack_ = false;
    std::optional<ip_wire::SeqNumber> last_seq_received_;
    std::optional<ip_wire::SeqNumber> last_ack_received_;
    std::uint8_t dup_acks_ = 0;
    std::optional<ip_wire::SeqNumber> recovery_point_;
    std::optional<stack_time::StackInstant> last_received_at_;
    bool timestamps_in_use_ = false;
    std::optional<std::uint32_t> last_tsval_received_;
    stack_time::StackInstant challenge_ack_at_{};
    std::uint8_t quick_acks_left_ = 0;
    // Since when retransmissions or window probes have gone unanswered.
    std::optional<stack_time::StackInstant> unanswered_since_;

    std::optional<stack_time::StackDuration> timeout_;
    std::optional<stack_time::StackDuration> keep_alive_;
    std::optional<stack_time::StackDuration> ack_delay_ = kDefaultAckDelay;
    std::optional<std::uint8_t> hop_limit_;
    bool nagle_ = true;
    std::function<std::uint32_t()> timestamp_generator_;
    std::uint8_t quick_ack_allowance_ = 0;

    delivery::DeliveryMembership delivery_;
};

// The sequence space a segment occupies: its payload, plus one for SYN or
// FIN.
std::size_t segment_len(const TcpRepr& tcp);

// The reset that answers a segment no socket takes (RFC 9293, section
// 3.10.7.1), from its destination to its source with hop limit 64: RST at
// the segment's ACK number when it has one, else RST|ACK at sequence 0
// acknowledging the segment's sequence plus its length.
TcpReply rst_reply(const IpRepr& ip, const TcpRepr& tcp);

}  // namespace korvane::tcpip::socket::tcp
