// The Home control message: a VPN control message ("RLVC") that carries
// exactly one of the Home variants: a Home client's admission request (or a
// presence probe, which other clients send and a Home host answers), the
// host's acceptance with the client's lease, policy and latest DNS
// observation, or its rejection with a reason. Its verifier, decoders and
// encoders; the classic decoders of vpn_control.hpp refuse these messages.
// Pure functions, safe on any thread.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "mesh_vpn/errors/home_refusal.hpp"
#include "mesh_vpn/errors/service_error.hpp"
#include "mesh_vpn/home/home_values.hpp"
#include "mesh_vpn/home_helper/policy_validation.hpp"
#include "mesh_vpn/home_runtime/dns_observation.hpp"
#include "mesh_vpn/vpn_messages/message_bytes.hpp"
#include "mesh_vpn/vpn_messages/vpn_control.hpp"

namespace korvane::mesh_vpn::vpn_messages {

namespace schema {
struct HomeRequest;
}

inline constexpr std::uint16_t kHomeControlVersion = 1;
// Capability bits 0..4: a request offers all of them and requires exactly
// these; an acceptance names exactly these.
inline constexpr std::uint64_t kHomeCapabilities = 0x1F;
// IPv4 and IPv6 entries of one route list together.
inline constexpr std::size_t kMaxHomeRoutes = 64;
inline constexpr std::size_t kMaxHomeAccessPasswordBytes = 256;

// Wire values of a request's `operation`; 4 is the presence probe.
enum class HomeOperation : std::uint8_t { Initial = 1, Replace = 2, Renew = 3, Probe = 5 };

struct HomeAdmissionRequest {
    std::uint16_t version = kHomeControlVersion;
    std::uint64_t supported_capabilities = kHomeCapabilities;
    std::uint64_t required_capabilities = kHomeCapabilities;
    home::HomeAttemptId attempt_id;
    HomeOperation operation = HomeOperation::Initial;
    home_helper::HomePolicyMode mode = home_helper::HomePolicyMode::HomeOnly;
    bool strict_dns = false;
    std::optional<home::HomeSessionId> session_id{};
    std::uint64_t known_policy_generation = 0;
    std::optional<std::string> access_password{};
    bool sharing_hidden = false;
    std::uint64_t directory_revision = 0;
    friend bool operator==(const HomeAdmissionRequest&, const HomeAdmissionRequest&) = default;
};

// Another client's question whether this host is present, with where to
// answer it.
struct HomePresenceProbe {
    home::HomeSessionId session_id;
    home::HomePresenceNonce nonce;
    IpAddress address;  // IPv4
    std::uint16_t port = 0;
    friend bool operator==(const HomePresenceProbe&, const HomePresenceProbe&) = default;
};

// The host's acceptance. `policy` holds the mode, DNS kind, generation,
// routes, home networks and virtual DNS endpoints (no resolver: the client
// is not told the host's).
struct HomeAcceptance {
    IpAddress tunnel_ipv4;
    IpAddress tunnel_ipv6;
    home::HomeAttemptId attempt_id;
    home::HomeSessionId session_id;
    home_helper::HomeNetworkPolicy policy;
    std::optional<std::string> host_name;
    bool directory_available = false;
    std::optional<home_runtime::HomeDnsObservation> dns_observation;
    std::optional<errors::HomeInternetAvailability> home_internet;
};

struct HomeRejection {
    home::HomeAttemptId attempt_id;
    errors::HomeAdmissionRefusal refusal;
    std::string message;  // 1 to 512 bytes
    // ReconnectRequired only, both.
    std::optional<home::HomeSessionId> current_session_id;
    std::uint64_t policy_generation = 0;
    friend bool operator==(const HomeRejection&, const HomeRejection&) = default;
};

using HomeRequestFrame = std::variant<HomeAdmissionRequest, HomePresenceProbe>;
using HomeControlFrame = std::variant<HomeAdmissionRequest, HomePresenceProbe, HomeAcceptance, HomeRejection>;

// The verified root of a Home control message with exactly one variant.
std::expected<VerifiedVpnControl, errors::ServiceError> verify_home_control(ByteView payload);

// Every check, the version and capability check of a request included.
std::expected<HomeControlFrame, errors::ServiceError> decode_home_control(ByteView payload);

// The host's request decoder: a request's version and capabilities are not
// checked (a presence probe's are).
std::expected<HomeRequestFrame, errors::ServiceError> decode_home_request_frame(ByteView payload);

// The presence-probe half of the request decoders, on a verified root whose
// request has operation 4.
std::expected<HomePresenceProbe, errors::ServiceError> read_presence_probe(const schema::VpnControl& root,
                                                                           const schema::HomeRequest& request);

// A received rejection's reason, access-denial and Home-internet bytes as a
// refusal; codes this build does not know give Unrecognized.
std::expected<errors::HomeAdmissionRefusal, errors::ServiceError> map_home_rejection(std::uint8_t reason,
                                                                                     std::uint8_t access_denial,
                                                                                     std::uint8_t home_internet);

std::expected<Bytes, errors::ServiceError> encode_home_request(const HomeAdmissionRequest& request);
std::expected<Bytes, errors::ServiceError> encode_home_accepted(const HomeAcceptance& acceptance);
std::expected<Bytes, errors::ServiceError> encode_home_rejected(const HomeRejection& rejection);

// The finished build copied out; 16,385 bytes or more is refused.
std::expected<Bytes, errors::ServiceError> finish_home_control(const flatbuffers::FlatBufferBuilder& builder);

}  // namespace korvane::mesh_vpn::vpn_messages
