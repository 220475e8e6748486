// A Home client's admission with its host (`request_home_admission`): one
// Home admission request built from the configuration's Home profile,
// delivered over relay circuits under the attempt rules of home_attempts
// (four attempts of 20 s, re-delivery every 5 s), and the host's answer
// read from the engine's control queue. Answers from another sender, over
// an endpoint that is no longer live, of another kind or for another
// attempt are ignored; an answer that cannot be decoded ends the admission
// at once. A StaleSession refusal starts a fresh Initial request and a
// ReconnectRequired refusal a Replace request for the host's session, each
// in the next attempt; every other refusal ends it. An acceptance must keep
// the requested mode and DNS mode; the client's authorization is then made
// on the session the answer came over and installed at the status hub.
//
// The access password travels in the request: the encoded request and the
// request record are held in buffers wiped when they go, one encoding is
// reused for every delivery of an attempt, and no event carries it.
//
// Events: target `mesh_vpn::service::home`.
#pragma once

// First, so that Asio configures itself as it does inside the runtime.
#include "platform/runtime/clock.hpp"

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string_view>

#include "mesh_vpn/config/app_config.hpp"
#include "mesh_vpn/errors/service_error.hpp"
#include "mesh_vpn/mesh/engine/engine_inbox.hpp"
#include "mesh_vpn/service/home/home_attempts.hpp"
#include "mesh_vpn/service/home/home_renewal.hpp"
#include "platform/records/value_types.hpp"
#include "platform/runtime/cancellation.hpp"
#include "platform/runtime/task.hpp"

namespace korvane::mesh_vpn::telemetry {
class StatusHub;
}

namespace korvane::mesh_vpn::service::home {

inline constexpr std::string_view kHomeLogTarget = "mesh_vpn::service::home";
inline constexpr std::string_view kHomeGatewayMissingText = "Home gateway is missing";
inline constexpr std::string_view kHomeIntentMissingText = "Home intent is missing";
inline constexpr std::string_view kHomePreparationCancelledText = "Home preparation cancelled";
inline constexpr std::string_view kHomeResponseClosedText = "Home response stream closed";
inline constexpr std::string_view kHomeResponseUnauthenticatedText =
    "Home response lacks an authenticated circuit endpoint";
inline constexpr std::string_view kHomeUpdateHostText = "Update your home host to connect";
inline constexpr std::string_view kHomePolicyChangedText = "Home host changed the requested policy";
// Offered besides the five every request offers when a sharing state is
// present.
inline constexpr std::uint64_t kHomeSharingCapability = 0x20;

// What this device holds of Home file sharing.
struct HomeSharingState {
    std::uint64_t directory_revision = 0;
    bool hidden = false;
};

struct HomeAdmissionInputs {
    // Read: `gateway_identity`, `home_client` and `home_access_password`.
    const config::AppConfig* config = nullptr;
    std::shared_ptr<HomeAdmissionLink> link;
    // Its control queue is read directly (a message left pending stays in
    // the inbox's pending slot).
    mesh::EngineInbox* inbox = nullptr;
    std::optional<HomeSharingState> sharing;
    // The Home client state: the Home access watch is read, the Home
    // internet availability, the authorization and its DNS observation are
    // stored.
    std::shared_ptr<telemetry::StatusHub> status_hub;
    platform::runtime::CancellationToken startup;
    std::shared_ptr<platform::runtime::Clock> clock;
    RandomRead random = system_random_read();
};

// The installed authorization with the acceptance it came from, or the
// error that ended the admission (`HomeUnavailable` after four attempts).
platform::runtime::Task<std::expected<HomeClientAuthorization, ServiceError>> request_home_admission(
    HomeAdmissionInputs inputs);

// The same over a running engine's relay client.
platform::runtime::Task<std::expected<HomeClientAuthorization, ServiceError>> request_home_admission(
    const config::AppConfig& config, std::shared_ptr<mesh::MeshEngine> engine, mesh::EngineInbox& inbox,
    std::optional<HomeSharingState> sharing, std::shared_ptr<telemetry::StatusHub> status_hub,
    platform::runtime::CancellationToken startup, std::shared_ptr<platform::runtime::Clock> clock = nullptr);

// The lease's home networks as the client's routes: the Home internet
// mode's home networks, in Home-only mode what the tunnel carries.
std::vector<platform::records::IpNetwork> lease_home_networks(const vpn_messages::HomeAcceptance& acceptance);

}  // namespace korvane::mesh_vpn::service::home
