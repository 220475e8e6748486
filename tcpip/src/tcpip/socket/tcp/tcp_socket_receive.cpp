// TcpSocket: segment arrival (RFC 9293, section 3.10.7, in its order) with
// this stack's acceptance answers, ACK processing, reassembly and the
// acknowledgement schedule.
#include "tcpip/protocol/constants.hpp"
#include "tcpip/socket/tcp/socket_log.hpp"
#include "tcpip/socket/tcp/tcp_socket.hpp"

#include "platform/logging/logger.hpp"

#include <algorithm>

namespace korvane::tcpip::socket::tcp {

namespace logging = platform::logging;
namespace p = protocol;
using ip_wire::SegmentControl;
using ip_wire::SeqNumber;
using stack_time::StackDuration;
using stack_time::StackInstant;

// Writes the payload of a plain in-order segment ahead of the receive buffer's committed bytes,
// before handle_segment has judged the segment. Neither rcv_nxt_ nor the assembler moves here, so
// a segment that is dropped later leaves the stream where it was. The assembler must be empty:
// otherwise the space ahead may already hold out-of-order bytes that this write would replace.
std::optional<std::uint16_t> TcpSocket::stage_payload(const TcpRepr& tcp) {
    const bool in_order_data =
        (state_ == TcpState::Established || state_ == TcpState::FinWait1 || state_ == TcpState::FinWait2) &&
        (tcp.control == SegmentControl::None || tcp.control == SegmentControl::Psh) && tcp.ack_number.has_value() &&
        !tcp.payload.empty() && tcp.seq_number == rcv_nxt_ && assembler_.is_empty() &&
        tcp.payload.size() <= receive_window();
    if (!in_order_data) {
        return std::nullopt;
    }
    return rx_buffer_.write_ahead_summed(tcp.payload);
}

// Filters by state first, then by window, and only then lets RST, SYN, acknowledgement and text
// take effect, in that order. A returned reply is to be sent now; an empty result means the
// segment was dropped or that whatever is due leaves later through produce.
std::optional<TcpReply> TcpSocket::handle_segment(InterfaceContext& cx, const IpRepr& ip, const TcpRepr& tcp,
                                                  PayloadStaged staged) {
    if (!matches_segment(ip, tcp)) {
        return std::nullopt;
    }
    const bool rst = tcp.control == SegmentControl::Rst;
    switch (state_) {
        case TcpState::Listen:
            // A reset or anything but a SYN is dropped without answer.
            return tcp.control == SegmentControl::Syn ? handle_syn_in_listen(cx, ip, tcp) : std::nullopt;
        case TcpState::SynSent: return handle_syn_sent(cx, ip, tcp);
        case TcpState::SynReceived:
            // A reset needs no acceptable ACK here; it goes straight to the window check below.
            if (rst) {
                break;
            }
            if (!tcp.ack_number) {
                KTCP_DEBUG("expecting an ACK");
                return std::nullopt;
            }
            // Our SYN took one sequence number and snd_una_ still stands on it, so only its exact
            // successor completes the handshake: with an initial number of 1000 the ACK must be
            // 1001.
            if (*tcp.ack_number != snd_una_ + 1) {
                KTCP_DEBUG("unacceptable ACK in response to SYN|ACK");
                return rst_reply(ip, tcp);
            }
            break;
        default:
            if (!rst && !tcp.ack_number) {
                KTCP_DEBUG("expecting an ACK");
                return std::nullopt;
            }
            break;
    }

    // The outer optional says whether the segment is finished with, the inner one whether it gets
    // a reply. An empty outer value means acceptable; a set outer value with an empty inner one
    // means a silent drop.
    if (std::optional<std::optional<TcpReply>> answer = check_window(cx, ip, tcp)) {
        return *answer;
    }
    // Recorded only after the window check, so an unacceptable segment does not count as a sign of
    // life from the peer.
    last_received_at_ = cx.now;
    if (rst) {
        handle_rst();
        return std::nullopt;
    }
    if (tcp.control == SegmentControl::Syn) {
        // RFC 5961, section 4: a SYN on a synchronised connection, in the
        // window or not, only gets a challenge ACK.
        KTCP_DEBUG("received SYN on a synchronised connection, will send challenge ACK");
        return challenge_ack(cx);
    }
    if (timestamps_in_use_ && tcp.timestamp) {
        last_tsval_received_ = tcp.timestamp->tsval;
    }

    // A segment whose data the assembler cannot place is dropped whole,
    // before anything of it takes effect.
    const bool takes_text = state_ == TcpState::SynReceived || state_ == TcpState::Established ||
                            state_ == TcpState::FinWait1 || state_ == TcpState::FinWait2;
    // The insertion is tried on a copy, leaving assembler_ untouched if it fails. SYN-RECEIVED
    // counts as taking text because process_ack can move the socket to ESTABLISHED before
    // process_text runs on this same segment, and process_text relies on this trial having passed.
    if (takes_text) {
        const TextPlacement placement = place_text(tcp);
        Assembler trial = assembler_;
        if (!placement.data.empty() && !trial.insert_then_pop_front(placement.offset, placement.data.size())) {
            KTCP_DEBUG("assembler: too many holes", logging::field("octets", placement.data.size()),
                       logging::field("offset", placement.offset));
            return std::nullopt;
        }
    }

    // Read before process_text changes the assembler, so that schedule_ack can still tell that
    // this segment closed a gap.
    const bool assembler_was_empty = assembler_.is_empty();
    // From here on ack_number is set: resets have returned above, and the switch on the state has
    // dropped other segments without one. process_ack dereferences it unchecked.
    switch (process_ack(cx, tcp)) {
        case AckOutcome::Stop: return std::nullopt;
        case AckOutcome::Challenge: return challenge_ack(cx);
        case AckOutcome::Continue: break;
    }
    // A bare ACK is never acknowledged in turn; otherwise two peers would keep answering each
    // other.
    if (tcp.payload.empty() && tcp.control != SegmentControl::Fin) {
        return std::nullopt;
    }
    process_text(cx, tcp, staged);
    return schedule_ack(cx, assembler_was_empty);
}

// Fixes what the connection may use from the options of the peer's SYN. Both callers turn away an
// MSS option of zero first, so an MSS of zero is not stored from the option.
void TcpSocket::apply_syn_options(const TcpRepr& tcp) {
    peer_mss_ = tcp.max_seg_size.value_or(p::kTcpDefaultMss);
    // Scaling holds only if both sides offer it. Without the peer's option our own shift falls to
    // 0 too, and the empty peer_win_shift_ later keeps the option out of our SYN|ACK. An offered
    // shift of 0 is different: it stays set and still permits scaling.
    if (tcp.window_scale) {
        peer_win_shift_ = std::min(*tcp.window_scale, p::kTcpMaxWindowScale);
    } else {
        peer_win_shift_.reset();
        own_win_shift_ = 0;
    }
    peer_sack_ = tcp.sack_permitted;
    // Timestamps need both a local clock source and the option in the peer's SYN.
    timestamps_in_use_ = timestamp_generator_ && tcp.timestamp;
    if (tcp.timestamp) {
        last_tsval_received_ = tcp.timestamp->tsval;
    }
    // The window of a SYN is never scaled.
    peer_window_ = tcp.window_len;
}

// Turns the listener itself into the connection, clearing what an earlier one left in the
// estimators and the scoreboard. No reply is returned: the SYN|ACK is built by produce, which sees
// SYN-RECEIVED with snd_nxt_ equal to snd_una_.
std::optional<TcpReply> TcpSocket::handle_syn_in_listen(InterfaceContext& cx, const IpRepr& ip, const TcpRepr& tcp) {
    // An absent MSS option compares unequal to 0 and passes; only an explicit zero is refused,
    // before any state has changed.
    if (tcp.max_seg_size == 0) {
        KTCP_TRACE("received SYNACK with zero MSS, ignoring");
        return std::nullopt;
    }
    rtte_.reset();
    recovery_point_.reset();
    scoreboard_.scoreboard_clear();
    delivery_.reset_connection();
    // The segment's destination is our local end and its source the remote one.
    tuple_ = TcpTuple{IpEndpoint{ip.dst_addr(), tcp.dst_port}, IpEndpoint{ip.src_addr(), tcp.src_port}};
    KTCP_TRACE("received SYN");
    const SeqNumber iss = SeqNumber::from_u32(cx.rand.next_u32());
    snd_una_ = iss;
    snd_nxt_ = iss;
    // The peer's SYN takes one sequence number, so a SYN numbered 5000 makes 5001 the first byte
    // expected.
    rcv_nxt_ = tcp.seq_number + 1;
    apply_syn_options(tcp);
    last_received_at_ = cx.now;
    set_state(TcpState::SynReceived);
    return std::nullopt;
}

// Handles the answer to our own SYN. There is no receive window to check against yet, so the ACK
// number is what ties a segment to this attempt; snd_nxt_ is one past the SYN once it has been
// sent.
std::optional<TcpReply> TcpSocket::handle_syn_sent(InterfaceContext& cx, const IpRepr& ip, const TcpRepr& tcp) {
    const std::optional<SeqNumber> ack = tcp.ack_number;
    if (tcp.control == SegmentControl::Rst) {
        // A reset counts only if it acknowledges our SYN; any other one must not end the attempt.
        if (!ack) {
            KTCP_DEBUG("unacceptable RST (expecting RST|ACK) in response to initial SYN");
            return std::nullopt;
        }
        if (*ack != snd_nxt_) {
            KTCP_DEBUG("unacceptable RST|ACK in response to initial SYN");
            return std::nullopt;
        }
        handle_rst();
        return std::nullopt;
    }
    if (tcp.control != SegmentControl::Syn) {
        if (!ack) {
            KTCP_DEBUG("expecting a SYN|ACK");
            return std::nullopt;
        }
        if (*ack != snd_nxt_) {
            KTCP_DEBUG("expecting a SYN|ACK, received an ACK with the wrong ack_number, sending RST.");
            return rst_reply(ip, tcp);
        }
        KTCP_DEBUG("expecting a SYN|ACK, received an ACK with the right ack_number, ignoring.");
        return std::nullopt;
    }
    // A SYN without an ACK passes this test on purpose, since it is the other half of a
    // simultaneous open handled below.
    if (ack && *ack != snd_nxt_) {
        KTCP_DEBUG("unacceptable SYN|ACK in response to initial SYN");
        return rst_reply(ip, tcp);
    }
    if (tcp.max_seg_size == 0) {
        KTCP_TRACE("received SYNACK with zero MSS, ignoring");
        return std::nullopt;
    }
    apply_syn_options(tcp);
    rcv_nxt_ = tcp.seq_number + 1;
    last_received_at_ = cx.now;
    if (!ack) {
        // Simultaneous open: our SYN goes out again as SYN|ACK.
        snd_nxt_ = snd_una_;
        // With snd_nxt_ back at snd_una_, plan_data treats the SYN as not in flight and plans it
        // again.
        set_state(TcpState::SynReceived);
        return std::nullopt;
    }
    if (const std::optional<StackDuration> rtt = rtte_.sample_on_ack(cx.now, *ack)) {
        latch(cx, delivery_.record_rtt_sample(cx.delivery, *rtt, cx.now));
    }
    // The SYN carries no data, hence zero bytes delivered and a data start one past it. This has
    // to run before snd_una_ moves, because the start is derived from the old value.
    latch(cx, delivery_.account_ack(cx.delivery, *ack, snd_una_ + 1, 0, cx.now));
    snd_una_ = *ack;
    set_state(TcpState::Established);
    timer_.set_for_idle(cx.now, keep_alive_);
    // No reply is returned from here, so the delay timer is forced to have produce send the final
    // ACK of the handshake without waiting.
    ack_delay_timer_.force();
    return std::nullopt;
}

// Tests whether the segment touches the receive window. With rcv_nxt_ 1000 and a window of 500,
// 100 bytes at 950 pass because they reach 1050, while 100 bytes at 900 end exactly at 1000 and
// fail. An empty segment at 1499 passes and one at 1500 does not. With a zero window only an empty
// segment exactly at rcv_nxt_ is accepted.
std::optional<std::optional<TcpReply>> TcpSocket::check_window(InterfaceContext& cx, const IpRepr&,
                                                               const TcpRepr& tcp) {
    const std::size_t length = segment_len(tcp);
    const std::size_t window = receive_window();
    const SeqNumber seq = tcp.seq_number;
    const SeqNumber window_end = rcv_nxt_ + window;
    bool acceptable = false;
    if (length == 0) {
        acceptable = window == 0 ? seq == rcv_nxt_ : seq >= rcv_nxt_ && seq < window_end;
    } else if (window > 0) {
        acceptable = seq < window_end && seq + length > rcv_nxt_;
    }
    if (acceptable) {
        return std::nullopt;
    }
    if (tcp.control == SegmentControl::Rst) {
        return std::optional<TcpReply>{};  // Never answered.
    }
    if (length > 0 && window == 0) {
        KTCP_DEBUG("non-zero-length segment with zero receive window, will only send an ACK");
    } else if (length == 0 && seq == rcv_nxt_ - 1) {
        KTCP_DEBUG("received a keep-alive or window probe packet, will send an ACK");
    } else if (length == 0) {
        KTCP_DEBUG(window > 0 ? "zero-length segment not inside window, will send an ACK."
                              : "zero-length segment not inside zero-length window, will send an ACK.");
    } else {
        KTCP_DEBUG("segment not in receive window, will send challenge ACK",
                   logging::field("segment", fmt::format("{}..{}", seq, seq + length)),
                   logging::field("window", fmt::format("{}..{}", rcv_nxt_, window_end)));
    }
    // A FIN the peer repeats lies before rcv_nxt_ and therefore ends up here. The linger starts
    // over, leaving time for the new ACK to be lost and asked for again.
    if (state_ == TcpState::TimeWait) {
        timer_.set_for_close(cx.now, kTimeWaitLinger);
    }
    return challenge_ack(cx);
}

void TcpSocket::handle_rst() {
    KTCP_TRACE("received RST");
    // The endpoints are copied first because reset() runs before they are put back. A listener
    // bound to a particular remote address does not come this way and closes like any other
    // connection.
    if (state_ == TcpState::SynReceived && !listen_remote_.address) {
        // Listening for any peer: back to LISTEN for the next SYN.
        const IpListenEndpoint local = listen_local_;
        const IpListenEndpoint remote = listen_remote_;
        reset();
        listen_local_ = local;
        listen_remote_ = remote;
        set_state(TcpState::Listen);
        return;
    }
    set_state(TcpState::Closed);
    // Without a tuple produce returns at once. If it stayed set, CLOSED would make produce send a
    // reset in answer to the peer's reset.
    tuple_.reset();
}

// Applies the acknowledgement, SACK and window of an accepted segment, then updates the state, the
// duplicate count and the timers. Several values are derived from the old snd_una_, buffer length
// and peer window, so they are computed up front, before any of these change.
TcpSocket::AckOutcome TcpSocket::process_ack(InterfaceContext& cx, const TcpRepr& tcp) {
    const StackInstant now = cx.now;
    const SeqNumber ack = *tcp.ack_number;
    // The limit is the highest number sent and not snd_nxt_, because a retransmission moves
    // snd_nxt_ back to snd_una_ while ACKs for the earlier transmission can still arrive.
    const SeqNumber highest = snd_max();
    if (ack > highest) {
        KTCP_DEBUG("unacceptable ACK of data never sent, will send challenge ACK", logging::field("ack", ack),
                   logging::field("highest_sent", highest));
        return AckOutcome::Challenge;
    }
    if (ack < snd_una_) {
        return AckOutcome::Continue;  // An old acknowledgement: its number and window tell nothing new.
    }

    // The header field counts in units of the negotiated shift: 1000 with a shift of 7 means
    // 128000 bytes.
    const std::size_t segment_window = std::size_t{tcp.window_len} << peer_win_shift_.value_or(0);
    const bool window_unchanged = segment_window == peer_window_;
    const SeqNumber una_before = snd_una_;
    const std::size_t acked = ack - snd_una_;
    const bool syn_acked = state_ == TcpState::SynReceived && acked > 0;
    const bool fin_acked = fin_sent() && ack == data_end() + 1;
    // SYN and FIN take sequence numbers but no room in tx_buffer_. If the last 100 bytes and the
    // FIN are acknowledged together, acked is 101 while only 100 bytes may be discarded.
    const std::size_t data_acked = acked - (syn_acked ? 1 : 0) - (fin_acked ? 1 : 0);
    // In SYN-RECEIVED snd_una_ is still the number of the SYN, so the first buffered byte comes
    // one later.
    const SeqNumber data_start = una_before + (state_ == TcpState::SynReceived ? 1 : 0);
    // Bounding by the buffered bytes keeps the FIN's number out of the scoreboard. The length must
    // be read before discard_front shortens the buffer.
    const SeqNumber right_edge = std::min(highest, data_start + tx_buffer_.len());

    if (fin_acked) {
        KTCP_TRACE("received ACK of FIN");
    }
    if (data_acked > 0) {
        tx_buffer_.discard_front(data_acked);
        KTCP_TRACE("tx buffer: dequeueing", logging::field("octets", data_acked),
                   logging::field("now", tx_buffer_.len()));
    }
    snd_una_ = ack;
    // After a retransmission has pulled snd_nxt_ back to 1000, an ACK of 3000 moves it to 3000, so
    // bytes the peer already has are not sent again.
    snd_nxt_ = std::max(snd_nxt_, ack);
    const std::optional<StackDuration> rtt = rtte_.sample_on_ack(now, ack);
    if (rtt) {
        latch(cx, delivery_.record_rtt_sample(cx.delivery, *rtt, cx.now));
    }
    if (peer_sack_) {
        scoreboard_.update(ack, right_edge, tcp.sack_ranges);
        if (const std::optional<std::uint32_t> dsack = detect_dsack(ack, highest, tcp.sack_ranges)) {
            latch(cx, delivery_.count_dsack(cx.delivery, *dsack));
        }
    }
    if (acked > 0) {
        latch(cx, delivery_.account_ack(cx.delivery, ack, data_start, data_acked, now));
    }
    peer_window_ = segment_window;

    if (syn_acked) {
        set_state(TcpState::Established);
    }
    if (fin_acked) {
        // An ACK of our FIN is applied before the segment's own FIN is looked at. A segment
        // bringing both therefore passes through FIN-WAIT-2 here and reaches TIME-WAIT in
        // process_text.
        switch (state_) {
            case TcpState::FinWait1: set_state(TcpState::FinWait2); break;
            case TcpState::Closing:
                set_state(TcpState::TimeWait);
                timer_.set_for_close(now, kTimeWaitLinger);
                break;
            case TcpState::LastAck:
                // Both sides are done: nothing more to send, not even a reset.
                set_state(TcpState::Closed);
                tuple_.reset();
                return AckOutcome::Stop;
            default: break;
        }
    }

    // Duplicate acknowledgements (RFC 5681, section 2).
    const bool duplicate = tcp.payload.empty() && tcp.control != SegmentControl::Fin && last_ack_received_ == ack &&
                           window_unchanged && snd_max() > snd_una_;
    // The first ACK with a given number takes the other branch and is remembered there; counting
    // starts with its first repetition. A changed window makes it a window update, which says
    // nothing about loss.
    if (duplicate) {
        // The counter stops at 255, as wrapping to 0 would take it back below the threshold in the
        // middle of a loss.
        const bool saturated = dup_acks_ == UINT8_MAX;
        dup_acks_ = saturated ? dup_acks_ : static_cast<std::uint8_t>(dup_acks_ + 1);
        KTCP_DEBUG("received duplicate ACK", logging::field("seq", ack),
                   logging::field("duplicate_nr", fmt::format("{}{}", dup_acks_, saturated ? "+" : "")));
        if (dup_acks_ >= p::kTcpDupAckThreshold) {
            // recovery_point_ is the highest number sent when the last retransmission began.
            // Duplicates up to it belong to the loss already under repair and must not start
            // another one, except when the ACK stands exactly on it and SACK shows data received
            // beyond, which points to a new loss.
            const bool covered = recovery_point_ && ack <= *recovery_point_;
            const bool sacked_beyond =
                recovery_point_ && ack == *recovery_point_ && scoreboard_.has_range_beyond(*recovery_point_);
            if (!covered || sacked_beyond) {
                timer_.set_for_fast_retransmit();
                KTCP_DEBUG("started fast retransmit");
            }
        }
    } else {
        if (dup_acks_ > 0) {
            dup_acks_ = 0;
            KTCP_DEBUG("reset duplicate ACK count");
        }
        last_ack_received_ = ack;
        // Recovery ends only once the ACK passes the point; an ACK equal to it is still covered by
        // the check above.
        if (recovery_point_ && ack > *recovery_point_) {
            recovery_point_.reset();
        }
    }

    // The retransmission timer.
    if (state_ >= TcpState::SynReceived && state_ <= TcpState::LastAck && !timer_.close()) {
        const SeqNumber outstanding_end = snd_max();
        if (acked > 0 && ack < outstanding_end) {
            const TcpTimer::Retransmit* running = timer_.retransmit();
            // A backed-off delay survives until a fresh round-trip sample arrives: with 4 s
            // running and an RTO of 1 s, an ACK without a sample restarts 4 s and one with a
            // sample 1 s.
            const StackDuration delay = rtt || !running || running->delay < rtte_.rto() ? rtte_.rto() : running->delay;
            timer_.set_for_retransmit(now, delay);
        } else if (ack == outstanding_end) {
            timer_.set_for_idle(now, keep_alive_);
        }
        // Data may be outstanding while plan_data finds nothing to send. With an idle timer
        // nothing would then trigger its retransmission, so the timer is armed here.
        if (peer_sack_ && timer_.idle() && outstanding_end > ack && !can_send_now(cx.mtu)) {
            timer_.set_for_retransmit(now, rtte_.rto());
        }
    }

    // The peer answered: new data acknowledged, its window closed (it is
    // alive but full), or nothing of ours outstanding.
    if (acked > 0 || tcp.window_len == 0 || snd_una_ == snd_max()) {
        unanswered_since_.reset();
    }
    return AckOutcome::Continue;
}

// Cuts the payload to the part that is new and fits, with its distance from rcv_nxt_, changing
// nothing. Handle_segment uses it for the trial and process_text for the real insertion; both get
// the same result because rcv_nxt_ and the receive buffer do not change in between.
TcpSocket::TextPlacement TcpSocket::place_text(const TcpRepr& tcp) const {
    std::span<const std::uint8_t> payload = tcp.payload;
    std::size_t offset = 0;
    if (tcp.seq_number < rcv_nxt_) {
        const std::size_t old = rcv_nxt_ - tcp.seq_number;
        // With rcv_nxt_ 1000, 150 bytes at 900 lose their first 100 and the other 50 land at
        // offset 0. The minimum covers a payload that is old throughout, which becomes empty.
        payload = payload.subspan(std::min(old, payload.size()));
    } else {
        offset = tcp.seq_number - rcv_nxt_;
    }
    const std::size_t free = rx_buffer_.window();
    if (offset >= free) {
        return TextPlacement{offset, {}};
    }
    // With 400 bytes free, 200 bytes at offset 300 are cut to their first 100. The rest is not
    // acknowledged, so the peer has to send it again.
    return TextPlacement{offset, payload.first(std::min(payload.size(), free - offset))};
}

void TcpSocket::process_text(InterfaceContext& cx, const TcpRepr& tcp, PayloadStaged staged) {
    if (state_ != TcpState::Established && state_ != TcpState::FinWait1 && state_ != TcpState::FinWait2) {
        return;  // The peer's FIN came before: any further text is ignored.
    }
    const TextPlacement placement = place_text(tcp);
    if (!tcp.payload.empty()) {
        last_seq_received_ = tcp.seq_number;
    }
    if (!placement.data.empty()) {
        // Staged bytes are already where this placement puts them: the
        // whole payload at the write position, which nothing since has
        // moved.
        const bool in_place = staged == PayloadStaged::Yes && placement.offset == 0 &&
                              placement.data.data() == tcp.payload.data() &&
                              placement.data.size() == tcp.payload.size();
        if (!in_place) {
            rx_buffer_.write_ahead(placement.offset, placement.data);
        }
        // Checked before the segment took effect.
        const std::size_t in_order = *assembler_.insert_then_pop_front(placement.offset, placement.data.size());
        KTCP_TRACE("assembler", logging::field("ranges", assembler_));
        if (in_order > 0) {
            rx_buffer_.commit_ahead(in_order);
            // in_order can exceed this segment's size when it fills a gap, since ranges received
            // earlier become contiguous with it. The buffer commit and rcv_nxt_ must advance by
            // the same amount.
            rcv_nxt_ += in_order;
            KTCP_TRACE("rx buffer: enqueueing", logging::field("octets", in_order),
                       logging::field("now", rx_buffer_.len()));
        }
    }
    if (tcp.control != SegmentControl::Fin) {
        return;
    }
    // The FIN takes effect only when everything before it has arrived. It is not remembered
    // otherwise, so the peer must repeat it. 100 bytes and a FIN at 1000 need rcv_nxt_ at 1100,
    // which then becomes 1101 for the FIN itself.
    if (tcp.seq_number + tcp.payload.size() != rcv_nxt_) {
        KTCP_DEBUG("ignoring FIN because we don't have full data yet.", logging::field("window_start", rcv_nxt_),
                   logging::field("segment_start", tcp.seq_number));
        return;
    }
    rcv_nxt_ += 1;
    switch (state_) {
        case TcpState::Established: set_state(TcpState::CloseWait); break;
        case TcpState::FinWait1: set_state(TcpState::Closing); break;
        case TcpState::FinWait2:
            set_state(TcpState::TimeWait);
            timer_.set_for_close(cx.now, kTimeWaitLinger);
            break;
        default: break;
    }
}

// Either returns an ACK to send now or leaves it to the delay timer, which produce consults, so
// that the ACK can travel on outgoing data.
std::optional<TcpReply> TcpSocket::schedule_ack(const InterfaceContext& cx, bool assembler_was_empty) {
    // RFC 5681, section 4.2: an out-of-order segment, or one that fills a
    // gap, is acknowledged at once (with its SACK block).
    if (!assembler_.is_empty() || !assembler_was_empty) {
        KTCP_TRACE("ACKing out-of-order segment");
        return ack_reply();
    }
    if (!ack_delay_) {
        KTCP_TRACE("ACKing incoming segment");
        return ack_reply();
    }
    // Counts received sequence numbers not yet acknowledged. Before any ACK was sent it counts as
    // 1, and the comparison keeps the result from going below zero.
    const std::size_t unacknowledged =
        !last_ack_sent_ ? 1 : (rcv_nxt_ > *last_ack_sent_ ? rcv_nxt_ - *last_ack_sent_ : 0);
    if (quick_acks_left_ > 0 && unacknowledged > 0) {
        --quick_acks_left_;
        ack_delay_timer_.force();
        KTCP_TRACE("quick ACK", logging::field("quick_acks_left", quick_acks_left_));
        return std::nullopt;
    }
    if (ack_delay_timer_.is_forced()) {
        KTCP_TRACE("delayed ack timer already force-expired");
    } else if (!ack_delay_timer_.deadline()) {
        // Started only when no deadline is set; restarting it on each segment would let a steady
        // stream postpone the ACK.
        ack_delay_timer_.start(cx.now + *ack_delay_);
        KTCP_TRACE("starting delayed ack timer");
    } else if (unacknowledged >= peer_mss_) {
        ack_delay_timer_.force();
        KTCP_TRACE("delayed ack timer already started, forcing expiry");
    } else {
        KTCP_TRACE("waiting until delayed ack timer expires");
    }
    return std::nullopt;
}

}  // namespace korvane::tcpip::socket::tcp
