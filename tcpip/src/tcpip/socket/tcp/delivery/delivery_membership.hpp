// A TCP socket's membership in its peer's delivery group: the group's
// handle, the ring of records of the socket's first-transmission bytes, its
// outstanding bytes and its demand, and the hooks the socket calls as it
// sends, takes acknowledgements, retransmits, measures round trips, sees
// D-SACK reports and starts a connection afresh. Every hook works on the
// group in the interface's `DeliverySlab` and returns the accounting error
// instead of continuing with a wrong count; a socket that belongs to no
// group accounts nothing. The ring is reserved when the socket joins its
// group, so sending never allocates.
#pragma once

#include "tcpip/ip_wire/seq_number.hpp"
#include "tcpip/socket/tcp/delivery/delivery_group.hpp"
#include "tcpip/socket/tcp/delivery/delivery_slab.hpp"
#include "tcpip/socket/tcp/delivery/tcp_delivery_error.hpp"
#include "tcpip/stack_time/stack_clock.hpp"

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <vector>

namespace korvane::tcpip::socket::tcp::delivery {

// What the demand rule reads from the socket: whether it is in a state
// that sends stream data (ESTABLISHED or CLOSE-WAIT), the peer's window in
// bytes and the bytes in its send buffer.
struct DemandView {
    bool sending_state = false;
    std::uint64_t peer_window = 0;
    std::uint64_t send_buffer_len = 0;

    friend bool operator==(const DemandView&, const DemandView&) = default;
};

// The memory a socket with an `send_buffer`-byte send buffer costs in
// delivery bookkeeping: ceil(n / 49,152) * 80 + 776 bytes.
std::uint64_t socket_memory_estimate(std::uint64_t send_buffer);
// The records a socket reserves for its send buffer: ceil(n / 49,152) + 2.
std::size_t records_reserved_for(std::uint64_t send_buffer);

class DeliveryMembership {
public:
    // Joins the group (Accounting when already in one; StaleGroup for a
    // stale handle) and reserves the record ring for `send_capacity`
    // (Capacity when that fails).
    std::expected<void, TcpDeliveryError> attach_socket(DeliverySlab& slab, GroupHandle handle,
                                                        std::uint64_t send_capacity);
    // Leaves the group: releases the socket's outstanding bytes and its
    // demand (Accounting on underflow), empties the ring, forgets the
    // handle.
    std::expected<void, TcpDeliveryError> detach_socket(DeliverySlab& slab);

    // After emitting any segment but a keep-alive.
    std::expected<void, TcpDeliveryError> record_sent(DeliverySlab& slab, SeqNumber start, std::size_t payload_len,
                                                      StackInstant now);
    // For every acknowledgement that advances SND.UNA; `snd_una_before` is
    // SND.UNA before it, counted past our SYN when the acknowledgement
    // covers it, and `acked_len` the payload it acknowledges.
    std::expected<void, TcpDeliveryError> account_ack(DeliverySlab& slab, SeqNumber ack, SeqNumber snd_una_before,
                                                      std::size_t acked_len, StackInstant now);
    // When a retransmission fires. For a timer, `delay` is the expired
    // timer's delay and `expired_at` its expiry (the lateness is `now -
    // expired_at`); a fast retransmission passes zero for both.
    std::expected<void, TcpDeliveryError> classify_retransmission(DeliverySlab& slab, RetransmissionKind kind,
                                                                  StackDuration delay, StackInstant expired_at,
                                                                  StackInstant now);
    // After each emission: the demand flag from the socket's state.
    std::expected<void, TcpDeliveryError> update_demand_after_send(DeliverySlab& slab, const DemandView& view);
    // Once per socket-driver pass: whether the application's write buffer
    // holds bytes, then the demand flag.
    std::expected<void, TcpDeliveryError> refresh_demand(DeliverySlab& slab, bool stream_pending,
                                                         const DemandView& view);
    // A D-SACK report and the length it names.
    std::expected<void, TcpDeliveryError> count_dsack(DeliverySlab& slab, std::uint32_t length);
    // Every round-trip sample the socket's estimator takes.
    std::expected<void, TcpDeliveryError> record_rtt_sample(DeliverySlab& slab, StackDuration rtt, StackInstant now);
    // When the socket sends its SYN or SYN|ACK: decides once whether the
    // connection began while its group was idle.
    std::expected<void, TcpDeliveryError> decide_idle_start(DeliverySlab& slab);
    // The socket reset, or a listening socket starts a new connection: the
    // outstanding bytes become bytes to release at the next send,
    // acknowledgement or detach; the ring empties; the handle stays.
    void reset_connection();

    const std::optional<GroupHandle>& handle() const { return handle_; }
    // First-transmission bytes of this connection sent and not yet
    // acknowledged.
    std::uint64_t outstanding_bytes() const { return outstanding_; }
    // Outstanding bytes of an earlier connection, still counted in the
    // group.
    std::uint64_t bytes_to_release() const { return to_release_; }
    bool has_demand() const { return demand_; }
    bool stream_pending() const { return stream_pending_; }
    RetransmissionKind last_retransmission() const { return last_kind_; }
    std::size_t record_count() const { return ring_len_; }
    std::size_t record_capacity() const { return ring_.size(); }
    // The records oldest first.
    std::vector<DeliveryRecord> records() const;

private:
    // The group, or StaleGroup (latched by the slab).
    std::expected<DeliveryGroup*, TcpDeliveryError> group(DeliverySlab& slab) const;
    // Runs `hook` on the socket's group: nothing for a socket outside any
    // group, StaleGroup when the handle no longer names one.
    template <typename Hook>
    std::expected<void, TcpDeliveryError> with_group(DeliverySlab& slab, Hook&& hook) {
        if (!handle_) {
            return {};
        }
        auto found = group(slab);
        if (!found) {
            return std::unexpected(found.error());
        }
        return hook(**found);
    }
    std::expected<void, TcpDeliveryError> release(DeliveryGroup& group);
    std::expected<void, TcpDeliveryError> set_demand(DeliveryGroup& group, bool demand);
    bool demand_rule(const DemandView& view) const;
    // Moves `bytes` of the head record from outstanding to delivered.
    std::expected<void, TcpDeliveryError> deliver(DeliveryGroup& group, std::uint64_t bytes, StackInstant now);
    void add_retransmitted(DeliveryGroup& group, std::uint64_t bytes);

    DeliveryRecord& ring_at(std::size_t i) { return ring_[(ring_head_ + i) % ring_.size()]; }
    void ring_pop_front() {
        ring_head_ = (ring_head_ + 1) % ring_.size();
        --ring_len_;
    }
    void ring_clear() {
        ring_head_ = 0;
        ring_len_ = 0;
    }

    std::optional<GroupHandle> handle_;
    std::vector<DeliveryRecord> ring_;
    std::size_t ring_head_ = 0;
    std::size_t ring_len_ = 0;
    std::optional<SeqNumber> highest_end_;
    std::uint64_t outstanding_ = 0;
    std::uint64_t to_release_ = 0;
    bool demand_ = false;
    bool stream_pending_ = false;
    std::optional<bool> idle_start_;
    RetransmissionKind last_kind_ = RetransmissionKind::Unclassified;
};

}  // namespace korvane::tcpip::socket::tcp::delivery
