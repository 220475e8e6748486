// The VPN control message ("RLVC") of the classic VPN: its verifier, the
// classification the service loop uses to route control traffic, the
// decoders of connection requests and admission answers, the refusal
// encoder, and the last step of every "RLVC" encoder. A control message
// that carries a Home variant is refused here and read by home_control.hpp.
// Also the tunnel-address rule both the classic and the Home exchange apply.
// Pure functions, safe on any thread.
#pragma once

#include <flatbuffers/flatbuffers.h>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "mesh_vpn/errors/service_error.hpp"
#include "mesh_vpn/vpn_messages/message_bytes.hpp"
#include "platform/records/value_types.hpp"
#include "wire/buffer_verifier.hpp"
#include "wire/verified_buffer.hpp"

namespace korvane::mesh_vpn::vpn_messages {

namespace schema {
struct VpnControl;
}

using platform::records::IpAddress;
using platform::records::IpNetwork;

inline constexpr std::string_view kVpnControlIdentifier = "RLVC";
inline constexpr std::size_t kMaxControlBytes = 16'384;
inline constexpr wire::VerifyLimits kVpnControlVerifyLimits{
    .max_depth = 4, .max_tables = 66, .max_apparent_size = kMaxControlBytes};
// IPv4 and IPv6 routes of one connection request together.
inline constexpr std::size_t kMaxClientRoutes = 64;
inline constexpr std::size_t kMaxVpnPasswordBytes = 1024;
// The host's text in an acceptance or refusal: 1 to 512 bytes.
inline constexpr std::size_t kMaxResponseMessageBytes = 512;

// `kind` of the root table.
enum class VpnControlKind : std::uint8_t { ConnectionRequest = 0, AdmissionAccepted = 1, AdmissionRefused = 2 };

using VerifiedVpnControl = wire::VerifiedBuffer<schema::VpnControl>;

// The answer that a payload is no VPN control message: the caller tries its
// other decoders.
struct NotVpnControl {
    friend bool operator==(NotVpnControl, NotVpnControl) = default;
};

// The verified root of a classic control message, or NotVpnControl.
std::expected<std::variant<NotVpnControl, VerifiedVpnControl>, errors::ServiceError> verify_vpn_control(
    ByteView payload);

enum class VpnControlClass : std::uint8_t { NotVpnControl, ConnectionRequest, Answer };

// Routes a received payload before its full decode: a connection request
// (with at most 64 routes), an answer (kind 1 or 2), or not a control message.
std::expected<VpnControlClass, errors::ServiceError> classify_vpn_control(ByteView payload);

struct VpnConnectionRequest {
    std::string password;  // at most 1,024 bytes; empty when absent
    // IPv4 routes first, then IPv6, each in message order.
    std::vector<IpNetwork> routes;
    friend bool operator==(const VpnConnectionRequest&, const VpnConnectionRequest&) = default;
};

struct VpnAdmissionAccepted {
    IpAddress tunnel_ipv4;
    IpAddress tunnel_ipv6;
    std::string message;
    friend bool operator==(const VpnAdmissionAccepted&, const VpnAdmissionAccepted&) = default;
};

struct VpnAdmissionRefused {
    std::string message;
    friend bool operator==(const VpnAdmissionRefused&, const VpnAdmissionRefused&) = default;
};

using VpnAdmissionResponse = std::variant<VpnAdmissionAccepted, VpnAdmissionRefused>;
using VpnControlMessage = std::variant<NotVpnControl, VpnConnectionRequest, VpnAdmissionAccepted, VpnAdmissionRefused>;

// The classic admission handler's decoder of every control message.
std::expected<VpnControlMessage, errors::ServiceError> decode_vpn_control_message(ByteView payload);

// The answer half of decode_vpn_control_message, on a verified root whose
// kind is 1 (`accepted`) or 2.
std::expected<VpnAdmissionResponse, errors::ServiceError> decode_vpn_admission_response(const schema::VpnControl& root,
                                                                                        bool accepted);

// The classic host's refusal (kind 2) with its text of 1 to 512 bytes.
std::expected<Bytes, errors::ServiceError> encode_vpn_admission_refusal(std::string_view text);

// The classic host's acceptance (kind 1): the lease's tunnel addresses,
// which must follow the tunnel-address rule (else Protocol "VPN host
// assigned invalid tunnel addresses"), and a text of 1 to 512 bytes.
std::expected<Bytes, errors::ServiceError> encode_vpn_admission_acceptance(const IpAddress& tunnel_ipv4,
                                                                           const IpAddress& tunnel_ipv6,
                                                                           std::string_view text);

// The finished "RLVC" build copied out; 16,385 bytes or more is refused.
std::expected<Bytes, errors::ServiceError> finish_vpn_control(const flatbuffers::FlatBufferBuilder& builder);

// Building blocks shared with the Home control message: the verifier run
// alone (no size or identifier check), and whether a verified root carries
// any of the three Home variants.
std::expected<VerifiedVpnControl, wire::VerifyError> verify_vpn_control_buffer(ByteView payload);
bool has_home_variant(const schema::VpnControl& root);

// The tunnel-address rule: the IPv4 address (as its number) is 10.77.0.N
// with N from 2 to 254 and the IPv6 address is fd77:a4c1:5e29::N.
bool valid_tunnel_addresses(std::uint32_t ipv4, ByteView ipv6);

// An IPv4 address as the number the messages carry (first octet most
// significant), and back.
std::uint32_t ipv4_number(const IpAddress& address);
IpAddress ipv4_from_number(std::uint32_t number);

}  // namespace korvane::mesh_vpn::vpn_messages
