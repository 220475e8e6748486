#include "tcpip/socket/tcp/delivery/delivery_membership.hpp"

#include "tcpip/socket/tcp/delivery/model.hpp"

#include <algorithm>
#include <limits>
#include <new>

namespace korvane::tcpip::socket::tcp::delivery {
namespace {

constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

std::uint64_t records_for(std::uint64_t send_buffer) {
    return send_buffer / kRecordSpan + (send_buffer % kRecordSpan != 0 ? 1 : 0);
}

// Adds one to a retransmission counter; at its maximum the group notes the
// saturation instead.
void count_transition(DeliveryCounters& counters, std::uint64_t& counter) {
    if (counter == kMax) {
        counters.recovery_counters_saturated = true;
    } else {
        ++counter;
    }
}

void add_saturating(DeliveryCounters& counters, std::uint64_t& counter, std::uint64_t bytes) {
    if (counter > kMax - bytes) {
        counter = kMax;
        counters.recovery_counters_saturated = true;
    } else {
        counter += bytes;
    }
}

}  // namespace

std::uint64_t socket_memory_estimate(std::uint64_t send_buffer) {
    return records_for(send_buffer) * kRecordMemory + kMembershipMemory;
}

std::size_t records_reserved_for(std::uint64_t send_buffer) {
    return static_cast<std::size_t>(records_for(send_buffer)) + kSpareRecords;
}

std::expected<DeliveryGroup*, TcpDeliveryError> DeliveryMembership::group(DeliverySlab& slab) const {
    return slab.lookup(*handle_);
}

std::expected<void, TcpDeliveryError> DeliveryMembership::attach_socket(DeliverySlab& slab, GroupHandle handle,
                                                                        std::uint64_t send_capacity) {
    if (handle_) {
        return std::unexpected(TcpDeliveryError::Accounting);
    }
    if (auto found = slab.lookup(handle); !found) {
        return std::unexpected(found.error());
    }
    try {
        ring_.assign(records_reserved_for(send_capacity), DeliveryRecord{});
    } catch (const std::bad_alloc&) {
        return std::unexpected(TcpDeliveryError::Capacity);
    } catch (const std::length_error&) {
        return std::unexpected(TcpDeliveryError::Capacity);
    }
    ring_clear();
    handle_ = handle;
    return {};
}

std::expected<void, TcpDeliveryError> DeliveryMembership::detach_socket(DeliverySlab& slab) {
    return with_group(slab, [&](DeliveryGroup& g) -> std::expected<void, TcpDeliveryError> {
        const unsigned __int128 leaving = static_cast<unsigned __int128>(to_release_) + outstanding_;
        if (leaving > g.counters.original_outstanding_bytes) {
            return std::unexpected(TcpDeliveryError::Accounting);
        }
        g.counters.original_outstanding_bytes -= static_cast<std::uint64_t>(leaving);
        to_release_ = 0;
        outstanding_ = 0;
        if (auto dropped = set_demand(g, false); !dropped) {
            return dropped;
        }
        ring_clear();
        highest_end_.reset();
        idle_start_.reset();
        stream_pending_ = false;
        last_kind_ = RetransmissionKind::Unclassified;
        handle_.reset();
        return {};
    });
}

void DeliveryMembership::reset_connection() {
    to_release_ = to_release_ > kMax - outstanding_ ? kMax : to_release_ + outstanding_;
    outstanding_ = 0;
    ring_clear();
    highest_end_.reset();
    last_kind_ = RetransmissionKind::Unclassified;
    idle_start_.reset();
}

std::expected<void, TcpDeliveryError> DeliveryMembership::release(DeliveryGroup& g) {
    if (to_release_ == 0) {
        return {};
    }
    if (to_release_ > g.counters.original_outstanding_bytes) {
        return std::unexpected(TcpDeliveryError::Accounting);
    }
    g.counters.original_outstanding_bytes -= to_release_;
    to_release_ = 0;
    return {};
}

bool DeliveryMembership::demand_rule(const DemandView& view) const {
    return view.sending_state && outstanding_ < view.peer_window &&
           (stream_pending_ || view.send_buffer_len > outstanding_);
}

std::expected<void, TcpDeliveryError> DeliveryMembership::set_demand(DeliveryGroup& g, bool demand) {
    if (demand == demand_) {
        return {};
    }
    if (demand) {
        if (g.demand_count == kMax) {
            return std::unexpected(TcpDeliveryError::Accounting);
        }
        ++g.demand_count;
    } else {
        if (g.demand_count == 0) {
            return std::unexpected(TcpDeliveryError::Accounting);
        }
        if (--g.demand_count == 0) {
            ++g.demand_epoch;
        }
    }
    demand_ = demand;
    return {};
}

std::expected<void, TcpDeliveryError> DeliveryMembership::update_demand_after_send(DeliverySlab& slab,
                                                                                   const DemandView& view) {
    return with_group(slab, [&](DeliveryGroup& g) -> std::expected<void, TcpDeliveryError> {
        return set_demand(g, demand_rule(view));
    });
}

std::expected<void, TcpDeliveryError> DeliveryMembership::refresh_demand(DeliverySlab& slab, bool stream_pending,
                                                                         const DemandView& view) {
    stream_pending_ = stream_pending;
    return update_demand_after_send(slab, view);
}

void DeliveryMembership::add_retransmitted(DeliveryGroup& g, std::uint64_t bytes) {
    DeliveryCounters& c = g.counters;
    switch (last_kind_) {
        case RetransmissionKind::Fast: add_saturating(c, c.fast_retransmitted_payload_bytes, bytes); break;
        case RetransmissionKind::Timeout: add_saturating(c, c.timeout_retransmitted_payload_bytes, bytes); break;
        case RetransmissionKind::Unclassified:
            add_saturating(c, c.unclassified_retransmitted_payload_bytes, bytes);
            break;
    }
    add_saturating(c, c.retransmitted_payload_bytes, bytes);
    g.filling = false;
    recompute_target(g);
}

std::expected<void, TcpDeliveryError> DeliveryMembership::record_sent(DeliverySlab& slab, SeqNumber start,
                                                                      std::size_t payload_len, StackInstant now) {
    return with_group(slab, [&](DeliveryGroup& g) -> std::expected<void, TcpDeliveryError> {
        if (auto released = release(g); !released) {
            return released;
        }
        if (payload_len == 0) {
            return {};
        }
        const SeqNumber end = start + payload_len;
        const SeqNumber fresh_start = highest_end_ && start < *highest_end_ ? *highest_end_ : start;

        if (start < fresh_start) {
            const SeqNumber resent_end = std::min(end, fresh_start);
            add_retransmitted(g, resent_end - start);
            for (std::size_t i = 0; i < ring_len_; ++i) {
                DeliveryRecord& record = ring_at(i);
                if (record.start < resent_end && start < record.end) {
                    record.retransmitted = true;
                }
            }
        }
        if (end <= fresh_start) {
            return {};
        }
        const std::uint64_t fresh = end - fresh_start;
        if (g.counters.original_outstanding_bytes > kMax - fresh) {
            return std::unexpected(TcpDeliveryError::Accounting);
        }
        const bool was_idle = g.counters.original_outstanding_bytes == 0;
        if (was_idle) {
            g.delivered_instant = now;
            g.first_sent_instant = now;
        }

        // A shared record is measured as its last run: the sample of its final
        // acknowledgement then covers the bytes delivered since that send.
        const auto stamp = [&](DeliveryRecord& record) {
            record.sent_at = now;
            record.delivered_at_send = g.counters.delivered_bytes;
            record.delivered_instant_at_send = g.delivered_instant;
            record.first_sent_at_send = g.first_sent_instant;
            record.demand_epoch_at_send = g.demand_epoch;
            record.app_limited = g.demand_count == 0;
        };
        DeliveryRecord* newest = ring_len_ > 0 ? &ring_at(ring_len_ - 1) : nullptr;
        if (newest && newest->bytes <= kRecordShareLimit && !newest->partly_acknowledged &&
            newest->end == fresh_start) {
            newest->bytes += fresh;
            newest->end = end;
            stamp(*newest);
        } else {
            if (ring_len_ == ring_.size()) {
                return std::unexpected(TcpDeliveryError::Capacity);
            }
            DeliveryRecord record;
            record.bytes = fresh;
            stamp(record);
            record.group_identity = g.identity;
            record.start = fresh_start;
            record.end = end;
            switch (g.phase) {
                case ModelPhase::Steady:
                    record.probe_marker = 0;
                    record.probe_eligible = was_idle && fresh >= g.retained_bytes;
                    break;
                case ModelPhase::Probing:
                    record.probe_marker = g.probe_marker;
                    record.probe_eligible = g.probe_window >= g.retained_bytes;
                    break;
                case ModelPhase::Draining:
                    record.probe_marker = g.probe_marker;
                    record.probe_eligible = false;
                    break;
            }
            ++ring_len_;
            ring_at(ring_len_ - 1) = record;
        }
        g.counters.original_outstanding_bytes += fresh;
        outstanding_ += fresh;
        highest_end_ = end;
        return {};
    });
}

std::expected<void, TcpDeliveryError> DeliveryMembership::deliver(DeliveryGroup& g, std::uint64_t bytes,
                                                                  StackInstant now) {
    DeliveryCounters& c = g.counters;
    if (bytes > c.original_outstanding_bytes || bytes > outstanding_ || c.delivered_bytes > kMax - bytes) {
        return std::unexpected(TcpDeliveryError::Accounting);
    }
    c.original_outstanding_bytes -= bytes;
    c.delivered_bytes += bytes;
    outstanding_ -= bytes;
    if (bytes > 0) {
        g.delivered_instant = now;
        if (g.filling) {
            const std::uint64_t window = g.startup_window.value_or(g.initial_window);
            g.startup_window = std::min(g.cap, window > kMax - bytes ? kMax : window + bytes);
        }
    }
    return {};
}

std::expected<void, TcpDeliveryError> DeliveryMembership::account_ack(DeliverySlab& slab, SeqNumber ack,
                                                                      SeqNumber snd_una_before, std::size_t acked_len,
                                                                      StackInstant now) {
    return with_group(slab, [&](DeliveryGroup& g) -> std::expected<void, TcpDeliveryError> {
        if (auto released = release(g); !released) {
            return released;
        }
        if (!highest_end_) {
            return {};
        }
        const SeqNumber limit = std::min(ack, *highest_end_);
        if (limit <= snd_una_before) {
            return {};
        }
        const SeqNumber bound = snd_una_before + std::min<std::size_t>(limit - snd_una_before, acked_len);

        while (ring_len_ > 0 && ring_at(0).end <= bound) {
            const DeliveryRecord record = ring_at(0);
            if (record.end < snd_una_before) {
                return std::unexpected(TcpDeliveryError::Sequence);
            }
            const SeqNumber from = std::max(record.start, snd_una_before);
            if (auto delivered = deliver(g, record.end - from, now); !delivered) {
                return delivered;
            }
            ring_pop_front();
            if (auto sampled = take_rate_sample(g, record, now); !sampled) {
                return sampled;
            }
        }
        if (ring_len_ > 0 && ring_at(0).start < bound) {
            DeliveryRecord& head = ring_at(0);
            const SeqNumber from = std::max(head.start, snd_una_before);
            if (from < bound) {
                if (auto delivered = deliver(g, bound - from, now); !delivered) {
                    return delivered;
                }
            }
            head.partly_acknowledged = true;
            // The bytes just acknowledged were sent by the record's last send:
            // later samples measure their send interval from no earlier than
            // that.
            if (head.group_identity == g.identity && g.first_sent_instant < head.sent_at) {
                g.first_sent_instant = head.sent_at;
            }
        }
        return {};
    });
}

std::expected<void, TcpDeliveryError> DeliveryMembership::classify_retransmission(
    DeliverySlab& slab, RetransmissionKind kind, StackDuration delay, StackInstant expired_at, StackInstant now) {
    return with_group(slab, [&](DeliveryGroup& g) -> std::expected<void, TcpDeliveryError> {
        DeliveryCounters& c = g.counters;
        last_kind_ = kind;
        if (kind == RetransmissionKind::Timeout) {
            count_transition(c, c.timeout_retransmit_transitions);
            const auto micros = static_cast<std::uint64_t>(std::max<std::int64_t>(delay.count(), 0));
            c.timeout_selected_rto_last_micros = micros;
            c.timeout_selected_rto_min_micros = std::min(c.timeout_selected_rto_min_micros.value_or(micros), micros);
            c.timeout_selected_rto_max_micros = std::max(c.timeout_selected_rto_max_micros.value_or(micros), micros);
            if (now > expired_at) {
                const auto late = static_cast<std::uint64_t>((now - expired_at).count());
                c.timeout_dispatch_overdue_max_micros = std::max(c.timeout_dispatch_overdue_max_micros, late);
            }
        } else if (kind == RetransmissionKind::Fast) {
            count_transition(c, c.fast_retransmit_transitions);
        }
        return {};
    });
}

std::expected<void, TcpDeliveryError> DeliveryMembership::count_dsack(DeliverySlab& slab, std::uint32_t length) {
    return with_group(slab, [&](DeliveryGroup& g) -> std::expected<void, TcpDeliveryError> {
        // Reports, not retransmissions: these counters stop at their maximum
        // without flagging the recovery counters.
        DeliveryCounters& c = g.counters;
        c.dsack_reports += c.dsack_reports < kMax ? 1 : 0;
        c.dsack_reported_bytes += std::min<std::uint64_t>(length, kMax - c.dsack_reported_bytes);
        return {};
    });
}

std::expected<void, TcpDeliveryError> DeliveryMembership::record_rtt_sample(DeliverySlab& slab, StackDuration rtt,
                                                                            StackInstant now) {
    return with_group(slab, [&](DeliveryGroup& g) -> std::expected<void, TcpDeliveryError> {
        if (rtt.count() <= 0) {
            return {};
        }
        take_rtt_sample(g, rtt);
        if (idle_start_ && *idle_start_ && g.counters.original_outstanding_bytes == 0 && g.retained_bytes == 0) {
            note_probe_eligible_sample(g, now);
        }
        if (idle_start_) {
            idle_start_ = false;
        }
        return {};
    });
}

std::expected<void, TcpDeliveryError> DeliveryMembership::decide_idle_start(DeliverySlab& slab) {
    if (idle_start_) {
        return {};
    }
    return with_group(slab, [&](const DeliveryGroup& g) -> std::expected<void, TcpDeliveryError> {
        idle_start_ = g.counters.original_outstanding_bytes == 0 && g.retained_bytes == 0;
        return {};
    });
}

std::vector<DeliveryRecord> DeliveryMembership::records() const {
    std::vector<DeliveryRecord> out;
    out.reserve(ring_len_);
    for (std::size_t i = 0; i < ring_len_; ++i) {
        out.push_back(ring_[(ring_head_ + i) % ring_.size()]);
    }
    return out;
}

}  // namespace korvane::tcpip::socket::tcp::delivery
