// TcpSocket: building the next segment (retransmissions first when their
// timer expired, then data or flags, acknowledgements, window updates,
// resets and keep-alives) and what a sent segment changes.
#include "tcpip/protocol/constants.hpp"
#include "tcpip/socket/tcp/socket_log.hpp"
#include "tcpip/socket/tcp/tcp_socket.hpp"

#include "platform/logging/logger.hpp"

#include <algorithm>
#include <array>

namespace korvane::tcpip::socket::tcp {

namespace logging = platform::logging;
namespace p = protocol;
using ip_wire::SegmentControl;
using ip_wire::SeqNumber;
using stack_time::StackDuration;
using stack_time::StackInstant;

namespace {

// The byte a keep-alive carries.
constexpr std::array<std::uint8_t, 1> kKeepAliveByte{0};

// Used for the trace line only. The reset, FIN and PSH names include ACK without checking
// ack_number; only the SYN is tested for it.
std::string_view flags_of(const TcpRepr& repr) {
    switch (repr.control) {
        case SegmentControl::Syn: return repr.ack_number ? "SYN|ACK" : "SYN";
        case SegmentControl::Fin: return "FIN|ACK";
        case SegmentControl::Rst: return "RST|ACK";
        case SegmentControl::Psh: return "PSH|ACK";
        case SegmentControl::None: break;
    }
    return "ACK";
}

// Orders the reasons for sending when there is no data plan. Only KeepAlive is read again after
// the choice, as the other kinds follow from the state and the plan.
enum class Outgoing : std::uint8_t { Data, Acknowledge, WindowUpdate, Reset, KeepAlive };

}  // namespace

std::size_t TcpSocket::option_len() const {
    std::size_t len = 0;
    if (peer_sack_ && !assembler_.is_empty()) {
        len += p::kTcpOptSackBaseLen + p::kTcpOptSackBlockLen;
    }
    if (timestamps_in_use_ && timestamp_generator_) {
        len += p::kTcpOptTimestampsLen;
    }
    // Rounds up to whole 32-bit words, as the TCP header length requires: 10 becomes 12 and 12
    // stays 12.
    return (len + 3) / 4 * 4;
}

std::size_t TcpSocket::max_payload(std::size_t mtu, std::size_t options) const {
    const std::size_t mss = effective_mss(mtu);
    // The sizes are unsigned, so options larger than the MSS must give 0 and not wrap to a huge
    // length.
    return mss > options ? mss - options : 0;
}

// Picks the next SYN, data or FIN to send without changing anything, so it can be asked ahead of
// time. An empty result means that the windows, Nagle or the state leave nothing to send.
std::optional<TcpSocket::DataPlan> TcpSocket::plan_data(std::size_t mtu, std::size_t options) const {
    switch (state_) {
        case TcpState::SynSent:
        case TcpState::SynReceived:
            // The SYN, while it is not in flight.
            if (snd_nxt_ != snd_una_) {
                return std::nullopt;
            }
            return DataPlan{snd_una_, 0, 0, true, false};
        case TcpState::Established:
        case TcpState::FinWait1:
        case TcpState::Closing:
        case TcpState::CloseWait:
        case TcpState::LastAck: break;
        default: return std::nullopt;
    }
    const SeqNumber next = peer_sack_ ? scoreboard_.scoreboard_skip(snd_nxt_) : snd_nxt_;
    const SeqNumber end = data_end();
    if (next > end) {
        return std::nullopt;  // The FIN is out.
    }
    // tx_buffer_ begins at snd_una_, because process_ack discards acknowledged bytes whenever it
    // moves that number.
    const std::size_t offset = next - snd_una_;
    const SeqNumber window_limit = snd_una_ + std::min(peer_window_, tx_buffer_.len());
    const std::size_t full = max_payload(mtu, options);
    // With snd_una_ 1000, a peer window of 3000 and 5000 bytes buffered, the limit is 4000; from
    // 3500 only 500 bytes go out even if a full segment is larger. The comparison matters when the
    // peer has shrunk its window below what was already sent.
    std::size_t size = next < window_limit ? std::min(window_limit - next, full) : 0;
    if (peer_sack_) {
        size = scoreboard_.scoreboard_limit(next, size);
    }
    // Nagle: new data short of a full segment waits while data is in flight.
    const SeqNumber highest = snd_max();
    // Bytes below the highest number sent are retransmissions and are never held back here.
    if (nagle_ && size > 0 && size < full && next >= highest && highest > snd_una_) {
        size = 0;
    }
    // The buffer may hand out fewer bytes than asked for in one piece. The real length is taken,
    // so the FIN test below sees where this segment truly ends.
    size = tx_buffer_.peek_contiguous(offset, size).size();
    // The FIN goes with the segment that reaches the end of the data, or alone when no data is
    // left. A closed peer window does not hold back a FIN on its own.
    const bool fin = fin_due() && next + size == end;
    if (size == 0 && !fin) {
        return std::nullopt;
    }
    return DataPlan{next, offset, size, false, fin};
}

std::expected<bool, DeviceExhausted> TcpSocket::produce_segment(InterfaceContext& cx, EmitSegment emit) {
    std::optional<DataPlan> next;
    return produce(cx, emit, next);
}

TcpSocket::Burst TcpSocket::produce_burst(InterfaceContext& cx, EmitSegment emit, std::size_t limit,
                                          std::size_t bytes) {
    Burst burst;
    std::optional<DataPlan> next;
    std::size_t sent_bytes = 0;
    while (burst.segments < limit) {
        // Read before the call, because produce takes the plan out of next and puts the following
        // one in its place.
        const std::size_t planned = next ? next->size : 0;
        const auto sent = produce(cx, emit, next);
        if (!sent) {
            // Segments already sent stay counted in the burst; the flag only tells that the device
            // stopped it.
            burst.exhausted = true;
            break;
        }
        if (!*sent) {
            break;
        }
        ++burst.segments;
        sent_bytes += planned;
        // Only data follows data: anything else waits for the next call.
        if (!next || next->syn || sent_bytes >= bytes) {
            break;
        }
    }
    return burst;
}

// Sends at most one segment. True means one was sent, false that nothing is due, and an error
// comes from emit. The plan passed in next is consumed, and after a data segment next holds the
// plan for the one to follow.
std::expected<bool, DeviceExhausted> TcpSocket::produce(InterfaceContext& cx, const EmitSegment& emit,
                                                        std::optional<DataPlan>& next) {
    std::optional<DataPlan> carried = std::exchange(next, std::nullopt);
    if (!tuple_) {
        return false;
    }
    const StackInstant now = cx.now;
    if (!last_received_at_) {
        last_received_at_ = now;
    }
    if (timer_.close_due(now)) {
        end_time_wait();
        return false;
    }
    // Comes before the choice of segment, so a connection closed here can send its reset in this
    // same call.
    close_if_timed_out(now);

    if (state_ != TcpState::Closed) {
        if (timer_.expired_retransmit(now)) {
            fire_retransmission(cx, delivery::RetransmissionKind::Timeout);
            // The retransmission has moved snd_nxt_ back to snd_una_, so a plan made earlier no
            // longer names the next bytes to send.
            carried.reset();
        } else if (timer_.is_fast_retransmit() && !(carried || can_send_now(cx.mtu))) {
            fire_retransmission(cx, delivery::RetransmissionKind::Fast);
            carried.reset();
        }
    }

    const std::optional<DataPlan> plan = carried ? carried : plan_data(cx.mtu, option_len());
    Outgoing outgoing = Outgoing::Data;
    if (plan) {
        KTCP_TRACE("outgoing segment will send data or flags");
    } else if (!ack_owed() || ack_delay_timer_.waiting_at(now)) {
        if (window_update_due()) {
            KTCP_TRACE("outgoing segment will update window");
            outgoing = Outgoing::WindowUpdate;
        } else if (state_ == TcpState::Closed) {
            KTCP_TRACE("outgoing segment will abort connection");
            outgoing = Outgoing::Reset;
        } else if (timer_.keep_alive_due(now)) {
            KTCP_TRACE("keep-alive timer expired");
            outgoing = Outgoing::KeepAlive;
        } else {
            return false;
        }
    } else {
        KTCP_TRACE("outgoing segment will acknowledge");
        outgoing = Outgoing::Acknowledge;
    }

    TcpRepr repr = ack_segment();
    // The state decides here, not outgoing, so a closed socket sends a reset even when the segment
    // was chosen as an acknowledgement.
    if (state_ == TcpState::Closed) {
        repr.control = SegmentControl::Rst;
        repr.sack_ranges = {};
    } else if (plan && plan->syn) {
        repr.control = SegmentControl::Syn;
        repr.sack_ranges = {};
        repr.window_len = static_cast<std::uint16_t>(std::min(rx_buffer_.window(), std::size_t{p::kTcpMaxWindowField}));
        // An MTU of 1500 with a 20-byte IP header and a 20-byte TCP header announces 1460. Options
        // are not deducted here; max_payload takes them off when data is sent.
        repr.max_seg_size = static_cast<std::uint16_t>(cx.mtu - ip_header_len() - p::kTcpHeaderLen);
        // The first SYN has nothing to acknowledge and offers window scaling and SACK itself. A
        // SYN|ACK may only confirm what the peer's SYN offered.
        if (state_ == TcpState::SynSent) {
            repr.ack_number.reset();
            repr.window_scale = own_win_shift_;
            repr.sack_permitted = true;
            if (timestamp_generator_) {
                repr.timestamp = ip_wire::TcpTimestamp{timestamp_generator_(), 0};
            }
        } else {
            if (peer_win_shift_) {
                repr.window_scale = own_win_shift_;
            }
            repr.sack_permitted = peer_sack_;
        }
    } else if (plan) {
        repr.seq_number = plan->seq;
        repr.payload = tx_buffer_.peek_contiguous(plan->offset, plan->size);
        if (!repr.payload.empty()) {
            KTCP_TRACE("tx buffer: sending", logging::field("octets", repr.payload.size()),
                       logging::field("offset", plan->offset));
        }
        if (plan->fin) {
            repr.control = SegmentControl::Fin;
        } else if (!repr.payload.empty() && (state_ == TcpState::Established || state_ == TcpState::CloseWait)) {
            repr.control = SegmentControl::Psh;
        }
    } else if (outgoing == Outgoing::KeepAlive) {
        KTCP_TRACE("sending a keep-alive");
        // The number just below snd_una_ is already acknowledged, so the peer finds the byte
        // outside its window and answers with an ACK. With snd_una_ 1000 the byte is numbered 999.
        repr.seq_number = snd_una_ - 1;
        repr.payload = kKeepAliveByte;
    }
    KTCP_TRACE("sending", logging::field("flags", flags_of(repr)));

    // On failure after_emission is not reached, so snd_nxt_ and the ACK bookkeeping do not count
    // the segment as sent and a later call can build it again.
    if (EmitSegment::Result sent = emit(ip_for(repr), repr); !sent) {
        return std::unexpected(sent.error());
    }
    next = after_emission(cx, repr, outgoing == Outgoing::KeepAlive);
    return true;
}

// Sends nothing itself: it moves snd_nxt_ back to snd_una_ so that plan_data starts over from the
// oldest unacknowledged number. The old timer's values are copied first because the timer is
// replaced below.
void TcpSocket::fire_retransmission(InterfaceContext& cx, delivery::RetransmissionKind kind) {
    const StackInstant now = cx.now;
    StackDuration delay(0);
    StackInstant expired_at{};
    StackDuration since_armed(0);
    if (const TcpTimer::Retransmit* timer = timer_.retransmit()) {
        delay = timer->delay;
        expired_at = timer->expires_at;
        // The timer was armed at its expiry minus its delay. Armed at 100 ms with a delay of 200
        // ms and handled at 310 ms, it gives 210 ms.
        since_armed = now - expired_at + delay;
    }
    const bool timeout = kind == delivery::RetransmissionKind::Timeout;
    latch(cx, delivery_.classify_retransmission(cx.delivery, kind, timeout ? delay : StackDuration(0),
                                                timeout ? expired_at : StackInstant{}, now));
    if (timeout) {
        rtte_.retransmit_backoff(delay);
        // After a timeout everything from snd_una_ is sent again, as a peer may drop data it has
        // only reported by SACK. A fast retransmission keeps the scoreboard and so skips the
        // reported ranges.
        scoreboard_.scoreboard_clear();
    }
    KTCP_DEBUG("retransmitting", logging::field("at", fmt::format("t+{}ms", timeout ? since_armed.count() / 1000 : 0)));
    snd_nxt_ = snd_una_;
    timer_.set_for_idle(now, keep_alive_);
    recovery_point_ = rtte_.highest_sent().value_or(snd_una_);
    // Armed only if something is outstanding. The RTO is read after the backoff above, so a
    // timeout waits with the updated value.
    if (*recovery_point_ > snd_una_) {
        timer_.set_for_retransmit(now, rtte_.rto());
    }
    // An ACK arriving now could belong to either transmission, so it must not yield a round-trip
    // time.
    rtte_.abandon_rtt_sample();
}

// Records a segment that emit has accepted and returns the plan to carry on with, if data was
// sent.
std::optional<TcpSocket::DataPlan> TcpSocket::after_emission(InterfaceContext& cx, const TcpRepr& repr,
                                                             bool keep_alive) {
    const StackInstant now = cx.now;
    // The keep-alive byte is old sequence space. Counted as one byte it would set snd_nxt_ back to
    // snd_una_ and make data in flight look unsent.
    const std::size_t length = keep_alive ? 0 : segment_len(repr);
    const std::optional<SeqNumber> highest_before = rtte_.highest_sent();
    if (!keep_alive) {
        latch(cx, delivery_.record_sent(cx.delivery, repr.seq_number, repr.payload.size(), now));
    }
    if (repr.control == ip_wire::SegmentControl::Syn) {
        latch(cx, delivery_.decide_idle_start(cx.delivery));
    }
    if (timer_.idle()) {
        timer_.set_for_idle(now, keep_alive_);
    }
    // Whatever the segment was for, its ACK number settles the acknowledgement owed, so a pending
    // delay is cancelled.
    if (repr.ack_number) {
        if (ack_delay_timer_.is_forced()) {
            KTCP_TRACE("stop delayed ack timer (was force-expired)");
        } else if (ack_delay_timer_.deadline()) {
            KTCP_TRACE("stop delayed ack timer");
        }
        ack_delay_timer_.stop();
        last_ack_sent_ = repr.ack_number;
        last_win_sent_ = repr.window_len;
    }
    std::optional<DataPlan> next;
    if (length > 0) {
        snd_nxt_ = repr.seq_number + length;
        rtte_.start_rtt_sample(now, snd_nxt_);
        next = plan_data(cx.mtu, option_len());
        // The retransmission timer starts when no further segment is planned. One already running
        // keeps its deadline, so sending more does not postpone the recovery of older data.
        if (!next && !timer_.retransmit_running(now) && !timer_.close() && !timer_.is_fast_retransmit()) {
            timer_.set_for_retransmit(now, rtte_.rto());
        }
        if (highest_before && repr.seq_number < *highest_before && !unanswered_since_) {
            unanswered_since_ = now;  // A retransmission is out.
        }
    }
    if (keep_alive && probing_zero_window() && !unanswered_since_) {
        unanswered_since_ = now;  // A window probe is out.
    }
    latch(cx, delivery_.update_demand_after_send(cx.delivery, demand_view()));
    // Dropping the tuple makes the next produce return at once, so the reset goes out a single
    // time.
    if (state_ == TcpState::Closed) {
        tuple_.reset();  // The reset is out.
        return std::nullopt;
    }
    // After a SYN, a bare FIN or a keep-alive no plan is carried over, which ends a burst.
    return repr.payload.empty() ? std::nullopt : next;
}

}  // namespace korvane::tcpip::socket::tcp
