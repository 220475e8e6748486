// How long the relay pool waits before it tries a relay again after failed
// connection attempts: each relay's failure record (count, latest instant,
// whether the latest failure is one the pool treats as lasting) and the
// wait it implies under the pool's retry policy, doubling from a base delay
// after a few free failures, up to a cap. The pool owns the table and its
// list of listed relays, logs each failure with the returned count, and
// passes the present instant in; any pool task may call either operation.
#pragma once

#include "platform/collections/sharded_map.hpp"
#include "platform/runtime/clock.hpp"

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace korvane::relay::circuit {

struct RelayFailureRecord {
    platform::runtime::Instant last_failure_at{};
    // 1 for a new record; stays at the maximum once reached.
    std::uint32_t failures = 0;
    // Taken from the latest failure.
    bool sticky = false;

    friend bool operator==(const RelayFailureRecord&, const RelayFailureRecord&) = default;
};

// Relay key (the bytes the pool names the relay by) -> its failure record.
using RelayFailureTable = platform::collections::ShardedMap<std::string, RelayFailureRecord>;

// A creation setting of the network manager.
struct RelayRetryPolicy {
    platform::runtime::Duration base_delay{};
    platform::runtime::Duration listed_cap{};    // the longest wait for a listed relay
    platform::runtime::Duration unlisted_cap{};  // the longest wait for any other relay
    platform::runtime::Duration sticky_cap{};    // the longest wait after a sticky failure
    std::uint32_t free_failures = 0;             // failures before the delay starts growing
    std::uint32_t max_doublings = 0;             // the largest exponent applied to `base_delay`

    // What every network manager is created with: 2 s, 30 s caps, 2 free
    // failures, 16 doublings.
    static RelayRetryPolicy standard() {
        using namespace std::chrono_literals;
        return {2s, 30s, 30s, 30s, 2, 16};
    }
};

// The share of the relay pool's state that the retry wait reads.
struct RelayRetryState {
    RelayRetryPolicy policy = RelayRetryPolicy::standard();
    // Relays the pool treats apart, compared byte for byte.
    std::vector<std::string> listed_relays;
    RelayFailureTable failures;
};

// Records a failed attempt on `relay_key` at `now`; the relay's failure
// count, for the pool's log line.
std::uint32_t record_relay_failure(RelayFailureTable& failures, std::string_view relay_key, bool sticky,
                                   platform::runtime::Instant now);

// The time still to wait at `now` before `relay_key` may be tried again;
// none when it may be tried now or has no record.
std::optional<platform::runtime::Duration> relay_retry_wait(const RelayRetryState& pool, std::string_view relay_key,
                                                            platform::runtime::Instant now);
// The same over a table and a policy kept apart, `listed` telling whether
// the relay is one of the listed relays.
std::optional<platform::runtime::Duration> relay_retry_wait(const RelayRetryPolicy& policy,
                                                            const RelayFailureTable& failures, bool listed,
                                                            std::string_view relay_key, platform::runtime::Instant now);

}  // namespace korvane::relay::circuit
