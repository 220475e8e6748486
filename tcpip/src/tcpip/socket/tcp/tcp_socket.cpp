// TcpSocket: creation, settings, listening and closing, stream bytes,
// timers for the socket driver, and the helpers receiving and sending share.
#include "tcpip/socket/tcp/tcp_socket.hpp"

#include "tcpip/invariant/invariant.hpp"
#include "tcpip/protocol/constants.hpp"
#include "tcpip/socket/tcp/socket_log.hpp"

#include "platform/logging/logger.hpp"

#include <algorithm>
#include <bit>
#include <utility>
#include <vector>

namespace korvane::tcpip::socket::tcp {

namespace logging = platform::logging;
namespace p = protocol;
using ip_wire::SeqNumber;
using stack_time::StackDuration;
using stack_time::StackInstant;

namespace {

// Bit length of the receive buffer's capacity minus 16, within 0 ... 14.
std::uint8_t window_shift_for(std::size_t capacity) {
    const auto bits = static_cast<int>(std::bit_width(capacity));
    return static_cast<std::uint8_t>(std::clamp(bits - 16, 0, int{p::kTcpMaxWindowScale}));
}

std::optional<StackInstant> earliest(std::optional<StackInstant> a, std::optional<StackInstant> b) {
    if (!a) {
        return b;
    }
    if (!b) {
        return a;
    }
    return std::min(*a, *b);
}

}  // namespace

TcpSocket::TcpSocket(RingBuffer rx_buffer, RingBuffer tx_buffer)
    : rx_buffer_(std::move(rx_buffer)), tx_buffer_(std::move(tx_buffer)), peer_mss_(p::kTcpDefaultMss) {
    if (rx_buffer_.capacity() > kMaxReceiveBuffer) {
        invariant_failed("receiving buffer too large, cannot exceed 1 GiB");
    }
    own_win_shift_ = window_shift_for(rx_buffer_.capacity());
}

void TcpSocket::set_keep_alive(std::optional<StackDuration> interval) {
    keep_alive_ = interval;
    if (interval) {
        timer_.set_keep_alive_if_missing(stack_time::instant_at(0));
    }
}

void TcpSocket::set_timestamp_generator(std::function<std::uint32_t()> generator) {
    timestamp_generator_ = std::move(generator);
    if (!timestamp_generator_) {
        timestamps_in_use_ = false;
    }
}

std::size_t TcpSocket::effective_mss(std::size_t mtu) const {
    const std::size_t headers = ip_header_len() + p::kTcpHeaderLen;
    return std::min(peer_mss_, mtu > headers ? mtu - headers : 0);
}

delivery::DemandView TcpSocket::demand_view() const {
    return delivery::DemandView{state_ == TcpState::Established || state_ == TcpState::CloseWait, peer_window_,
                                tx_buffer_.len()};
}

std::expected<TcpSocket::DemandReport, delivery::TcpDeliveryError> TcpSocket::refresh_demand(InterfaceContext& cx,
                                                                                             bool stream_pending) {
    if (auto refreshed = delivery_.refresh_demand(cx.delivery, stream_pending, demand_view()); !refreshed) {
        return std::unexpected(refreshed.error());
    }
    return DemandReport{rtte_.rto(), effective_mss(cx.mtu)};
}

void TcpSocket::set_state(TcpState state) {
    if (state == state_) {
        return;
    }
    KTCP_TRACE("state changed", logging::field("state", fmt::format("{}=>{}", state_, state)));
    state_ = state;
}

void TcpSocket::reset() {
    reset_keeping_received();
    rx_buffer_.clear();
}

void TcpSocket::reset_keeping_received() {
    set_state(TcpState::Closed);
    timer_ = TcpTimer{};
    ack_delay_timer_.stop();
    rtte_.reset();
    scoreboard_.scoreboard_clear();
    tx_buffer_.clear();
    assembler_ = Assembler{};
    listen_local_ = IpListenEndpoint{};
    listen_remote_ = IpListenEndpoint{};
    tuple_.reset();
    snd_una_ = SeqNumber{};
    snd_nxt_ = SeqNumber{};
    rcv_nxt_ = SeqNumber{};
    last_ack_sent_.reset();
    last_win_sent_ = 0;
    peer_window_ = 0;
    peer_win_shift_.reset();
    own_win_shift_ = window_shift_for(rx_buffer_.capacity());
    peer_mss_ = p::kTcpDefaultMss;
    peer_sack_ = false;
    last_seq_received_.reset();
    last_ack_received_.reset();
    dup_acks_ = 0;
    recovery_point_.reset();
    last_received_at_.reset();
    timestamps_in_use_ = false;
    last_tsval_received_.reset();
    challenge_ack_at_ = StackInstant{};
    quick_acks_left_ = quick_ack_allowance_;
    unanswered_since_.reset();
    delivery_.reset_connection();
}

SeqNumber TcpSocket::snd_max() const {
    const std::optional<SeqNumber> highest = rtte_.highest_sent();
    return highest && *highest > snd_nxt_ ? *highest : snd_nxt_;
}

bool TcpSocket::fin_due() const {
    return state_ == TcpState::FinWait1 || state_ == TcpState::Closing || state_ == TcpState::LastAck;
}

bool TcpSocket::probing_zero_window() const {
    return peer_window_ == 0 && (snd_nxt_ < data_end() || (fin_due() && !fin_sent()));
}

bool TcpSocket::ack_owed() const {
    switch (state_) {
        case TcpState::Closed:
        case TcpState::Listen:
        case TcpState::SynSent: return false;
        default: return !last_ack_sent_ || *last_ack_sent_ != rcv_nxt_;
    }
}

std::size_t TcpSocket::receive_window() const {
    return std::min(rx_buffer_.window(), std::size_t{p::kTcpMaxWindowField} << own_win_shift_);
}

std::uint16_t TcpSocket::window_to_advertise() const {
    return static_cast<std::uint16_t>(
        std::min(rx_buffer_.window() >> own_win_shift_, std::size_t{p::kTcpMaxWindowField}));
}

bool TcpSocket::window_update_due() const {
    if (state_ < TcpState::SynSent || state_ > TcpState::FinWait2 || !last_ack_sent_) {
        return false;
    }
    const std::size_t window = window_to_advertise();
    if (window == 0) {
        return false;
    }
    const std::size_t received_since = rcv_nxt_ > *last_ack_sent_ ? (rcv_nxt_ - *last_ack_sent_) >> own_win_shift_ : 0;
    const std::size_t peer_sees = last_win_sent_ > received_since ? last_win_sent_ - received_since : 0;
    return window / 2 >= peer_sees;
}

std::size_t TcpSocket::ip_header_len() const {
    if (tuple_ && tuple_->remote.address.is_ipv6()) {
        return p::kIpv6HeaderLen;
    }
    return p::kIpv4HeaderLen;
}

TcpRepr TcpSocket::ack_segment() const {
    TcpRepr repr;
    if (tuple_) {
        repr.src_port = tuple_->local.port;
        repr.dst_port = tuple_->remote.port;
    }
    repr.seq_number = snd_nxt_;
    repr.ack_number = rcv_nxt_;
    repr.window_len = window_to_advertise();
    if (peer_sack_ && !assembler_.is_empty()) {
        // The range holding the last segment received, else the first.
        const stack_buffers::AssembledRanges ranges = assembler_.ranges(0);
        const stack_buffers::AssembledRange* chosen = &ranges[0];
        if (last_seq_received_ && *last_seq_received_ >= rcv_nxt_) {
            const std::size_t offset = *last_seq_received_ - rcv_nxt_;
            for (const stack_buffers::AssembledRange& range : ranges) {
                if (range.start <= offset && offset < range.end) {
                    chosen = &range;
                    break;
                }
            }
        }
        KTCP_TRACE("sending sACK option with current assembler ranges");
        repr.sack_ranges[0] =
            ip_wire::TcpSackRange{(rcv_nxt_ + chosen->start).to_u32(), (rcv_nxt_ + chosen->end).to_u32()};
    }
    if (timestamps_in_use_ && timestamp_generator_) {
        repr.timestamp = ip_wire::TcpTimestamp{timestamp_generator_(), last_tsval_received_.value_or(0)};
    }
    return repr;
}

IpRepr TcpSocket::ip_for(const TcpRepr& repr) const {
    return IpRepr(tuple_->local.address, tuple_->remote.address, ip_wire::IpProtocol::Tcp, repr.buffer_len(),
                  hop_limit_.value_or(kDefaultHopLimit));
}

TcpReply TcpSocket::ack_reply() {
    const TcpRepr repr = ack_segment();
    last_ack_sent_ = repr.ack_number;
    last_win_sent_ = repr.window_len;
    ack_delay_timer_.stop();
    return TcpReply{ip_for(repr), repr};
}

std::optional<TcpReply> TcpSocket::challenge_ack(const InterfaceContext& cx) {
    if (challenge_ack_at_ > cx.now) {
        return std::nullopt;
    }
    challenge_ack_at_ = cx.now + kChallengeAckInterval;
    return ack_reply();
}

std::optional<StackInstant> TcpSocket::idle_timeout_at() const {
    if (!timeout_ || !last_received_at_) {
        return std::nullopt;
    }
    return *last_received_at_ + *timeout_;
}

std::optional<StackInstant> TcpSocket::give_up_at() const {
    if (!unanswered_since_) {
        return std::nullopt;
    }
    return *unanswered_since_ + p::kTcpGiveUpAfter;
}

void TcpSocket::close_if_timed_out(StackInstant now) {
    if (!tuple_ || state_ == TcpState::Closed) {
        return;
    }
    const std::optional<StackInstant> idle_end = idle_timeout_at();
    const std::optional<StackInstant> give_up = give_up_at();
    if (idle_end && now >= *idle_end) {
        KTCP_DEBUG("timeout exceeded", logging::field("reason", "idle"));
        set_state(TcpState::Closed);
    } else if (give_up && now >= *give_up) {
        KTCP_DEBUG("timeout exceeded", logging::field("reason", "retransmissions unanswered"));
        set_state(TcpState::Closed);
    }
}

void TcpSocket::latch(InterfaceContext& cx, std::expected<void, delivery::TcpDeliveryError> result) {
    if (!result) {
        cx.latch_delivery_error(result.error());
    }
}

void TcpSocket::log_event(logging::Level level, std::string_view message,
                          std::initializer_list<logging::Field> fields) const {
    std::vector<logging::Field> all;
    all.reserve(fields.size() + 2);
    if (tuple_) {
        all.push_back(logging::field("local", tuple_->local));
        all.push_back(logging::field("remote", tuple_->remote));
    }
    all.insert(all.end(), fields.begin(), fields.end());
    logging::dispatch(logging::Event{kSocketLogTarget, level, message, std::move(all)});
}

std::expected<void, TcpListenError> TcpSocket::listen_for(const IpListenEndpoint& local,
                                                          const IpListenEndpoint& remote) {
    if (local.port == 0 || remote.port == 0) {
        return std::unexpected(TcpListenError::Unaddressable);
    }
    if (local.address && remote.address && local.address->version() != remote.address->version()) {
        return std::unexpected(TcpListenError::Unaddressable);
    }
    if (state_ == TcpState::Listen && listen_local_ == local) {
        listen_remote_ = remote;
        return {};
    }
    if (state_ != TcpState::Closed && state_ != TcpState::TimeWait) {
        return std::unexpected(TcpListenError::InvalidState);
    }
    reset();
    listen_local_ = local;
    listen_remote_ = remote;
    set_state(TcpState::Listen);
    return {};
}

void TcpSocket::begin_close() {
    switch (state_) {
        case TcpState::Listen:
        case TcpState::SynSent: set_state(TcpState::Closed); break;
        case TcpState::SynReceived:
        case TcpState::Established: set_state(TcpState::FinWait1); break;
        case TcpState::CloseWait: set_state(TcpState::LastAck); break;
        default: break;
    }
}

void TcpSocket::abort_connection() {
    set_state(TcpState::Closed);
}

bool TcpSocket::matches_segment(const IpRepr& ip, const TcpRepr& tcp) const {
    if (state_ == TcpState::Closed) {
        return false;
    }
    if (state_ == TcpState::Listen) {
        return !tcp.ack_number && tcp.dst_port == listen_local_.port &&
               (!listen_local_.address || *listen_local_.address == ip.dst_addr()) &&
               tcp.src_port == listen_remote_.port &&
               (!listen_remote_.address || *listen_remote_.address == ip.src_addr());
    }
    return tuple_ && tuple_->local == IpEndpoint{ip.dst_addr(), tcp.dst_port} &&
           tuple_->remote == IpEndpoint{ip.src_addr(), tcp.src_port};
}

std::expected<std::size_t, TcpSendError> TcpSocket::send_slice(std::span<const std::uint8_t> data) {
    if (state_ != TcpState::Established && state_ != TcpState::CloseWait) {
        return std::unexpected(TcpSendError::InvalidState);
    }
    return tx_buffer_.push_slice(data);
}

std::expected<std::size_t, TcpSendError> TcpSocket::enqueue_from_stream(RingBuffer& source, std::size_t max) {
    if (state_ != TcpState::Established && state_ != TcpState::CloseWait) {
        return std::unexpected(TcpSendError::InvalidState);
    }
    return tx_buffer_.move_from(source, max);
}

namespace {

// Whether a socket in `state` holding `held` received bytes can be read:
// InvalidState without a connection that receives, Finished once the
// peer's FIN has been read up to.
std::expected<void, TcpRecvError> receive_allowed(TcpState state, std::size_t held) {
    if (held > 0) {
        return {};
    }
    switch (state) {
        case TcpState::Established:
        case TcpState::FinWait1:
        case TcpState::FinWait2: return {};
        case TcpState::CloseWait:
        case TcpState::Closing:
        case TcpState::LastAck:
        case TcpState::TimeWait: return std::unexpected(TcpRecvError::Finished);
        default: return std::unexpected(TcpRecvError::InvalidState);
    }
}

}  // namespace

std::expected<std::size_t, TcpRecvError> TcpSocket::recv_slice(std::span<std::uint8_t> data) {
    if (auto allowed = receive_allowed(state_, rx_buffer_.len()); !allowed) {
        return std::unexpected(allowed.error());
    }
    std::size_t taken = 0;
    while (taken < data.size() && !rx_buffer_.is_empty()) {
        const std::span<const std::uint8_t> run = rx_buffer_.take_contiguous(data.size() - taken);
        std::copy(run.begin(), run.end(), data.begin() + static_cast<std::ptrdiff_t>(taken));
        taken += run.size();
    }
    return taken;
}

std::expected<std::size_t, TcpRecvError> TcpSocket::dequeue_into(RingBuffer& destination, std::size_t max) {
    if (auto allowed = receive_allowed(state_, rx_buffer_.len()); !allowed) {
        return std::unexpected(allowed.error());
    }
    return destination.move_from(rx_buffer_, max);
}

void TcpSocket::end_time_wait() {
    KTCP_TRACE("TIME-WAIT timer expired");
    // The peer's bytes that nobody has read yet stay readable: the
    // connection's end does not take back what was acknowledged.
    reset_keeping_received();
}

void TcpSocket::service_timers(StackInstant now) {
    if (tuple_ && !last_received_at_) {
        last_received_at_ = now;
    }
    if (timer_.close_due(now)) {
        end_time_wait();
        return;
    }
    close_if_timed_out(now);
}

std::optional<StackInstant> TcpSocket::next_deadline() const {
    return earliest(earliest(timer_.deadline(), idle_timeout_at()), give_up_at());
}

PollAt TcpSocket::next_poll(StackInstant now, std::size_t mtu) const {
    if (!tuple_) {
        return PollAt::on_ingress();
    }
    if (state_ == TcpState::Closed || timer_.is_fast_retransmit() || can_send_now(mtu) || window_update_due() ||
        (ack_owed() && !ack_delay_timer_.waiting_at(now))) {
        return PollAt::now();
    }
    std::optional<StackInstant> at = next_deadline();
    if (ack_owed()) {
        at = earliest(at, ack_delay_timer_.deadline());
    }
    return at ? PollAt::at(*at) : PollAt::on_ingress();
}

std::size_t segment_len(const TcpRepr& tcp) {
    const bool flag = tcp.control == ip_wire::SegmentControl::Syn || tcp.control == ip_wire::SegmentControl::Fin;
    return tcp.payload.size() + (flag ? 1 : 0);
}

TcpReply rst_reply(const IpRepr& ip, const TcpRepr& tcp) {
    TcpRepr repr;
    repr.src_port = tcp.dst_port;
    repr.dst_port = tcp.src_port;
    repr.control = ip_wire::SegmentControl::Rst;
    if (tcp.ack_number) {
        repr.seq_number = *tcp.ack_number;
    } else {
        repr.ack_number = tcp.seq_number + segment_len(tcp);
    }
    return TcpReply{
        IpRepr(ip.dst_addr(), ip.src_addr(), ip_wire::IpProtocol::Tcp, repr.buffer_len(), TcpSocket::kDefaultHopLimit),
        repr};
}

}  // namespace korvane::tcpip::socket::tcp
