#include "relay/circuit/signed_packet_timing.hpp"

#include <limits>

#include "relay/crypto/domain_labels.hpp"
#include "relay/crypto/secure_random.hpp"
#include "relay/errors/kind_table.hpp"
#include "relay/protocol/constants.hpp"

namespace korvane::relay::circuit {

namespace {

constexpr __int128 tolerance = signed_timestamp_tolerance_ns;

bool in_window(std::int64_t timestamp, __int128 wall) {
    return wall < __int128{timestamp} + tolerance && wall + tolerance >= __int128{timestamp};
}

bool passed(const std::optional<Deadline>& deadline, Deadline now) {
    return deadline && now >= *deadline;
}

// Every kind in declaration order.
constexpr std::array<KindText, 7> timing_kinds = {{
    {"ClockUnavailable", "Signed timestamp clock is unavailable"},
    {"OutsideWindow", "Signed packet timestamp is stale or too far in the future"},
    {"MonotonicOverflow", "Signed monotonic expiry overflow"},
    {"ExpiryOutOfRange", "Signed timestamp expiry exceeds supported range"},
    {"ExpiredBeforeEmission", "signed packet expired before transport emission"},
    {"EmptyBatchPayload", "empty batch sender payload"},
    {"BatchPayloadTooLarge", "batch sender payload exceeds receive limit"},
}};

}  // namespace

std::string_view to_string(SignedTimingError error) {
    return kind_entry(timing_kinds, error).text;
}

std::string_view debug_form(SignedTimingError error) {
    return kind_entry(timing_kinds, error).name;
}

WallNanos wall_clock_now() {
    const auto since = std::chrono::system_clock::now().time_since_epoch();
    const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(since).count();
    if (nanos < 0) {
        return std::nullopt;
    }
    return __int128{nanos};
}

std::expected<Deadline, SignedTimingError> signed_timestamp_deadline(std::int64_t timestamp, WallNanos wall,
                                                                     Deadline monotonic_now) {
    if (!wall) {
        return std::unexpected(SignedTimingError::ClockUnavailable);
    }
    if (!in_window(timestamp, *wall)) {
        return std::unexpected(SignedTimingError::OutsideWindow);
    }
    const __int128 remaining = __int128{timestamp} + tolerance - *wall;
    if (remaining > std::numeric_limits<std::int64_t>::max()) {
        return std::unexpected(SignedTimingError::ExpiryOutOfRange);
    }
    std::int64_t expiry = 0;
    const std::int64_t now_ticks =
        std::chrono::duration_cast<std::chrono::nanoseconds>(monotonic_now.time_since_epoch()).count();
    if (__builtin_add_overflow(now_ticks, static_cast<std::int64_t>(remaining), &expiry)) {
        return std::unexpected(SignedTimingError::MonotonicOverflow);
    }
    return Deadline(std::chrono::duration_cast<Deadline::duration>(std::chrono::nanoseconds(expiry)));
}

std::expected<Deadline, SignedTimingError> signed_timestamp_deadline(std::int64_t timestamp) {
    const Deadline monotonic_now = std::chrono::steady_clock::now();
    return signed_timestamp_deadline(timestamp, wall_clock_now(), monotonic_now);
}

bool signed_timestamp_in_tolerance(std::int64_t timestamp, WallNanos wall) {
    return wall && in_window(timestamp, *wall);
}

bool signed_timestamp_in_tolerance(std::int64_t timestamp) {
    return signed_timestamp_in_tolerance(timestamp, wall_clock_now());
}

std::expected<void, SignedTimingError> check_emission_deadline(const std::optional<Deadline>& deadline, Deadline now) {
    if (passed(deadline, now)) {
        return std::unexpected(SignedTimingError::ExpiredBeforeEmission);
    }
    return {};
}

std::expected<void, SignedTimingError> check_emission_deadline(const std::optional<Deadline>& deadline) {
    return deadline ? check_emission_deadline(deadline, std::chrono::steady_clock::now())
                    : std::expected<void, SignedTimingError>{};
}

EmissionFailure emission_deadline_error(const std::optional<Deadline>& deadline, std::string failure, Deadline now) {
    if (passed(deadline, now)) {
        return EmissionFailure{SignedTimingError::ExpiredBeforeEmission, {}};
    }
    return EmissionFailure{std::nullopt, std::move(failure)};
}

EmissionFailure emission_deadline_error(const std::optional<Deadline>& deadline, std::string failure) {
    if (!deadline) {
        return EmissionFailure{std::nullopt, std::move(failure)};
    }
    return emission_deadline_error(deadline, std::move(failure), std::chrono::steady_clock::now());
}

Deadline earlier_deadline(Deadline a, const std::optional<Deadline>& b) {
    return b && *b < a ? *b : a;
}

std::expected<void, SignedTimingError> check_batch_payload_size(std::size_t length) {
    if (length == 0) {
        return std::unexpected(SignedTimingError::EmptyBatchPayload);
    }
    if (length > protocol::kMaxStreamBytes) {
        return std::unexpected(SignedTimingError::BatchPayloadTooLarge);
    }
    return {};
}

bool negotiated_session_batch_protocol(std::optional<std::string_view> negotiated_alpn) {
    return negotiated_alpn && *negotiated_alpn == protocol::kSessionBatchAlpn;
}

bool negotiated_session_batch_protocol(const api::ChannelBindingSource& connection) {
    const auto alpn = connection.negotiated_alpn();
    return negotiated_session_batch_protocol(alpn ? std::optional<std::string_view>(*alpn) : std::nullopt);
}

std::pair<Availability, crypto::Blake3Digest> peer_session_context() {
    return {Availability::Available, crypto::labels::peer_session_context()};
}

std::array<std::uint8_t, 32> distinct_from(std::array<std::uint8_t, 32> candidate,
                                           const std::optional<std::array<std::uint8_t, 32>>& previous) {
    if (previous && candidate == *previous) {
        std::uint64_t head = 0;
        for (std::size_t i = 0; i < 8; ++i) {
            head |= std::uint64_t{candidate[i]} << (8 * i);
        }
        ++head;
        for (std::size_t i = 0; i < 8; ++i) {
            candidate[i] = static_cast<std::uint8_t>(head >> (8 * i));
        }
    }
    return candidate;
}

std::array<std::uint8_t, 32> fresh_distinct_nonce(const std::optional<std::array<std::uint8_t, 32>>& previous) {
    std::array<std::uint8_t, 32> nonce{};
    crypto::fill_secure_random(nonce);
    return distinct_from(nonce, previous);
}

}  // namespace korvane::relay::circuit
