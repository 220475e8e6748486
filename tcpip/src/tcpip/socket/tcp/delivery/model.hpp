// The rate model of a delivery group: from the acknowledged records of a
// peer's sockets it estimates the bandwidth and the minimum round-trip time
// of the path to that peer and turns them into `target_bytes`, the peer's
// budget of bytes held in its sockets' send buffers.
//
// Delivery rate estimation after the IETF congestion-control research
// group's draft (per-record delivered count, delivered instant and
// first-sent instant; app-limited marking) with the bandwidth and
// minimum-RTT phases of BBR: a windowed maximum over three round trips, a
// full-bandwidth test while filling, a minimum-RTT probe every 5 s and an
// allowance for acknowledgement aggregation. Times are stack instants;
// rate arithmetic uses 128-bit intermediates and saturates where a
// counter cannot be wrong, failing with Accounting where it can.
#pragma once

#include "tcpip/socket/tcp/delivery/delivery_group.hpp"
#include "tcpip/socket/tcp/delivery/tcp_delivery_error.hpp"
#include "tcpip/stack_time/stack_clock.hpp"

#include <cstdint>
#include <expected>

namespace korvane::tcpip::socket::tcp::delivery {

// One fully acknowledged record: round-trip time, bandwidth sample, round
// trips, the full-bandwidth test and aggregation. Sequence when the
// record's instants are out of order with `now`; Accounting when the
// delivered count went backwards or the rate leaves 64 bits. A record of
// another group identity is ignored.
std::expected<void, TcpDeliveryError> take_rate_sample(DeliveryGroup& group, const DeliveryRecord& record,
                                                       StackInstant now);

// Sets `target_bytes` from the phase, the estimates and the windows.
void recompute_target(DeliveryGroup& group);

// Once per socket-driver pass for a peer the pass touched: stores what the
// driver knows, restarts an idle model, starts, advances and ends probes,
// recomputes the target and gives the snapshot for the peer's slot.
GroupSnapshot update_group_model(DeliveryGroup& group, StackInstant now, const PeerSnapshot& peer);

// A round-trip sample of a member socket (zero is ignored): the latest RTT
// and, when smaller, the minimum.
void take_rtt_sample(DeliveryGroup& group, StackDuration rtt);

// A probe-eligible sample in steady phase: the hold ends and the next
// probe moves to `now + 5 s`.
void note_probe_eligible_sample(DeliveryGroup& group, StackInstant now);

// The initial window for an MSS within a cap: min(cap, min(max(2 * MSS,
// 14,600), 10 * MSS)).
std::uint64_t initial_window_for(std::uint64_t mss, std::uint64_t cap);

// ceil(bytes_per_second * minimum RTT / 1,000,000), saturating; 0 without a
// minimum RTT.
std::uint64_t bandwidth_delay_product(const DeliveryGroup& group);

}  // namespace korvane::tcpip::socket::tcp::delivery
