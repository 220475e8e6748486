// The engine's deadlines in instant order, at most one per key: a key is a
// kind and a transfer, except the engine's single progress publication. The
// engine task sleeps until the earliest and runs every one that is due.
#pragma once

#include "platform/runtime/clock.hpp"
#include "relay/api/transfer_id.hpp"

#include <compare>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <utility>

namespace korvane::corvat::file_transfer::context {

using relay::api::TransferId;
namespace runtime = platform::runtime;

enum class DeadlineKind : std::uint8_t {
    // A window's own timers: resend (the sender's retransmission timer), the
    // receiver's delayed acknowledgement, the phase deadline.
    TransferTimer = 0,
    ReceiveTimer = 1,
    TimeOut = 2,
    // An ended transfer's final frame again.
    FinalFrameRepeat = 3,
    // An ended transfer leaves the table.
    Forget = 4,
    // Progress of the transfers that moved is published (no transfer).
    Progress = 5,
};

struct DeadlineKey {
    DeadlineKind kind = DeadlineKind::TransferTimer;
    TransferId transfer{};
    friend auto operator<=>(const DeadlineKey&, const DeadlineKey&) = default;
};

class DeadlineMap {
public:
    // Schedules `key` at `at`, moving it when scheduled already.
    void schedule(const DeadlineKey& key, runtime::Instant at);
    // Leaves a scheduled key where it is; true when it scheduled.
    bool schedule_if_absent(const DeadlineKey& key, runtime::Instant at);
    void cancel(const DeadlineKey& key);
    bool contains(const DeadlineKey& key) const { return by_key_.contains(key); }
    std::optional<runtime::Instant> at(const DeadlineKey& key) const;

    std::optional<runtime::Instant> earliest() const;
    // Takes out the earliest deadline at or before `now`.
    std::optional<DeadlineKey> pop_due(runtime::Instant now);

    bool empty() const { return by_key_.empty(); }

private:
    std::set<std::pair<runtime::Instant, DeadlineKey>> by_time_;
    std::map<DeadlineKey, runtime::Instant> by_key_;
};

}  // namespace korvane::corvat::file_transfer::context
