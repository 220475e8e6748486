// The probe of a Home host before a Home is added from a connection code
// (`probe_home_host`): with no VPN service running, a short-lived relay
// client of its own that hears the host alone sends the host one Home
// admission request of the operation Probe, under the attempt rules of the
// admission request (four attempts of 20 s, re-delivery every 5 s), and
// reads the host's answer. The relay client is stopped again before any
// result is returned.
//
// Outcomes: Admitted (an acceptance, or a ReconnectRequired refusal),
// PasswordRequired, PairingRequired (AccessDenied with detail 0, that is a
// device the host does not know). Every other refusal is `HomeRejected`,
// no answer `HomeUnavailable`, a cancellation State "Home probe
// cancelled", an undecodable answer Security "Update your home host to
// connect". Messages from another sender, without an authenticated
// endpoint or over one that is no longer live, and answers of another kind
// or attempt are dropped.
//
// The connection-code view of the window runs it as a background task.
// Events: target `mesh_vpn::service::home::probe`.
#pragma once

// First, so that Asio configures itself as it does inside the runtime.
#include "platform/runtime/clock.hpp"

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "mesh_vpn/config/secret_text.hpp"
#include "mesh_vpn/errors/service_error.hpp"
#include "mesh_vpn/mesh/engine/engine_inbox.hpp"
#include "mesh_vpn/service/home/home_attempts.hpp"
#include "mesh_vpn/service/home/home_renewal.hpp"
#include "mesh_vpn/vpn_messages/home_control.hpp"
#include "platform/runtime/cancellation.hpp"
#include "platform/runtime/task.hpp"

namespace korvane::mesh_vpn::service::home::probe {

inline constexpr std::string_view kProbeLogTarget = "mesh_vpn::service::home::probe";
inline constexpr std::string_view kProbeOwnHostText = "This device is the home host itself";
inline constexpr std::string_view kProbeCancelledText = "Home probe cancelled";
inline constexpr std::string_view kProbeResponseClosedText = "Home probe response stream closed";

struct HomeProbeOutcome {
    enum class Kind : std::uint8_t { Admitted, PasswordRequired, PairingRequired };
    Kind kind = Kind::Admitted;
    // The host's acceptance, for the window; none after ReconnectRequired
    // and for the two refusals.
    std::optional<vpn_messages::HomeAcceptance> acceptance;
};

// The exchange alone, over a running relay client toward `host`: the
// outcome after the evidence is settled and the answer logged, or the
// exchange's error. Never stops the relay client.
platform::runtime::Task<std::expected<HomeProbeOutcome, ServiceError>> exchange_home_probe(
    HomeAdmissionLink& link, mesh::EngineInbox& inbox, std::string host,
    const std::optional<config::SecretText>& access_password, platform::runtime::CancellationToken cancellation,
    platform::runtime::Clock& clock, RandomRead random = system_random_read());

struct HomeProbeRequest {
    std::filesystem::path identity_path;
    // The host's 43-character identity text from the connection code.
    std::string host_identity;
    std::optional<config::SecretText> access_password;
    std::vector<std::string> seed_relays;
    platform::runtime::CancellationToken cancellation;
    // The system clock when none.
    std::shared_ptr<platform::runtime::Clock> clock;
    // Told of the probe's engine once it runs (tests look at its relay
    // client after the probe).
    std::function<void(const std::shared_ptr<mesh::MeshEngine>&)> on_engine;
};

platform::runtime::Task<std::expected<HomeProbeOutcome, ServiceError>> probe_home_host(HomeProbeRequest request);

// The window's call: identity file, host identity, optional password, seed
// relays, the view's token.
platform::runtime::Task<std::expected<HomeProbeOutcome, ServiceError>> probe_home_host(
    std::filesystem::path identity_path, std::string host_identity, std::optional<config::SecretText> access_password,
    std::vector<std::string> seed_relays, platform::runtime::CancellationToken cancellation);

}  // namespace korvane::mesh_vpn::service::home::probe
