#include "tcpip/socket/tcp/delivery/delivery_membership.hpp"

namespace korvane::tcpip::socket::tcp::delivery {

std::expected<void, TcpDeliveryError> DeliveryMembership::record(const DeliveryCall& call) {
    calls_[count_ % kRecordedCalls] = call;
    ++count_;
    if (refusal_) {
        const TcpDeliveryError error = *refusal_;
        refusal_.reset();
        return std::unexpected(error);
    }
    return {};
}

std::expected<void, TcpDeliveryError> DeliveryMembership::record_sent(SeqNumber start, std::size_t payload_len,
                                                                      StackInstant now) {
    return record(call::RecordSent{start, payload_len, now});
}

std::expected<void, TcpDeliveryError> DeliveryMembership::account_ack(SeqNumber ack, SeqNumber snd_una_before,
                                                                      std::size_t acked_len, StackInstant now) {
    return record(call::AccountAck{ack, snd_una_before, acked_len, now});
}

std::expected<void, TcpDeliveryError> DeliveryMembership::classify_retransmission(RetransmissionKind kind,
                                                                                  StackDuration delay,
                                                                                  StackInstant expired_at,
                                                                                  StackInstant now) {
    return record(call::ClassifyRetransmission{kind, delay, expired_at, now});
}

std::expected<void, TcpDeliveryError> DeliveryMembership::update_demand_after_send(const DemandView& view) {
    return record(call::UpdateDemandAfterSend{view});
}

std::expected<void, TcpDeliveryError> DeliveryMembership::count_dsack(std::uint32_t length) {
    return record(call::CountDsack{length});
}

std::expected<void, TcpDeliveryError> DeliveryMembership::record_rtt_sample(StackDuration rtt) {
    return record(call::RttSample{rtt});
}

void DeliveryMembership::reset_connection() {
    calls_[count_ % kRecordedCalls] = call::ResetConnection{};
    ++count_;
}

std::vector<DeliveryCall> DeliveryMembership::recorded_calls() const {
    const std::size_t kept = count_ < kRecordedCalls ? count_ : kRecordedCalls;
    std::vector<DeliveryCall> out;
    out.reserve(kept);
    for (std::size_t i = count_ - kept; i < count_; ++i) {
        out.push_back(calls_[i % kRecordedCalls]);
    }
    return out;
}

void DeliveryMembership::clear_recorded_calls() {
    count_ = 0;
}

}  // namespace korvane::tcpip::socket::tcp::delivery
