// A Home DNS observation: how one strict Home DNS query of a Home client
// ended, as the Home host records it and its acceptance carries it to the
// client, and the two consistency checks every observation passes before it
// is used (stored, shown or sent). Pure functions.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>

#include "mesh_vpn/errors/service_error.hpp"

namespace korvane::mesh_vpn::home_runtime {

// The largest DNS response code (12 bits with the extended code).
inline constexpr std::uint16_t kMaxDnsResponseCode = 4095;

enum class HomeDnsTransport : std::uint8_t { Udp = 0, Tcp = 1 };

// Why a query failed: 0 time-out, 1 transport and 2 protocol are failures
// without a usable answer; 3 is an answer that reports an error code.
enum class HomeDnsFailure : std::uint8_t { Timeout = 0, Transport = 1, Protocol = 2, ErrorResponse = 3 };

// How a query ended: the response code (when an answer came), whether the
// query failed, and the failure kind of a failed query.
struct HomeDnsOutcome {
    std::optional<std::uint16_t> response_code;
    bool failed = false;
    std::optional<HomeDnsFailure> failure;
    friend bool operator==(const HomeDnsOutcome&, const HomeDnsOutcome&) = default;
};

// How old an observation was when reported.
struct HomeDnsObservationAge {
    std::uint64_t seconds = 0;
    std::uint32_t nanoseconds = 0;  // below 1,000,000,000
    friend bool operator==(const HomeDnsObservationAge&, const HomeDnsObservationAge&) = default;
};

struct HomeDnsObservation {
    std::uint64_t sequence = 0;  // larger is newer
    std::uint64_t query_ordinal = 0;
    HomeDnsTransport transport = HomeDnsTransport::Udp;
    HomeDnsOutcome outcome;
    HomeDnsObservationAge age;
    friend bool operator==(const HomeDnsObservation&, const HomeDnsObservation&) = default;
};

// The age in whole milliseconds, or none when that does not fit 64 bits.
std::optional<std::uint64_t> age_millis(const HomeDnsObservationAge& age);

// Accepts exactly: a response code of at most 4095 on a query that did not
// fail and has no failure kind; a response code of at most 4095, neither 0
// nor 3, on a failed query of kind ErrorResponse; no response code on a
// failed query of kind Timeout, Transport or Protocol. Otherwise the
// protocol error "Home DNS observation is inconsistent".
std::expected<void, errors::ServiceError> check_dns_observation_outcome(const HomeDnsOutcome& outcome);

// Sequence and query ordinal not 0, the outcome check above, and an age
// whose whole milliseconds fit 64 bits; the same error otherwise.
std::expected<void, errors::ServiceError> check_dns_observation(const HomeDnsObservation& observation);

}  // namespace korvane::mesh_vpn::home_runtime
