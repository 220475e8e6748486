// Small checks every send and receive path applies to signed packets: the
// 9-second validity window of a packet's signed timestamp and the monotonic
// deadline it gives, emission deadlines, the sender payload limit, whether a
// connection speaks the batched session protocol, the peer-session context
// value and fresh nonces that never repeat the previous one. The window
// checks take both clocks' readings from the caller; thin wrappers read the
// system clocks.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "relay/api/channel_binding.hpp"
#include "relay/crypto/blake3_hasher.hpp"

namespace korvane::relay::circuit {

using Deadline = std::chrono::steady_clock::time_point;

inline constexpr std::int64_t signed_timestamp_tolerance_ns = 9'000'000'000;

enum class SignedTimingError : std::uint8_t {
    ClockUnavailable,
    OutsideWindow,
    MonotonicOverflow,
    ExpiryOutOfRange,
    ExpiredBeforeEmission,
    EmptyBatchPayload,
    BatchPayloadTooLarge,
};

std::string_view to_string(SignedTimingError error);
// The kind's name.
std::string_view debug_form(SignedTimingError error);

// A failure to report: an expiry, or the sender's own failure text.
struct EmissionFailure {
    std::optional<SignedTimingError> expiry;
    std::string text;
    std::string message() const { return expiry ? std::string(to_string(*expiry)) : text; }
};

// Wall-clock nanoseconds since the UNIX epoch; nothing when the clock reads
// before the epoch.
using WallNanos = std::optional<__int128>;
WallNanos wall_clock_now();

// When a packet stamped `timestamp` stops being valid: accepted while
// timestamp - 9 s <= wall < timestamp + 9 s.
std::expected<Deadline, SignedTimingError> signed_timestamp_deadline(std::int64_t timestamp, WallNanos wall,
                                                                     Deadline monotonic_now);
std::expected<Deadline, SignedTimingError> signed_timestamp_deadline(std::int64_t timestamp);

bool signed_timestamp_in_tolerance(std::int64_t timestamp, WallNanos wall);
bool signed_timestamp_in_tolerance(std::int64_t timestamp);

// A deadline counts as passed once now >= deadline; an absent one never does.
std::expected<void, SignedTimingError> check_emission_deadline(const std::optional<Deadline>& deadline, Deadline now);
std::expected<void, SignedTimingError> check_emission_deadline(const std::optional<Deadline>& deadline);

EmissionFailure emission_deadline_error(const std::optional<Deadline>& deadline, std::string failure, Deadline now);
EmissionFailure emission_deadline_error(const std::optional<Deadline>& deadline, std::string failure);

Deadline earlier_deadline(Deadline a, const std::optional<Deadline>& b);

std::expected<void, SignedTimingError> check_batch_payload_size(std::size_t length);

// Whether the negotiated application protocol is the batched session one.
bool negotiated_session_batch_protocol(std::optional<std::string_view> negotiated_alpn);
bool negotiated_session_batch_protocol(const api::ChannelBindingSource& connection);

enum class Availability : std::uint8_t { Available };
std::pair<Availability, crypto::Blake3Digest> peer_session_context();

// 32 random bytes; when they equal `previous`, the first 8 bytes (a
// little-endian number) are increased by one so the result always differs.
std::array<std::uint8_t, 32> fresh_distinct_nonce(const std::optional<std::array<std::uint8_t, 32>>& previous);
std::array<std::uint8_t, 32> distinct_from(std::array<std::uint8_t, 32> candidate,
                                           const std::optional<std::array<std::uint8_t, 32>>& previous);

}  // namespace korvane::relay::circuit
