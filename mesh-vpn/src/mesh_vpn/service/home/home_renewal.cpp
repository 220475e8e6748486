#include "mesh_vpn/service/home/home_renewal.hpp"
#include "mesh_vpn/service/home/home_request_hold.hpp"

#include <sys/random.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <limits>
#include <string>

#include "mesh_vpn/mesh/evidence/admission_evidence.hpp"
#include "mesh_vpn/mesh/mesh_engine.hpp"
#include "mesh_vpn/telemetry/status_hub.hpp"

namespace korvane::mesh_vpn::service::home {

namespace authz = admission::home_authorization;

namespace {

ssize_t system_getrandom(void* buffer, std::size_t length, unsigned flags) {
    return ::getrandom(buffer, length, flags);
}

// HomeDnsMode StrictHome, as the authorization's lease keeps it.
constexpr std::uint8_t kStrictHomeDnsMode = 0;

bool same_admission(const vpn_messages::HomeAcceptance& admitted, const vpn_messages::HomeAcceptance& answer) {
    const auto& a = admitted.policy;
    const auto& b = answer.policy;
    const auto routes_equal = [](const auto& x, const auto& y) {
        if (!x || !y) return !x && !y;
        return *x == *y;
    };
    return admitted.session_id == answer.session_id && admitted.tunnel_ipv4 == answer.tunnel_ipv4 &&
           admitted.tunnel_ipv6 == answer.tunnel_ipv6 && a.policy_generation == b.policy_generation &&
           a.mode == b.mode && a.dns_kind == b.dns_kind && routes_equal(a.routes, b.routes) &&
           a.home_networks == b.home_networks && a.virtual_dns_endpoints == b.virtual_dns_endpoints;
}

}  // namespace

RandomRead system_random_read() {
    return &system_getrandom;
}

std::expected<mesh_vpn::home::HomeAttemptId, ServiceError> new_home_attempt_id(RandomRead read) {
    std::array<std::uint8_t, 16> bytes{};
    std::size_t filled = 0;
    while (filled < bytes.size()) {
        const ssize_t got = read(bytes.data() + filled, bytes.size() - filled, 0);
        if (got < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(service_error_from_text(std::strerror(errno)));
        }
        if (got == 0) return std::unexpected(service_error_from_text("random source returned no bytes"));
        filled += static_cast<std::size_t>(got);
    }
    return mesh_vpn::home::require_home_attempt_id(bytes);
}

std::expected<vpn_messages::Bytes, ServiceError> begin_home_renewal(
    const HomeClientAuthorization& client, std::uint64_t directory_revision, bool sharing_hidden,
    const std::optional<config::SecretText>& access_password, RandomRead read) {
    auto attempt = new_home_attempt_id(read);
    if (!attempt) return std::unexpected(std::move(attempt.error()));
    const HomeAuthorization& authorization = client.authorization;
    if (auto marked = authz::record_home_renewal_attempt(authorization, attempt->bytes()); !marked)
        return std::unexpected(std::move(marked.error()));
    auto session = mesh_vpn::home::require_home_session_id(authorization.home_session_id());
    if (!session) return std::unexpected(std::move(session.error()));
    if (!client.admitted) return std::unexpected(authz::authorization_state_unavailable());

    vpn_messages::HomeAdmissionRequest request{
        .version = vpn_messages::kHomeControlVersion,
        .supported_capabilities = vpn_messages::kHomeCapabilities,
        .required_capabilities = vpn_messages::kHomeCapabilities,
        .attempt_id = *attempt,
        .operation = vpn_messages::HomeOperation::Renew,
        .mode = client.admitted->policy.mode,
        .strict_dns = authorization.dns_mode() == kStrictHomeDnsMode,
        .session_id = *session,
        .known_policy_generation = authorization.policy_generation(),
        .access_password = std::nullopt,
        .sharing_hidden = sharing_hidden,
        .directory_revision = directory_revision,
    };
    if (!access_password) return vpn_messages::encode_home_request(request);
    // The password's copies (the record's and the encoding) are wiped when
    // the holder goes; the caller's bytes are its own to wipe.
    HeldHomeRequest held(std::move(request), access_password);
    if (auto encoded = held.encode(); !encoded) return std::unexpected(std::move(encoded.error()));
    return vpn_messages::Bytes(held.encoded().begin(), held.encoded().end());
}

std::expected<bool, ServiceError> check_home_renewal_acknowledgement(const HomeClientAuthorization& client,
                                                                     const vpn_messages::HomeAcceptance& acceptance,
                                                                     const PeerSessionBinding& endpoint) {
    const HomeAuthorization& authorization = client.authorization;
    const auto attempt = acceptance.attempt_id.bytes();
    auto matches = authz::home_authorization_renewal_matches(authorization, attempt);
    if (!matches) return std::unexpected(std::move(matches.error()));
    if (!*matches) return false;
    auto still = authz::home_authorization_renewal_matches(authorization, attempt);
    if (!still) return std::unexpected(std::move(still.error()));
    if (!*still || !client.admitted || !same_admission(*client.admitted, acceptance))
        return std::unexpected(ServiceError{ServiceError::Security{std::string(kRenewalChangedAdmissionText)}});
    // The same session: the deadline moves silently; another one is a
    // rebinding that the authorization's flows are told of.
    if (authz::require_home_session_binding(authorization, endpoint)) {
        if (auto renewed = authz::renew_home_authorization(authorization); !renewed)
            return std::unexpected(std::move(renewed.error()));
    } else if (auto rebound = authz::rebind_home_authorization(authorization, endpoint); !rebound) {
        return std::unexpected(std::move(rebound.error()));
    }
    return true;
}

std::expected<std::optional<BoundHomeRenewal>, ServiceError> apply_home_renewal_acknowledgement(
    const mesh::MeshEngine& engine, std::string_view host, const HomeEndpointRecordBytes& endpoint,
    const HomeClientAuthorization& client, const vpn_messages::HomeAcceptance& acceptance,
    telemetry::StatusHub& status_hub) {
    auto live = resolve_live_home_endpoint(engine, host, endpoint);
    if (!live) return std::unexpected(std::move(live.error()));
    const PeerSessionBinding binding{endpoint.expiry, endpoint.session_id};
    auto applied = check_home_renewal_acknowledgement(client, acceptance, binding);
    if (!applied) return std::unexpected(std::move(applied.error()));
    if (!*applied) return std::optional<BoundHomeRenewal>();
    if (engine.admission_evidence) mesh::record_admission_evidence(*engine.admission_evidence, host);
    auto bound = home_runtime::bind_home_endpoint(client.authorization, live->context, host, binding);
    if (!bound) return std::unexpected(std::move(bound.error()));
    if (auto observed =
            telemetry::set_home_dns_observation(status_hub, bound->authorization, acceptance.dns_observation);
        !observed)
        return std::unexpected(std::move(observed.error()));
    return std::optional<BoundHomeRenewal>(BoundHomeRenewal{std::move(live->context), std::move(*bound)});
}

std::uint64_t elapsed_millis_since(const platform::runtime::Clock& clock, platform::runtime::Instant since) {
    const auto now = clock.now();
    if (now <= since) return 0;
    const auto elapsed = now - since;
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(elapsed);
    const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed - seconds).count();
    constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
    const auto whole = static_cast<std::uint64_t>(seconds.count());
    if (whole > kMax / 1000) return kMax;
    const std::uint64_t millis = whole * 1000;
    const auto rest = static_cast<std::uint64_t>(nanos) / 1'000'000;
    return millis > kMax - rest ? kMax : millis + rest;
}

ServiceError service_error_from_text(std::string_view text) {
    return ServiceError{ServiceError::State{std::string(text)}};
}

}  // namespace korvane::mesh_vpn::service::home
