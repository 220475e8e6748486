#include "relay/circuit/relay_failure_records.hpp"

#include <algorithm>
#include <limits>

namespace korvane::relay::circuit {

namespace {

using platform::runtime::Duration;

// 2^exponent, and 4,294,967,295 from an exponent of 32 on.
std::uint64_t doubling_factor(std::uint32_t exponent) {
    if (exponent >= 32) return std::numeric_limits<std::uint32_t>::max();
    return std::uint64_t{1} << exponent;
}

// `base` times `factor`; none when the product overflows a duration.
std::optional<Duration> scaled(Duration base, std::uint64_t factor) {
    const auto ticks = static_cast<__int128>(base.count()) * factor;
    if (ticks > std::numeric_limits<Duration::rep>::max() || ticks < std::numeric_limits<Duration::rep>::min())
        return std::nullopt;
    return Duration(static_cast<Duration::rep>(ticks));
}

}  // namespace

std::uint32_t record_relay_failure(RelayFailureTable& failures, std::string_view relay_key, bool sticky,
                                   platform::runtime::Instant now) {
    return failures.upsert(std::string(relay_key), [&](RelayFailureRecord& record) {
        if (record.failures < std::numeric_limits<std::uint32_t>::max()) ++record.failures;
        record.last_failure_at = now;
        record.sticky = sticky;
        return record.failures;
    });
}

std::optional<Duration> relay_retry_wait(const RelayRetryState& pool, std::string_view relay_key,
                                         platform::runtime::Instant now) {
    const bool listed = std::ranges::find(pool.listed_relays, relay_key) != pool.listed_relays.end();
    return relay_retry_wait(pool.policy, pool.failures, listed, relay_key, now);
}

std::optional<Duration> relay_retry_wait(const RelayRetryPolicy& policy, const RelayFailureTable& failures, bool listed,
                                         std::string_view relay_key, platform::runtime::Instant now) {
    const auto record = failures.get(relay_key);
    if (!record) return std::nullopt;
    const std::uint32_t exponent = record->failures <= policy.free_failures
                                       ? 0
                                       : std::min(policy.max_doublings, record->failures - policy.free_failures);
    const std::optional<Duration> delay = scaled(policy.base_delay, doubling_factor(exponent));
    const Duration cap = record->sticky ? policy.sticky_cap : listed ? policy.listed_cap : policy.unlisted_cap;
    const Duration wait = delay ? std::min(*delay, cap) : cap;

    const Duration elapsed = now > record->last_failure_at ? now - record->last_failure_at : Duration::zero();
    if (wait <= elapsed) return std::nullopt;
    return wait - elapsed;
}

}  // namespace korvane::relay::circuit
