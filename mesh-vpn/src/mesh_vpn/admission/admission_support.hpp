// Small routines the admission side and host reporting share: the fixed
// service-state errors, the error of a Home switch whose restore also
// failed, the Unix time, and the hexadecimal SHA-256 digest of the host
// report.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>

#include "mesh_vpn/errors/service_error.hpp"

namespace korvane::mesh_vpn::admission {

using errors::ServiceError;

// State "Home admission state is unavailable".
ServiceError admission_state_unavailable_error();

// A State error carrying a copy of `text`.
ServiceError service_state_error_from_text(std::string_view text);

// Whole seconds since 1970-01-01 at `now`; State "system clock is before
// the Unix epoch" for an earlier time.
std::expected<std::uint64_t, ServiceError> unix_time_at(std::chrono::system_clock::time_point now);
// The same for the system clock's current time.
std::expected<std::uint64_t, ServiceError> unix_time_now();

// SHA-256 of the bytes as 64 lower-case hexadecimal digits.
std::string sha256_hex(std::span<const std::uint8_t> bytes);
std::string sha256_hex(std::string_view text);

// The primary error when the restore succeeded; otherwise a Config error
// "<primary>; restoring the previous Home also failed: <restore error>".
ServiceError combine_restore_error(ServiceError primary, const std::expected<void, ServiceError>& restored);

}  // namespace korvane::mesh_vpn::admission
