/*
 * Hands out packet numbers for one space and keeps the books on what was sent in it. A number is
 * allocated first, then its packet is recorded, and later the record is taken or settled once.
 * `ack_eliciting_in_flight` and `non_ack_eliciting_tail` mirror the contents of `sent_packets`, so
 * records must leave through the methods here. After a probe timeout, the same records supply
 * frames to send again.
 */
#include "quic/spaces/space_state.hpp"

#include <algorithm>
#include <string>

#include <limits>

#include "quic/coding/invariant.hpp"
#include "quic/protocol/protocol_constants.hpp"
#include "quic/streams/stream_table.hpp"
#include "quic/tracing/engine_trace.hpp"

namespace korvane::quic {

namespace {

// 2^e, saturating at the largest u64 from e = 64 on.
std::uint64_t power_of_two(std::uint32_t e) {
    // Shifting a 64-bit value by 64 or more is undefined, hence the cap.
    return e >= 64 ? std::numeric_limits<std::uint64_t>::max() : std::uint64_t{1} << e;
}

}  // namespace

std::uint64_t SpaceState::allocate_plain() {
    if (next_packet_number >= kVarIntLimit) {
        invariant_failed("assertion failed: self.next_packet_number < 2u64.pow(62)");
    }
    ++sent_with_keys;
    return next_packet_number++;
}

// When the number drawn is the one to skip, it is dropped and the following one is returned. The
// next skip is then drawn from a range twice as far out: exponent 6 gives [64, 128) and leaves 7
// for the time after.
std::uint64_t SpaceState::allocate_skipping(SkippedNumbers& skip, RandomSource& random) {
    const std::uint64_t n = allocate_plain();
    if (n != skip.next_skip) {
        return n;
    }
    if (auto* sink = trace_sink_for(TraceLevel::Trace, kSpacesTarget)) {
        sink->emit(TraceLevel::Trace, kSpacesTarget, "skipping pn " + std::to_string(n), {});
    }
    skip.previous = n;
    const std::uint64_t low = power_of_two(skip.exponent);
    const std::uint64_t high = power_of_two(skip.exponent == UINT32_MAX ? skip.exponent : skip.exponent + 1);
    skip.next_skip = high > low ? low + random.below(high - low) : low;
    skip.exponent = skip.exponent == UINT32_MAX ? skip.exponent : skip.exponent + 1;
    return allocate_plain();
}

// Changes nothing. `skip` is null for a space that does not skip; with 64 both next in line and
// due to be skipped, the result is 65.
std::uint64_t SpaceState::peek(const SkippedNumbers* skip) const {
    return skip != nullptr && skip->next_skip == next_packet_number ? next_packet_number + 1 : next_packet_number;
}

void SpaceState::record_sent_packet(std::uint64_t number, SentPacketRecord&& record, PathSendState path) {
    path.in_flight.insert(record);
    if (!path.first_packet) {
        path.first_packet = number;
    }
    if (record.ack_eliciting) {
        non_ack_eliciting_tail = 0;
        largest_ack_eliciting_sent = number;
    } else if (non_ack_eliciting_tail > kMaxNonAckElicitingTail) {
        // The tail is full, so its oldest record makes way for the new one. One leaves and one
        // enters, so the counter stays as it is; going through settle_sent_packet would lower it.
        auto oldest = sent_packets.upper_bound(largest_ack_eliciting_sent);
        if (oldest == sent_packets.end()) {
            invariant_failed("assertion failed: non-ack-eliciting tail record present");
        }
        // `path` holds the figures of one path only, so a record sent on another must not be
        // subtracted from them.
        if (oldest->second.path_id == path.path_id) {
            path.in_flight.remove(oldest->second);
        }
        sent_packets.erase(oldest);
    } else {
        ++non_ack_eliciting_tail;
    }
    if (record.ack_eliciting) {
        ++ack_eliciting_in_flight;
    }
    auto [it, inserted] = sent_packets.try_emplace(number, std::move(record));
    // The number was already recorded. try_emplace left `record` untouched, so it can replace the
    // old one, whose share of the ack-eliciting count is taken back first.
    if (!inserted) {
        if (it->second.ack_eliciting) {
            --ack_eliciting_in_flight;
        }
        it->second = std::move(record);
    }
}

std::optional<SentPacketRecord> SpaceState::take_sent_packet(std::uint64_t number) {
    auto it = sent_packets.find(number);
    if (it == sent_packets.end()) {
        return std::nullopt;
    }
    // Moving the record out leaves its plain `ack_eliciting` flag readable, which
    // settle_sent_packet still needs. Neither method touches the path's in-flight figures.
    SentPacketRecord record = std::move(it->second);
    settle_sent_packet(it);
    return record;
}

SentPacketMap::iterator SpaceState::settle_sent_packet(SentPacketMap::iterator it) {
    // Read before the erase, which destroys the record.
    const std::uint64_t number = it->first;
    const bool ack_eliciting = it->second.ack_eliciting;
    it = sent_packets.erase(it);
    if (ack_eliciting) {
        --ack_eliciting_in_flight;
    } else if (number > largest_ack_eliciting_sent) {
        if (non_ack_eliciting_tail == 0) {
            invariant_failed("assertion failed: self.non_ack_eliciting_tail > 0");
        }
        --non_ack_eliciting_tail;
    }
    return it;
}

void SpaceState::queue_probe_if_due(bool request_immediate_ack, const streams::StreamTable& streams) {
    if (loss_probes == 0) {
        return;
    }
    if (request_immediate_ack) {
        immediate_ack_pending = true;
    }
    if (!pending.empty()) {
        return;
    }
    // Runs from the oldest packet on and takes frames from the first one with something useful.
    // Stream credit counts only if the stream can still send it.
    for (auto& [number, packet] : sent_packets) {
        if (!packet.retransmits) {
            continue;
        }
        FramesToResend& frames = *packet.retransmits;
        const auto sendable = [&](const auto& id) { return streams.can_send_stream_credit(id); };
        const bool worth_resending =
            !frames.crypto.empty() || !frames.new_cids.empty() || !frames.retire_cids.empty() ||
            !frames.new_tokens.empty() || frames.ack_frequency || frames.handshake_done ||
            !frames.stream.reset_stream.empty() || !frames.stream.stop_sending.empty() || frames.stream.max_data ||
            frames.stream.max_streams_bidi || frames.stream.max_streams_uni ||
            std::ranges::any_of(frames.stream.max_stream_data, sendable);
        if (!worth_resending) {
            continue;
        }
        std::erase_if(frames.stream.max_stream_data, [&](const auto& id) { return !sendable(id); });
        pending.merge(std::move(frames));
        // Leaves the record with nothing to resend, so a later probe moves on to another packet
        // and these frames are not queued twice.
        frames = FramesToResend{};
        return;
    }
    if (!immediate_ack_pending) {
        ping_pending = true;
    }
}

}  // namespace korvane::quic
