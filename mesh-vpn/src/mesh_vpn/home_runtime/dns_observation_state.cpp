#include "mesh_vpn/home_runtime/dns_observation_state.hpp"

#include <chrono>
#include <cstdint>

namespace korvane::mesh_vpn::home_runtime {

namespace authz = admission::home_authorization;

namespace {

ServiceError state_error(const char* text) {
    return ServiceError{ServiceError::State{text}};
}

std::uint8_t result_byte(const HomeDnsOutcome& outcome) {
    if (!outcome.failed || !outcome.failure) return 0;
    return static_cast<std::uint8_t>(1 + static_cast<std::uint8_t>(*outcome.failure));
}

}  // namespace

ServiceError dns_observation_exhausted() {
    return state_error("Home DNS observation counter is exhausted");
}

std::expected<HomeDnsObservationTicket, ServiceError> next_home_dns_observation(const HomeEndpointHandles& handles,
                                                                                std::uint32_t kind) {
    if (auto authorized = authorize_home_payload(handles); !authorized) return std::unexpected(authorized.error());
    const authz::HomeAuthorizationState& state = *handles.authorization.shared();
    if (state.lease().dns_observation_not_applicable)
        return std::unexpected(state_error("Home DNS observation is not applicable"));
    auto& lock = state.dns_observations();
    if (lock.poisoned()) return std::unexpected(authz::authorization_state_unavailable());
    auto observations = lock.write();
    if (auto authorized = authorize_home_payload(handles); !authorized) return std::unexpected(authorized.error());
    if (observations->exhausted) return std::unexpected(dns_observation_exhausted());
    if (observations->tickets == UINT64_MAX) {
        observations->exhausted = true;
        return std::unexpected(dns_observation_exhausted());
    }
    ++observations->tickets;
    return HomeDnsObservationTicket{handles.authorization, handles.record, observations->tickets, kind};
}

std::expected<std::optional<HomeDnsObservationReading>, ServiceError> read_home_dns_observation(
    const HomeEndpointHandles& handles) {
    if (auto authorized = authorize_home_payload(handles); !authorized) return std::unexpected(authorized.error());
    const authz::HomeAuthorizationState& state = *handles.authorization.shared();
    auto& lock = state.dns_observations();
    if (lock.poisoned()) return std::unexpected(authz::authorization_state_unavailable());
    const auto observations = lock.read();
    if (auto authorized = authorize_home_payload(handles); !authorized) return std::unexpected(authorized.error());
    if (observations->exhausted) return std::unexpected(dns_observation_exhausted());
    if (!observations->latest) return std::optional<HomeDnsObservationReading>{};
    const platform::runtime::Instant now = state.clock().now();
    const platform::runtime::Instant taken = observations->latest->recorded_at;
    return std::optional<HomeDnsObservationReading>{HomeDnsObservationReading{
        now > taken ? now - taken : platform::runtime::Duration::zero(), *observations->latest}};
}

std::expected<void, ServiceError> record_home_dns_observation(const HomeEndpointHandles& handles,
                                                              const HomeDnsObservation& observation,
                                                              std::uint64_t flags) {
    if (auto consistent = check_dns_observation_outcome(observation.outcome); !consistent)
        return std::unexpected(consistent.error());
    if (auto authorized = authorize_home_payload(handles); !authorized) return std::unexpected(authorized.error());
    const authz::HomeAuthorizationState& state = *handles.authorization.shared();
    auto& lock = state.dns_observations();
    if (lock.poisoned()) return std::unexpected(authz::authorization_state_unavailable());
    auto observations = lock.write();
    if (observations->exhausted) return std::unexpected(dns_observation_exhausted());
    if (observation.sequence <= observations->last_sequence) return {};
    if (observations->count == UINT64_MAX) {
        observations->exhausted = true;
        return std::unexpected(dns_observation_exhausted());
    }
    ++observations->count;
    observations->last_sequence = observation.sequence;
    observations->latest = HomeDnsLatestObservation{
        .recorded_at = state.clock().now(),
        .count = observations->count,
        .sequence = observation.sequence,
        .query_ordinal = observation.query_ordinal,
        .flags = flags,
        .transport = static_cast<std::uint8_t>(observation.transport),
        .repeat = (flags & kHomeDnsRepeatFlag) != 0,
        .result = result_byte(observation.outcome),
        .response_code = observation.outcome.response_code,
    };
    return {};
}

HomeDnsObservation home_dns_observation_snapshot(const HomeDnsObservationReading& reading) {
    const HomeDnsLatestObservation& latest = reading.observation;
    HomeDnsObservation observation;
    observation.sequence = latest.sequence;
    observation.query_ordinal = latest.query_ordinal;
    observation.transport = static_cast<HomeDnsTransport>(latest.transport);
    observation.outcome.response_code = latest.response_code;
    observation.outcome.failed = latest.result != 0;
    if (latest.result != 0) observation.outcome.failure = static_cast<HomeDnsFailure>(latest.result - 1);
    const auto nanoseconds = std::chrono::duration_cast<std::chrono::nanoseconds>(reading.age).count();
    observation.age = {static_cast<std::uint64_t>(nanoseconds / 1'000'000'000),
                       static_cast<std::uint32_t>(nanoseconds % 1'000'000'000)};
    return observation;
}

}  // namespace korvane::mesh_vpn::home_runtime
