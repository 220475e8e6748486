// A TCP socket's membership in its peer's delivery group: the hooks the
// socket calls as it sends, takes acknowledgements, retransmits, measures
// round trips, sees D-SACK reports and starts a connection afresh.
//
// The group accounting behind these hooks is not built yet. Until it is,
// the membership keeps the most recent calls with their arguments, in
// order, so that the socket's tests can check which calls it makes and
// when; every hook succeeds unless a test asked for a refusal. Recording
// never allocates.
#pragma once

#include "tcpip/ip_wire/seq_number.hpp"
#include "tcpip/socket/tcp/delivery/tcp_delivery_error.hpp"
#include "tcpip/stack_time/stack_clock.hpp"

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <variant>
#include <vector>

namespace korvane::tcpip::socket::tcp::delivery {

using ip_wire::SeqNumber;
using stack_time::StackDuration;
using stack_time::StackInstant;

// How a retransmission came about.
enum class RetransmissionKind : std::uint8_t { Unclassified, Fast, Timeout };

// What the demand rule reads from the socket after each emission: whether
// it is in a state that sends stream data (ESTABLISHED or CLOSE-WAIT), the
// peer's window in bytes and the bytes in its send buffer.
struct DemandView {
    bool sending_state = false;
    std::uint64_t peer_window = 0;
    std::uint64_t send_buffer_len = 0;

    friend bool operator==(const DemandView&, const DemandView&) = default;
};

// One hook call with its arguments.
namespace call {
struct RecordSent {
    SeqNumber start;
    std::size_t payload_len;
    StackInstant now;
    friend bool operator==(const RecordSent&, const RecordSent&) = default;
};
// `snd_una_before` is SND.UNA before the acknowledgement, counted past our
// SYN when the acknowledgement covers it.
struct AccountAck {
    SeqNumber ack;
    SeqNumber snd_una_before;
    std::size_t acked_len;
    StackInstant now;
    friend bool operator==(const AccountAck&, const AccountAck&) = default;
};
// For a timer retransmission, `delay` is the expired timer's delay and
// `expired_at` its expiry (the lateness is `now - expired_at`); a fast
// retransmission carries zero for both.
struct ClassifyRetransmission {
    RetransmissionKind kind;
    StackDuration delay;
    StackInstant expired_at;
    StackInstant now;
    friend bool operator==(const ClassifyRetransmission&, const ClassifyRetransmission&) = default;
};
struct UpdateDemandAfterSend {
    DemandView view;
    friend bool operator==(const UpdateDemandAfterSend&, const UpdateDemandAfterSend&) = default;
};
struct CountDsack {
    std::uint32_t length;
    friend bool operator==(const CountDsack&, const CountDsack&) = default;
};
struct RttSample {
    StackDuration rtt;
    friend bool operator==(const RttSample&, const RttSample&) = default;
};
struct ResetConnection {
    friend bool operator==(const ResetConnection&, const ResetConnection&) = default;
};
}  // namespace call

using DeliveryCall =
    std::variant<call::RecordSent, call::AccountAck, call::ClassifyRetransmission, call::UpdateDemandAfterSend,
                 call::CountDsack, call::RttSample, call::ResetConnection>;

class DeliveryMembership {
public:
    // How many of the most recent calls are kept.
    static constexpr std::size_t kRecordedCalls = 64;

    // After emitting any segment but a keep-alive.
    std::expected<void, TcpDeliveryError> record_sent(SeqNumber start, std::size_t payload_len, StackInstant now);
    // For every acknowledgement that advances SND.UNA.
    std::expected<void, TcpDeliveryError> account_ack(SeqNumber ack, SeqNumber snd_una_before, std::size_t acked_len,
                                                      StackInstant now);
    // When a retransmission fires.
    std::expected<void, TcpDeliveryError> classify_retransmission(RetransmissionKind kind, StackDuration delay,
                                                                  StackInstant expired_at, StackInstant now);
    // After each emission.
    std::expected<void, TcpDeliveryError> update_demand_after_send(const DemandView& view);
    // A D-SACK report and the length it names.
    std::expected<void, TcpDeliveryError> count_dsack(std::uint32_t length);
    // Every round-trip sample the socket's estimator takes.
    std::expected<void, TcpDeliveryError> record_rtt_sample(StackDuration rtt);
    // The socket reset, or a listening socket starts a new connection.
    void reset_connection();

    // The recorded calls, oldest first (at most `kRecordedCalls`).
    std::vector<DeliveryCall> recorded_calls() const;
    // Every call since creation or the last clear, including those no
    // longer kept.
    std::size_t call_count() const { return count_; }
    void clear_recorded_calls();
    // The next hook that can fail returns `error` (it is still recorded).
    void refuse_next_call(TcpDeliveryError error) { refusal_ = error; }

private:
    std::expected<void, TcpDeliveryError> record(const DeliveryCall& call);

    std::array<DeliveryCall, kRecordedCalls> calls_{};
    std::size_t count_ = 0;
    std::optional<TcpDeliveryError> refusal_;
};

}  // namespace korvane::tcpip::socket::tcp::delivery
