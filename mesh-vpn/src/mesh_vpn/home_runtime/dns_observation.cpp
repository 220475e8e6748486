#include "mesh_vpn/home_runtime/dns_observation.hpp"

#include <limits>

namespace korvane::mesh_vpn::home_runtime {

namespace {

std::unexpected<errors::ServiceError> inconsistent() {
    return errors::protocol_error("Home DNS observation is inconsistent");
}

}  // namespace

std::optional<std::uint64_t> age_millis(const HomeDnsObservationAge& age) {
    constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
    const std::uint64_t sub_second = age.nanoseconds / 1'000'000;
    if (age.seconds > (kMax - sub_second) / 1000) return std::nullopt;
    return age.seconds * 1000 + sub_second;
}

std::expected<void, errors::ServiceError> check_dns_observation_outcome(const HomeDnsOutcome& outcome) {
    if (outcome.response_code) {
        const auto code = *outcome.response_code;
        if (code > kMaxDnsResponseCode) return inconsistent();
        if (!outcome.failed && !outcome.failure) return {};
        if (outcome.failed && outcome.failure == HomeDnsFailure::ErrorResponse && code != 0 && code != 3) return {};
        return inconsistent();
    }
    if (outcome.failed && outcome.failure && *outcome.failure != HomeDnsFailure::ErrorResponse) return {};
    return inconsistent();
}

std::expected<void, errors::ServiceError> check_dns_observation(const HomeDnsObservation& observation) {
    if (observation.sequence == 0 || observation.query_ordinal == 0) return inconsistent();
    if (auto outcome = check_dns_observation_outcome(observation.outcome); !outcome) return outcome;
    if (!age_millis(observation.age)) return inconsistent();
    return {};
}

}  // namespace korvane::mesh_vpn::home_runtime
