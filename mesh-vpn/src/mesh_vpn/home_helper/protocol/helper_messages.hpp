// The helper protocol's messages ("RLHH"): the framing and verifier limits
// both ends apply, korvane-host's request encoder and reply decoder, and the
// checks of an Activate request. The privileged service verifies requests
// with `verify_helper_envelope`, checks Activate with
// `validate_activate_request` and finishes its replies with
// `finish_helper_envelope`; both ends keep to the same limits.
#pragma once

#include <flatbuffers/flatbuffers.h>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "mesh_vpn/errors/service_error.hpp"
#include "mesh_vpn/home_helper/policy_validation.hpp"
#include "mesh_vpn/home_helper/protocol/helper_failure.hpp"
#include "wire/buffer_verifier.hpp"
#include "wire/finished_buffer.hpp"
#include "wire/verified_buffer.hpp"

namespace korvane::mesh_vpn::home_helper::schema {
struct HelperEnvelope;
struct Failed;
enum class Payload : std::uint8_t;
}  // namespace korvane::mesh_vpn::home_helper::schema

namespace korvane::mesh_vpn::home_helper::protocol {

// A message is one buffer of 8 to 32,768 bytes with this identifier at bytes
// 4..7 and no size prefix.
inline constexpr std::string_view kHelperFileIdentifier = "RLHH";
inline constexpr std::size_t kMinHelperMessageBytes = 8;
inline constexpr std::size_t kMaxHelperMessageBytes = 32768;

// What the verifier allows in a message.
inline constexpr wire::VerifyLimits kHelperVerifyLimits{
    .max_depth = 6, .max_tables = 272, .max_apparent_size = kMaxHelperMessageBytes, .refuse_trailing_bytes = true};

// The protocol version a Prepare carries; the service accepts no other.
inline constexpr std::uint16_t kHelperProtocolVersion = 1;

// The first allocation of a message builder; most messages fit.
inline constexpr std::size_t kHelperBuilderInitialBytes = 1024;

// At most this many relay exclusions travel in one Activate.
inline constexpr std::size_t kMaxRelayExclusions = 128;

// The longest interface name or data channel text of an Activated reply.
inline constexpr std::size_t kMaxActivatedTextBytes = 1024;

// Address families on the wire.
inline constexpr std::uint8_t kWireFamilyV4 = 1;
inline constexpr std::uint8_t kWireFamilyV6 = 2;

// The texts of the protocol errors of encoding and decoding.
inline constexpr std::string_view kMessageTooLargeText = "Korvane VPN service message exceeds its size limit";
inline constexpr std::string_view kMalformedMessageText = "malformed Korvane VPN service message";

// What the client asks the service to activate.
struct HomeActivation {
    // Underlay addresses (relays) that must keep bypassing the tunnel.
    std::vector<IpAddress> relays;
    HomeNetworkPolicy policy;
    IpAddress tunnel_ipv4;
    IpAddress tunnel_ipv6;
    std::uint16_t mtu = 0;
};

struct HelperRequest {
    struct Prepare {};
    struct Activate {
        HomeActivation activation;
    };
    struct AddRelays {
        std::vector<IpAddress> relays;
    };
    struct Release {};
    struct Status {};
    using Kind = std::variant<Prepare, Activate, AddRelays, Release, Status>;
    Kind kind;
};

// Whose Home connection the service has active (a StatusReport's state,
// 1..3 on the wire).
enum class HelperServiceState : std::uint8_t {
    NoHomeConnection = 0,
    OwnHomeConnection = 1,
    OtherAccountHomeConnection = 2,
};

struct HelperReply {
    struct Prepared {
        friend bool operator==(const Prepared&, const Prepared&) = default;
    };
    // The tunnel's descriptor travels with this reply's record.
    struct Activated {
        std::uint32_t interface_index = 0;  // never 0
        std::string interface_name;         // 1..1024 bytes
        std::optional<std::string> data_channel;
        friend bool operator==(const Activated&, const Activated&) = default;
    };
    struct Acknowledged {
        friend bool operator==(const Acknowledged&, const Acknowledged&) = default;
    };
    struct Failed {
        HelperFailure failure;
        friend bool operator==(const Failed&, const Failed&) = default;
    };
    struct StatusReport {
        HelperServiceState state = HelperServiceState::NoHomeConnection;
        friend bool operator==(const StatusReport&, const StatusReport&) = default;
    };
    using Kind = std::variant<Prepared, Activated, Acknowledged, Failed, StatusReport>;
    Kind kind;

    template <typename K>
    bool is() const {
        return std::holds_alternative<K>(kind);
    }
    friend bool operator==(const HelperReply&, const HelperReply&) = default;
};

// A verified message; its root table reads in place.
using HelperEnvelopeBuffer = wire::VerifiedBuffer<schema::HelperEnvelope>;

// One envelope for the request, or the Activate check's error, or
// "Korvane VPN service message exceeds its size limit". Nothing is built
// when a check fails.
std::expected<wire::FinishedBuffer, errors::ServiceError> encode_helper_request(const HelperRequest& request);

// The length and identifier checks, then the verifier with the protocol's
// limits; every refusal is "malformed Korvane VPN service message".
std::expected<HelperEnvelopeBuffer, errors::ServiceError> verify_helper_envelope(std::span<const std::uint8_t> bytes);

// Verifies and reads a reply; anything but a well-formed reply (a request,
// TunnelPacket, an unknown tag, no payload, a field out of its range) is
// "malformed Korvane VPN service message".
std::expected<HelperReply, errors::ServiceError> decode_helper_reply(std::span<const std::uint8_t> bytes);

// The required message of a verified Failed table.
std::string_view read_failed_message(const schema::Failed& failed);

// At most 128 entries, each a unicast underlay address (not unspecified,
// loopback, multicast, broadcast or inside the tunnel's networks).
std::expected<void, errors::ServiceError> validate_relay_exclusions(const std::vector<IpAddress>& relays);

// The Activate checks, first failure wins: the route policy, the tunnel
// address pair (10.77.0.N with fd77:a4c1:5e29::N, N from 2 to 254), the MTU
// (1280..1500), then the relay exclusions.
std::expected<void, errors::ServiceError> validate_activate_request(const HomeActivation& activation);

// Writes the root envelope around `payload` (a table of the union member
// `tag`), finishes the buffer with the identifier and returns its bytes, or
// "Korvane VPN service message exceeds its size limit" when the finished
// message is longer than 32,768 bytes.
std::expected<wire::FinishedBuffer, errors::ServiceError> finish_helper_envelope(
    flatbuffers::FlatBufferBuilder& builder, schema::Payload tag, flatbuffers::Offset<void> payload);

}  // namespace korvane::mesh_vpn::home_helper::protocol
