/*
 * Tracks which issued sequence numbers are still active and moves a retire-prior-to threshold as
 * their lifetimes run out. Issuing adds to the active set and queues an expiry, the timeout
 * consumes the front expiry and may raise the threshold, and a retirement from the peer removes
 * from the set. The timeout compares the threshold with the active set to tell whether the peer
 * has finished the previous round.
 */
#include "quic/cid/local_id_state.hpp"

#include "quic/tracing/engine_trace.hpp"

namespace korvane::quic {

namespace {

constexpr std::string_view kCidStateTarget = "vaskel_proto::connection::cid_state";

}  // namespace

LocalIdState::LocalIdState(std::size_t id_length, std::optional<Duration> id_lifetime, Instant now,
                           std::uint64_t already_issued)
    : issued_(already_issued), id_length_(id_length), id_lifetime_(id_lifetime) {
    for (std::uint64_t s = 0; s < already_issued; ++s) {
        active_.insert(s);
        schedule(s, now);
    }
}

void LocalIdState::schedule(std::uint64_t sequence, Instant now) {
    if (!id_lifetime_) {
        return;
    }
    // An expiry beyond the clock's range is never reached: not scheduled.
    if (now.since_origin() > Duration::max() - *id_lifetime_) {
        return;
    }
    const Instant expiry = now + *id_lifetime_;
    // Ids with the same expiry share one entry holding the highest sequence, since retirement
    // works by threshold. Two ids issued at construction leave a single entry with sequence 1.
    if (!schedule_.empty() && schedule_.back().expiry == expiry) {
        schedule_.back().sequence = std::max(schedule_.back().sequence, sequence);
        return;
    }
    schedule_.push_back({sequence, expiry});
}

void LocalIdState::record_new_local_ids(std::span<const IssuedId> ids, Instant now) {
    if (ids.empty()) {
        return;
    }
    issued_ += ids.size();
    for (const IssuedId& id : ids) {
        active_.insert(id.sequence);
    }
    // One entry stands for the whole batch, so the last id must carry its highest sequence number.
    schedule(ids.back().sequence, now);
}

std::optional<Instant> LocalIdState::next_retirement_time() const {
    if (schedule_.empty()) {
        return std::nullopt;
    }
    const Retirement& next = schedule_.front();
    emit_trace_formatted(TraceLevel::Trace, kCidStateTarget, "CID {} will expire at {}us", next.sequence,
                         next.expiry.since_origin().as_micros());
    return next.expiry;
}

bool LocalIdState::any_active_in(std::uint64_t start, std::uint64_t end) const {
    auto it = active_.lower_bound(start);
    return it != active_.end() && *it < end;
}

bool LocalIdState::on_local_id_timeout() {
    // Ids below the current threshold that are still active mean the peer has not yet answered the
    // last request to retire.
    const bool unfinished = any_active_in(prev_retire_prior_to_, retire_prior_to_);
    if (schedule_.empty()) {
        if (!unfinished) {
            prev_retire_prior_to_ = retire_prior_to_;
        }
        return false;
    }
    const Retirement entry = schedule_.front();
    schedule_.pop_front();
    // The entry is already consumed here, but the threshold stays put while the earlier round is
    // open; a later entry with a higher sequence covers these ids too.
    if (unfinished) {
        return false;
    }
    prev_retire_prior_to_ = retire_prior_to_;
    // The threshold is exclusive, hence the + 1. With ids 0 to 2 active and an entry for sequence
    // 2, it moves from 0 to 3, and the range [0, 3) holds active ids, so replacements are
    // requested.
    retire_prior_to_ = entry.sequence + 1;
    return any_active_in(prev_retire_prior_to_, retire_prior_to_);
}

std::expected<bool, TransportError> LocalIdState::on_local_id_retired(std::uint64_t sequence, std::uint64_t limit) {
    if (id_length_ == 0) {
        return std::unexpected(TransportError{TransportErrorCode::PROTOCOL_VIOLATION, std::nullopt,
                                              "RETIRE_CONNECTION_ID when CIDs aren't in use"});
    }
    if (sequence >= issued_) {
        emit_trace(TraceLevel::Debug, kCidStateTarget, "got RETIRE_CONNECTION_ID for unissued sequence number",
                   {{"sequence", std::to_string(sequence)}});
        return std::unexpected(TransportError{TransportErrorCode::PROTOCOL_VIOLATION, std::nullopt,
                                              "RETIRE_CONNECTION_ID for unissued sequence number"});
    }
    // A retirement repeated by the peer (a retransmitted frame) retires
    // nothing new: asking for a replacement again would push us past the
    // peer's active_connection_id_limit.
    if (active_.erase(sequence) == 0) {
        return false;
    }
    // The erase has already happened, so the size counts the ids left: with a limit of 2, dropping
    // from 2 to 1 asks for a replacement.
    return active_.size() < limit;
}

}  // namespace korvane::quic
