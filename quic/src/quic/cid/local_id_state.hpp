// The connection ids we issued to the peer: which are still active, and the
// retirement schedule that asks the endpoint for fresh ids when issued ids
// reach the end of their lifetime.
#pragma once

#include <cstdint>
#include <deque>
#include <expected>
#include <optional>
#include <set>
#include <span>

#include "quic/cid/remote_id_queue.hpp"
#include "quic/errors/transport_error.hpp"
#include "quic/timing/duration.hpp"

namespace korvane::quic {

class LocalIdState {
public:
    // `already_issued` is 1, or 2 when a server issued a preferred-address id.
    LocalIdState(std::size_t id_length, std::optional<Duration> id_lifetime, Instant now, std::uint64_t already_issued);

    void record_new_local_ids(std::span<const IssuedId> ids, Instant now);
    std::optional<Instant> next_retirement_time() const;
    // The retirement timer fired; true when the endpoint should issue new
    // ids because active ones are now asked to retire.
    bool on_local_id_timeout();
    // The peer retired `sequence`; true when fewer than `limit` ids remain
    // active and a replacement should be issued.
    std::expected<bool, TransportError> on_local_id_retired(std::uint64_t sequence, std::uint64_t limit);

    std::uint64_t issued() const { return issued_; }
    std::uint64_t retire_prior_to() const { return retire_prior_to_; }
    const std::set<std::uint64_t>& active() const { return active_; }

    std::size_t id_length() const { return id_length_; }

private:
    struct Retirement {
        std::uint64_t sequence;
        Instant expiry;
    };

    void schedule(std::uint64_t sequence, Instant now);
    bool any_active_in(std::uint64_t start, std::uint64_t end) const;

    std::uint64_t issued_ = 0;
    std::set<std::uint64_t> active_;
    std::deque<Retirement> schedule_;
    std::uint64_t prev_retire_prior_to_ = 0;
    std::uint64_t retire_prior_to_ = 0;
    std::size_t id_length_;
    std::optional<Duration> id_lifetime_;
};

}  // namespace korvane::quic
