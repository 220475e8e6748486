/*
 * Converts Home control messages between FlatBuffers frames and checked C++ values, in both
 * directions. Incoming bytes first pass verify_home_control, which bounds the size, checks the
 * identifier and the structure and insists on exactly one variant; the reader for that variant
 * then checks its fields and copies them out of the frame. Outgoing values go through the rules
 * the readers apply, such as check_operation_fields and check_rejection_metadata, before anything
 * is built, and every encoder ends in finish_home_control. There is no shared mutable state, and
 * failures come back as ServiceError values. Most enum values travel as their value plus one,
 * which leaves 0 for an unset field, so reader and writer must change together.
 */
#include "mesh_vpn/vpn_messages/home_control.hpp"

#include <algorithm>
#include <array>
#include <set>

#include "mesh_vpn/text/text_rules.hpp"
#include "mesh_vpn/vpn_messages/schema/generated/vpn_control_generated.h"
#include "wire/field_views.hpp"

namespace korvane::mesh_vpn::vpn_messages {

namespace {

namespace fb = flatbuffers;
using errors::HomeAdmissionRefusal;
using errors::HomeRefusalKind;
using errors::protocol_error;
using errors::ServiceError;
using home_helper::HomeDnsKind;
using home_helper::HomePolicyMode;
using home_runtime::HomeDnsObservation;

template <class T>
using Result = std::expected<T, ServiceError>;

// Code 4 leaves the admission path: read_home_request hands it to read_presence_probe before its
// own range check of 1 to 5, so that check never meets a 4.
constexpr std::uint8_t kPresenceProbeOperation = 4;
// `dns_response_code` when the observation has no response code.
constexpr std::uint16_t kNoResponseCode = 65535;
// The three builder sizes are only starting capacities, since a FlatBufferBuilder grows when it
// needs more. The real limit on a frame is kMaxControlBytes, applied in finish_home_control.
constexpr std::size_t kRequestBuilderBytes = 512;
constexpr std::size_t kAcceptedBuilderBytes = 1024;
constexpr std::size_t kRejectedBuilderBytes = 512;

// ---- Reading fields -----------------------------------------------------------

// A configuration check's error, carried as a protocol error with the
// configuration error's whole text.
ServiceError as_protocol(ServiceError error) {
    if (const auto* config = std::get_if<ServiceError::Config>(&error.kind)) {
        return ServiceError{ServiceError::Protocol{"configuration error: " + config->text}};
    }
    // Errors of any other kind keep their kind and text.
    return error;
}

// For checks that return a value: success passes through untouched, and only the error goes
// through as_protocol.
template <class T>
Result<T> protocol_result(Result<T> result) {
    if (!result) return std::unexpected(as_protocol(std::move(result.error())));
    return result;
}

// The returned view points into the frame and copies nothing, so the verified buffer must outlive
// it. An absent field and a wrong length give different errors; an empty vector counts as present
// and fails on its length.
Result<ByteView> sized_bytes(const fb::Vector<std::uint8_t>* field, std::string_view label, std::size_t size) {
    if (!field) return protocol_error(std::string(label) + " is absent");
    if (field->size() != size) return protocol_error(std::string(label) + " has invalid length");
    return ByteView(field->data(), field->size());
}

// The length check has to come first, because taking the first 16 bytes of a shorter view is
// undefined behaviour. Id::require then decides whether the value itself is acceptable.
template <class Id>
Result<Id> required_id(const fb::Vector<std::uint8_t>* field, std::string_view label) {
    auto bytes = sized_bytes(field, label, 16);
    if (!bytes) return std::unexpected(std::move(bytes.error()));
    return Id::require(bytes->template first<16>());
}

// Absence is a success with an empty optional, but a field that is present and malformed is an
// error. A session ID of 15 bytes therefore fails the message instead of being read as no session.
template <class Id>
Result<std::optional<Id>> optional_id(const fb::Vector<std::uint8_t>* field, std::string_view label) {
    if (!field) return std::optional<Id>{};
    auto id = required_id<Id>(field, label);
    if (!id) return std::unexpected(std::move(id.error()));
    return std::optional<Id>(std::move(*id));
}

// These labels begin the error text, as in "Home attempt ID is absent", and requests, acceptances
// and rejections share them so that the wording stays the same.
constexpr std::string_view kAttemptLabel = "Home attempt ID";
constexpr std::string_view kSessionLabel = "Home session ID";

// Code 0 is refused too, so a mode left at 0 is never taken for HomeOnly. Only a presence probe
// may carry 0, and it does not come through here.
Result<HomePolicyMode> read_mode(std::uint8_t mode) {
    if (mode == 1) return HomePolicyMode::HomeOnly;
    if (mode == 2) return HomePolicyMode::HomeInternet;
    return protocol_error("unknown Home mode");
}

// The inverse of read_mode, which holds only while HomeOnly is 0 and HomeInternet is 1. Reordering
// that enum would change what goes on the wire.
std::uint8_t mode_code(HomePolicyMode mode) {
    return static_cast<std::uint8_t>(mode) + 1;
}

// The limit counts bytes, not characters, so a character that takes three bytes in UTF-8 uses up
// three of them. An empty password is refused here; a request without a password has to leave the
// field out.
bool valid_access_password(std::string_view password) {
    return !password.empty() && password.size() <= kMaxHomeAccessPasswordBytes && text::is_printable(password);
}

// The text starts with "configuration error: ", the same form as_protocol produces, and it states
// the rule without repeating the password.
Result<void> check_access_password(std::string_view password) {
    if (valid_access_password(password)) return {};
    return protocol_error("configuration error: Home access password must be 1-" +
                          std::to_string(kMaxHomeAccessPasswordBytes) + " bytes without control characters");
}

// ---- Requests -------------------------------------------------------------------

Result<void> check_version(std::uint16_t version, std::uint64_t supported, std::uint64_t required) {
    // The two capability sets are judged differently. The supported set may hold extra bits, but
    // the required set must match exactly: if kHomeCapabilities were binary 011, supported 111
    // would pass while required 111 or 001 would fail.
    if (version == kHomeControlVersion && (supported & kHomeCapabilities) == kHomeCapabilities &&
        required == kHomeCapabilities) {
        return {};
    }
    return protocol_error("Home control version or capabilities are unsupported");
}

// The reader and encode_home_request share these rules, so a request that breaks them is neither
// sent nor accepted. The known generation matters only to Renew, where a session with generation 0
// is inconsistent, and the two file sharing fields are restricted only for Probe.
Result<void> check_operation_fields(HomeOperation operation, bool has_session, std::uint64_t known_generation,
                                    bool sharing_hidden, std::uint64_t directory_revision) {
    // Starting from false means that an operation value without a case below is refused.
    bool consistent = false;
    switch (operation) {
        case HomeOperation::Initial: consistent = !has_session; break;
        case HomeOperation::Replace: consistent = has_session; break;
        case HomeOperation::Renew: consistent = has_session && known_generation != 0; break;
        case HomeOperation::Probe:
            // Tested ahead of the session rule, so a probe that breaks both reports the sharing
            // fields.
            if (sharing_hidden || directory_revision != 0)
                return protocol_error("Home probe carries file sharing fields");
            consistent = !has_session;
            break;
    }
    if (!consistent) return protocol_error("Home admission operation fields are inconsistent");
    return {};
}

// Scalars are compared with 0 because FlatBuffers reads an absent scalar as its default, while
// vectors and strings are tested by presence, so even an empty one is refused. Other variants are
// not looked at here; verify_home_control has already counted them.
bool root_has_only_variant(const schema::VpnControl& root) {
    return root.kind() == 0 && root.tunnel_ip() == 0 && !root.tunnel_ipv6() && !root.message() && !root.routes() &&
           !root.ipv6_routes() && !root.password();
}

Result<HomeRequestFrame> read_home_request(const schema::VpnControl& root, const schema::HomeRequest& request,
                                           bool check_request_version) {
    // With check_request_version false, an admission request is returned with its version and
    // capabilities unjudged, and deciding on them is left to the caller. A presence probe has them
    // checked either way.
    if (!root_has_only_variant(root)) return protocol_error("invalid Home request field set");
    // This branch must come before the attempt ID is read: a probe may not carry one, and
    // required_id below would refuse the frame for lacking it.
    if (request.operation() == kPresenceProbeOperation) {
        auto probe = read_presence_probe(root, request);
        if (!probe) return std::unexpected(std::move(probe.error()));
        return std::move(*probe);
    }
    if (request.presence_nonce() || request.presence_address() || request.presence_port() != 0) {
        return protocol_error("Home admission request carries presence fields");
    }
    auto attempt = required_id<home::HomeAttemptId>(request.attempt_id(), kAttemptLabel);
    if (!attempt) return std::unexpected(std::move(attempt.error()));
    const auto operation_code = request.operation();
    // The range is checked on the raw number before the cast, so the enum never receives a value
    // from outside 1 to 5.
    if (operation_code < 1 || operation_code > 5) return protocol_error("unknown Home operation");
    const auto operation = static_cast<HomeOperation>(operation_code);
    auto mode = read_mode(request.mode());
    if (!mode) return std::unexpected(std::move(mode.error()));
    auto session = optional_id<home::HomeSessionId>(request.session_id(), kSessionLabel);
    if (!session) return std::unexpected(std::move(session.error()));
    const auto password = wire::optional_text(request.access_password());
    if (password) {
        if (auto checked = check_access_password(*password); !checked) return std::unexpected(checked.error());
    }
    if (auto fields = check_operation_fields(operation, session->has_value(), request.known_policy_generation(),
                                             request.sharing_hidden(), request.directory_revision());
        !fields) {
        return std::unexpected(std::move(fields.error()));
    }
    // The version comes last, so a request that is both malformed and of an unsupported version
    // reports the malformed field.
    if (check_request_version) {
        if (auto version =
                check_version(request.version(), request.supported_capabilities(), request.required_capabilities());
            !version) {
            return std::unexpected(std::move(version.error()));
        }
    }
    return HomeAdmissionRequest{
        .version = request.version(),
        .supported_capabilities = request.supported_capabilities(),
        .required_capabilities = request.required_capabilities(),
        .attempt_id = *attempt,
        .operation = operation,
        .mode = *mode,
        .strict_dns = request.strict_dns(),
        .session_id = *session,
        .known_policy_generation = request.known_policy_generation(),
        .access_password = password ? std::optional<std::string>(*password) : std::nullopt,
        .sharing_hidden = request.sharing_hidden(),
        .directory_revision = request.directory_revision(),
    };
}

// Neither 0.0.0.0, 255.255.255.255, 127.0.0.0/8 nor 224.0.0.0/4.
bool usable_presence_target(const asio::ip::address_v4& address, std::uint16_t port) {
    return port != 0 && !address.is_unspecified() && address != asio::ip::address_v4::broadcast() &&
           !address.is_loopback() && !address.is_multicast();
}

// ---- Acceptances ----------------------------------------------------------------

std::unexpected<ServiceError> invalid_route_prefix() {
    return protocol_error("invalid Home route: invalid IP prefix length");
}

// Reads both families into one list, IPv4 first, with a null vector counting as empty. The limit
// covers both families together and is checked before the reserve, so a frame cannot ask for a
// larger allocation. read_acceptance calls this twice, so its routes and its home networks each
// have the full limit.
Result<std::vector<IpNetwork>> read_home_route_list(const fb::Vector<fb::Offset<schema::Ipv4Route>>* v4,
                                                    const fb::Vector<fb::Offset<schema::Ipv6Route>>* v6) {
    const std::size_t count = (v4 ? v4->size() : 0) + (v6 ? v6->size() : 0);
    if (count > kMaxHomeRoutes) return protocol_error("Home route limit exceeded");
    std::vector<IpNetwork> routes;
    routes.reserve(count);
    if (v4) {
        for (const auto* route : *v4) {
            // A prefix beyond the width of the address is refused before the network is stored, so
            // canonical_prefix below never has to mask with a length such as 33 for IPv4.
            if (route->prefix() > 32) return invalid_route_prefix();
            routes.push_back({ipv4_from_number(route->address()), route->prefix()});
        }
    }
    if (v6) {
        for (const auto* route : *v6) {
            // In this schema an IPv6 address is a byte vector, not a number, so it can be absent
            // or of the wrong length and needs its own check.
            auto address = sized_bytes(route->address(), "Home IPv6 route", 16);
            if (!address) return std::unexpected(std::move(address.error()));
            if (route->prefix() > 128) return invalid_route_prefix();
            asio::ip::address_v6::bytes_type bytes{};
            std::ranges::copy(*address, bytes.begin());
            routes.push_back({IpAddress(asio::ip::address_v6(bytes)), route->prefix()});
        }
    }
    home_helper::RouteSet seen;
    for (const auto& route : routes) {
        if (home_helper::canonical_prefix(route) != route) return protocol_error("noncanonical Home route");
        if (!seen.insert(route).second) return protocol_error("duplicate Home route");
    }
    return routes;
}

// Codes 1 to 3 become enum values 0 to 2; encode_home_accepted adds the one back.
Result<HomeDnsKind> read_dns_kind(std::uint8_t code) {
    if (code >= 1 && code <= 3) return static_cast<HomeDnsKind>(code - 1);
    return protocol_error("unknown Home DNS policy");
}

std::unexpected<ServiceError> invalid_observation() {
    return protocol_error("invalid Home DNS observation");
}

Result<std::optional<HomeDnsObservation>> read_home_dns_observation(const schema::HomeAccepted& accepted) {
    const auto version = accepted.dns_observation_version();
    if (version == 0) {
        // An absent version: no observation. A written 0 cannot be told apart
        // from an absent field and means the same.
        return std::optional<HomeDnsObservation>{};
    }
    // A version other than 0 or 1 fails the whole acceptance; the observation is not silently
    // dropped.
    if (version != 1) return invalid_observation();
    const auto transport = accepted.dns_transport();
    const auto outcome = accepted.dns_outcome();
    const auto failure = accepted.dns_failure();
    // All three codes are checked before the casts below. Transport and outcome must be 1 or 2,
    // while failure may also be 0, meaning that no failure detail was given; failure 3 becomes
    // enum value 2.
    if (transport < 1 || transport > 2 || outcome < 1 || outcome > 2 || failure > 4) return invalid_observation();
    HomeDnsObservation observation;
    observation.sequence = accepted.dns_observation_sequence();
    observation.query_ordinal = accepted.dns_query_ordinal();
    observation.transport = static_cast<home_runtime::HomeDnsTransport>(transport - 1);
    // Outcome 1 is success and 2 is failure. The failure detail and the response code are filled
    // in independently of it, and check_dns_observation judges the combination at the end.
    observation.outcome.failed = outcome == 2;
    if (failure != 0) observation.outcome.failure = static_cast<home_runtime::HomeDnsFailure>(failure - 1);
    // The marker for no code cannot be 0, because 0 is a real DNS response code, NOERROR.
    if (accepted.dns_response_code() != kNoResponseCode) {
        observation.outcome.response_code = accepted.dns_response_code();
    }
    const auto millis = accepted.dns_observation_age_millis();
    // Splits milliseconds into whole seconds and nanoseconds: 12345 becomes 12 seconds and
    // 345000000 nanoseconds. The remainder is at most 999, so the product fits in 32 bits.
    observation.age = {millis / 1000, static_cast<std::uint32_t>(millis % 1000) * 1'000'000u};
    if (auto consistent = home_runtime::check_dns_observation(observation); !consistent) {
        return std::unexpected(std::move(consistent.error()));
    }
    return std::optional<HomeDnsObservation>(observation);
}

// Used for reading and for encoding, so both report a bad name as a protocol error when the
// validator returns a configuration error.
Result<void> check_host_name(std::string_view name) {
    if (auto valid = home_helper::validate_home_display_name(name); !valid) {
        return std::unexpected(as_protocol(std::move(valid.error())));
    }
    return {};
}

// The tunnel addresses come from the root table and everything else from the accepted table. Parts
// are read one by one, the policy is assembled and checked as a whole, and the acceptance is built
// only at the end, so a failure at any step yields no partial result.
Result<HomeAcceptance> read_acceptance(const schema::VpnControl& root, const schema::HomeAccepted& accepted) {
    // Unlike a request, an acceptance must state the capabilities exactly, with no extra bits. A
    // wrong version or capability set gives the same error as a stray root field.
    if (root.kind() != 1 || root.password() || root.message() || root.routes() || root.ipv6_routes() ||
        accepted.version() != kHomeControlVersion || accepted.capabilities() != kHomeCapabilities) {
        return protocol_error("invalid Home accepted field set");
    }
    auto tunnel_v6 = sized_bytes(root.tunnel_ipv6(), "tunnel IPv6", 16);
    if (!tunnel_v6) return std::unexpected(std::move(tunnel_v6.error()));
    if (!valid_tunnel_addresses(root.tunnel_ip(), *tunnel_v6)) return protocol_error("invalid Home tunnel addresses");

    auto routes = read_home_route_list(accepted.routes(), accepted.ipv6_routes());
    if (!routes) return std::unexpected(std::move(routes.error()));
    auto home_networks = read_home_route_list(accepted.home_networks(), accepted.home_ipv6_networks());
    if (!home_networks) return std::unexpected(std::move(home_networks.error()));

    // An IPv4 endpoint of 0 means none, and an IPv6 one is left out by being absent. The list
    // therefore holds at most one address of each family, IPv4 first.
    std::vector<IpAddress> endpoints;
    if (accepted.virtual_dns_ipv4() != 0) endpoints.push_back(ipv4_from_number(accepted.virtual_dns_ipv4()));
    if (accepted.virtual_dns_ipv6()) {
        auto v6 = sized_bytes(accepted.virtual_dns_ipv6(), "virtual DNS IPv6", 16);
        if (!v6) return std::unexpected(std::move(v6.error()));
        asio::ip::address_v6::bytes_type bytes;
        std::ranges::copy(*v6, bytes.begin());
        endpoints.push_back(IpAddress(asio::ip::address_v6(bytes)));
    }

    // The generation check can return a configuration error, so it goes through protocol_result
    // like the host name check does through as_protocol.
    auto generation = protocol_result(home::require_home_policy_generation(accepted.policy_generation()));
    if (!generation) return std::unexpected(std::move(generation.error()));
    auto mode = read_mode(accepted.mode());
    if (!mode) return std::unexpected(std::move(mode.error()));
    auto dns_kind = read_dns_kind(accepted.dns_kind());
    if (!dns_kind) return std::unexpected(std::move(dns_kind.error()));

    home_helper::HomeNetworkPolicy policy;
    // The routes become a shared list that can no longer be changed, so copies of the policy can
    // refer to one list.
    policy.routes = std::make_shared<const std::vector<IpNetwork>>(std::move(*routes));
    policy.home_networks = std::move(*home_networks);
    policy.virtual_dns_endpoints = std::move(endpoints);
    policy.policy_generation = generation->value();
    policy.mode = *mode;
    policy.dns_kind = *dns_kind;
    // Runs only once every field is set, because it takes the whole policy. encode_home_accepted
    // makes the same call before it sends.
    if (auto valid = home_helper::validate_route_policy(policy); !valid) return std::unexpected(valid.error());

    const auto host_name = wire::optional_text(accepted.host_name());
    if (host_name) {
        if (auto valid = check_host_name(*host_name); !valid) return std::unexpected(valid.error());
    }
    auto attempt = required_id<home::HomeAttemptId>(accepted.attempt_id(), kAttemptLabel);
    if (!attempt) return std::unexpected(std::move(attempt.error()));
    auto session = required_id<home::HomeSessionId>(accepted.session_id(), kSessionLabel);
    if (!session) return std::unexpected(std::move(session.error()));
    auto observation = read_home_dns_observation(accepted);
    if (!observation) return std::unexpected(std::move(observation.error()));

    // Values other than 1 and 2 leave this empty, so an unknown number here does not fail the
    // acceptance, unlike an unknown mode or DNS kind.
    std::optional<errors::HomeInternetAvailability> home_internet;
    if (accepted.home_internet() == 1) home_internet = errors::HomeInternetAvailable{};
    if (accepted.home_internet() == 2) home_internet = errors::HomeInternetDenial::HostLanOnly;

    asio::ip::address_v6::bytes_type v6_bytes;
    std::ranges::copy(*tunnel_v6, v6_bytes.begin());
    return HomeAcceptance{
        .tunnel_ipv4 = ipv4_from_number(root.tunnel_ip()),
        .tunnel_ipv6 = IpAddress(asio::ip::address_v6(v6_bytes)),
        .attempt_id = *attempt,
        .session_id = *session,
        .policy = std::move(policy),
        .host_name = host_name ? std::optional<std::string>(*host_name) : std::nullopt,
        .directory_available = accepted.directory_available(),
        .dns_observation = *observation,
        .home_internet = home_internet,
    };
}

// ---- Rejections -----------------------------------------------------------------

Result<void> check_rejection_metadata(std::string_view message, const HomeAdmissionRefusal& refusal, bool has_session,
                                      std::uint64_t generation) {
    // The size is in bytes. The reader has already tested the message for its own error text, so
    // this test mainly serves encode_home_rejected.
    if (message.empty() || message.size() > kMaxResponseMessageBytes) {
        return protocol_error("Home rejection message is invalid");
    }
    // ReconnectRequired must name both the current session and a nonzero generation, and every
    // other recognized kind must name neither: AccessDenied with generation 7 is inconsistent.
    // Unrecognized accepts any combination, because nothing is known here of what such a reason
    // carries.
    bool consistent = true;
    if (refusal.kind() == HomeRefusalKind::ReconnectRequired) {
        consistent = has_session && generation != 0;
    } else if (refusal.kind() != HomeRefusalKind::Unrecognized) {
        consistent = !has_session && generation == 0;
    }
    if (!consistent) return protocol_error("Home rejection metadata is inconsistent");
    return {};
}

Result<HomeRejection> read_rejection(const schema::VpnControl& root, const schema::HomeRejected& rejected) {
    if (root.kind() != 2 || root.tunnel_ip() != 0 || root.tunnel_ipv6() || root.password() || root.routes() ||
        root.ipv6_routes()) {
        return protocol_error("invalid Home rejected field set");
    }
    auto attempt = required_id<home::HomeAttemptId>(rejected.attempt_id(), kAttemptLabel);
    if (!attempt) return std::unexpected(std::move(attempt.error()));
    // The refusal is mapped before the metadata check below, since its kind decides whether a
    // session and a generation are required or forbidden.
    auto refusal = map_home_rejection(rejected.reason(), rejected.access_denial(), rejected.home_internet());
    if (!refusal) return std::unexpected(std::move(refusal.error()));
    const auto* message = root.message();
    // The null test must stay ahead of the size tests and of the string_view calls that follow, as
    // the message is an optional field.
    if (!message || message->size() == 0 || message->size() > kMaxResponseMessageBytes) {
        return protocol_error("Home response message is invalid");
    }
    auto session = optional_id<home::HomeSessionId>(rejected.current_session_id(), kSessionLabel);
    if (!session) return std::unexpected(std::move(session.error()));
    if (auto metadata = check_rejection_metadata(message->string_view(), *refusal, session->has_value(),
                                                 rejected.policy_generation());
        !metadata) {
        return std::unexpected(std::move(metadata.error()));
    }
    return HomeRejection{*attempt, *refusal, std::string(message->string_view()), *session,
                         rejected.policy_generation()};
}

// The wire reason of every refusal kind that can be sent (none for
// Unrecognized); HomeInternetRefused travels as UnsupportedMode with its
// Home-internet detail.
std::optional<std::uint8_t> reason_code(HomeRefusalKind kind) {
    // Must stay the inverse of map_home_rejection. The first four kinds travel one higher than
    // their enum value, so AccessDenied becomes reason 4, while the kinds from 5 up are not
    // shifted. A new kind falls into the default branch and would travel as its own value.
    switch (kind) {
        case HomeRefusalKind::UpdateRequired:
        case HomeRefusalKind::UnsupportedMode:
        case HomeRefusalKind::UnsupportedBackend:
        case HomeRefusalKind::AccessDenied: return static_cast<std::uint8_t>(kind) + 1;
        case HomeRefusalKind::HomeInternetRefused: return 2;
        case HomeRefusalKind::Unrecognized: return std::nullopt;
        default:
            // InvalidPolicy (5) to PasswordRejected (13) travel as their own value.
            return static_cast<std::uint8_t>(kind);
    }
}

// ---- Building -------------------------------------------------------------------

template <std::size_t N>
fb::Offset<fb::Vector<std::uint8_t>> write_bytes(fb::FlatBufferBuilder& builder, const std::array<std::uint8_t, N>& b) {
    // FlatBuffers does not allow a vector, string or table to be built while another table is
    // open. The encoders therefore call this, and keep the offset, before they start the table
    // that refers to it.
    return builder.CreateVector(b.data(), b.size());
}

// A default offset is null, and the generated Create functions leave a field with a null offset
// out of the table.
struct RouteVectors {
    fb::Offset<fb::Vector<fb::Offset<schema::Ipv4Route>>> v4;
    fb::Offset<fb::Vector<fb::Offset<schema::Ipv6Route>>> v6;
};

// Each network with its address masked to its prefix, IPv4 and IPv6 apart,
// in list order; an empty family is left out.
RouteVectors write_route_vectors(fb::FlatBufferBuilder& builder, const std::vector<IpNetwork>& networks) {
    std::vector<fb::Offset<schema::Ipv4Route>> v4;
    std::vector<fb::Offset<schema::Ipv6Route>> v6;
    for (const auto& network : networks) {
        const auto canonical = home_helper::canonical_prefix(network);
        if (canonical.address.is_v4()) {
            v4.push_back(schema::CreateIpv4Route(builder, ipv4_number(canonical.address), canonical.prefix_length));
        } else {
            const auto address = write_bytes(builder, canonical.address.to_v6().to_bytes());
            v6.push_back(schema::CreateIpv6Route(builder, address, canonical.prefix_length));
        }
    }
    RouteVectors out;
    if (!v4.empty()) out.v4 = builder.CreateVector(v4);
    if (!v6.empty()) out.v6 = builder.CreateVector(v6);
    return out;
}

}  // namespace

// ---- Public functions -------------------------------------------------------------

std::expected<VerifiedVpnControl, ServiceError> verify_home_control(ByteView payload) {
    // The cheap tests come first: the size limit bounds the work of the structural verifier, and
    // the identifier turns away other kinds of frame. Fields may be read only after
    // verify_vpn_control_buffer has succeeded, because the generated accessors follow offsets
    // without checking them.
    if (payload.size() > kMaxControlBytes) return protocol_error("Home control frame exceeds hard limit");
    if (!has_file_identifier(payload, kVpnControlIdentifier)) {
        return protocol_error("frame is not a Home control message");
    }
    auto verified = verify_vpn_control_buffer(payload);
    if (!verified) return protocol_error("malformed Home control message: " + fault_text(verified.error()));
    const auto& root = verified->root();
    // Requiring exactly one variant lets decode_home_control treat a message that is neither a
    // request nor an acceptance as a rejection.
    const int variants =
        (root.home_request() ? 1 : 0) + (root.home_accepted() ? 1 : 0) + (root.home_rejected() ? 1 : 0);
    if (variants != 1) return protocol_error("Home control message must contain exactly one variant");
    return std::move(*verified);
}

std::expected<HomeControlFrame, ServiceError> decode_home_control(ByteView payload) {
    // The root refers into this verified frame, so it must live until the reader has returned. The
    // results hold their own copies of text and addresses.
    auto verified = verify_home_control(payload);
    if (!verified) return std::unexpected(std::move(verified.error()));
    const auto& root = verified->root();
    if (const auto* request = root.home_request()) {
        auto frame = read_home_request(root, *request, true);
        if (!frame) return std::unexpected(std::move(frame.error()));
        // HomeRequestFrame and HomeControlFrame are different variants, so the visit moves
        // whichever alternative is held into the wider one.
        return std::visit([](auto&& value) -> HomeControlFrame { return std::forward<decltype(value)>(value); },
                          std::move(*frame));
    }
    if (const auto* accepted = root.home_accepted()) {
        auto acceptance = read_acceptance(root, *accepted);
        if (!acceptance) return std::unexpected(std::move(acceptance.error()));
        return std::move(*acceptance);
    }
    // No null test is needed: one variant is present, and the two others were ruled out above.
    auto rejection = read_rejection(root, *root.home_rejected());
    if (!rejection) return std::unexpected(std::move(rejection.error()));
    return std::move(*rejection);
}

// Accepts requests only, and passes false so that an admission request with an unsupported version
// still reaches the caller with its attempt ID. decode_home_control refuses the same frame.
std::expected<HomeRequestFrame, ServiceError> decode_home_request_frame(ByteView payload) {
    auto verified = verify_home_control(payload);
    if (!verified) return std::unexpected(std::move(verified.error()));
    const auto* request = (*verified)->home_request();
    if (!request) return protocol_error("Home request variant is absent");
    return read_home_request(verified->root(), *request, false);
}

std::expected<HomePresenceProbe, ServiceError> read_presence_probe(const schema::VpnControl& root,
                                                                   const schema::HomeRequest& request) {
    // Admission fields must all be unset in a probe. The session ID is missing from this list
    // because a probe must carry one, as read below.
    if (root.password() || request.attempt_id() || request.mode() != 0 || request.strict_dns() ||
        request.known_policy_generation() != 0 || request.access_password() || request.sharing_hidden() ||
        request.directory_revision() != 0) {
        return protocol_error("invalid Home presence field set");
    }
    if (auto version =
            check_version(request.version(), request.supported_capabilities(), request.required_capabilities());
        !version) {
        return std::unexpected(std::move(version.error()));
    }
    auto address_bytes = sized_bytes(request.presence_address(), "Home presence address", 4);
    if (!address_bytes) return std::unexpected(std::move(address_bytes.error()));
    // The four bytes are in network order: 192, 168, 1, 20 gives 192.168.1.20.
    asio::ip::address_v4::bytes_type octets;
    std::ranges::copy(*address_bytes, octets.begin());
    const asio::ip::address_v4 address(octets);
    if (!usable_presence_target(address, request.presence_port())) {
        return protocol_error("Home presence target is invalid");
    }
    auto session = required_id<home::HomeSessionId>(request.session_id(), kSessionLabel);
    if (!session) return std::unexpected(std::move(session.error()));
    auto nonce = required_id<home::HomePresenceNonce>(request.presence_nonce(), "Home presence nonce");
    if (!nonce) return std::unexpected(std::move(nonce.error()));
    return HomePresenceProbe{*session, *nonce, IpAddress(address), request.presence_port()};
}

// Separates the unknown from the contradictory. A reason that is not known becomes Unrecognized,
// so the rejection and its message still get through, while known details that clash are a
// protocol error. With reason, access denial and Home internet in that order, 2, 0, 2 is
// HomeInternetRefused, 2, 0, 0 is UnsupportedMode, 14, 0, 0 is Unrecognized and 2, 0, 1 is an
// error.
std::expected<HomeAdmissionRefusal, ServiceError> map_home_rejection(std::uint8_t reason, std::uint8_t access_denial,
                                                                     std::uint8_t home_internet) {
    const HomeAdmissionRefusal unrecognized(HomeRefusalKind::Unrecognized);
    // Returns before the details are looked at, since they cannot be judged without knowing the
    // reason.
    if (reason == 0 || reason > 13) return unrecognized;
    if (home_internet == 1) {
        if (reason == 2) return protocol_error("Home internet refusal cannot report available internet");
        return protocol_error("Home internet detail requires an unsupported-mode rejection");
    }
    std::optional<HomeAdmissionRefusal> refusal;
    if (home_internet == 2) {
        if (reason != 2) return protocol_error("Home internet detail requires an unsupported-mode rejection");
        refusal = HomeAdmissionRefusal::home_internet_refused(errors::HomeInternetDenial::HostLanOnly);
    } else if (reason == 4) {
        // The detail + 1; value 3 (detail 2) is not assigned.
        switch (access_denial) {
            // Every case returns at once, so the final test for a stray access denial detail
            // applies only to the other reasons. Wire value 2 becomes detail 1, and an unassigned
            // value makes the whole refusal Unrecognized.
            case 0: return HomeAdmissionRefusal::access_denied(std::nullopt);
            case 1:
            case 2:
            case 4:
            case 5:
                return HomeAdmissionRefusal::access_denied(static_cast<errors::HomeAccessDenial>(access_denial - 1));
            default: return unrecognized;
        }
    } else if (reason <= 3) {
        refusal = HomeAdmissionRefusal(static_cast<HomeRefusalKind>(reason - 1));
    } else {
        refusal = HomeAdmissionRefusal(static_cast<HomeRefusalKind>(reason));
    }
    if (access_denial != 0) return protocol_error("Home access denial detail requires an access-denied rejection");
    return *refusal;
}

// All checks run before the builder exists, and they are the ones the reader applies. An
// unsupported version or an inconsistent operation is thus reported to the caller here, not by the
// peer.
std::expected<Bytes, ServiceError> encode_home_request(const HomeAdmissionRequest& request) {
    if (auto version = check_version(request.version, request.supported_capabilities, request.required_capabilities);
        !version) {
        return std::unexpected(std::move(version.error()));
    }
    if (auto fields =
            check_operation_fields(request.operation, request.session_id.has_value(), request.known_policy_generation,
                                   request.sharing_hidden, request.directory_revision);
        !fields) {
        return std::unexpected(std::move(fields.error()));
    }
    if (request.access_password) {
        if (auto checked = check_access_password(*request.access_password); !checked) {
            return std::unexpected(checked.error());
        }
    }
    fb::FlatBufferBuilder builder(kRequestBuilderBytes);
    const auto attempt = write_bytes(builder, request.attempt_id.bytes());
    fb::Offset<fb::Vector<std::uint8_t>> session;
    if (request.session_id) session = write_bytes(builder, request.session_id->bytes());
    fb::Offset<fb::String> password;
    if (request.access_password) password = builder.CreateString(*request.access_password);
    // The three zeros leave the presence fields unset, which an admission request must do to be
    // read back. The version and required capabilities can be written as constants because
    // check_version has shown that the request holds the same values.
    const auto table = schema::CreateHomeRequest(
        builder, kHomeControlVersion, request.supported_capabilities, kHomeCapabilities, attempt,
        static_cast<std::uint8_t>(request.operation), mode_code(request.mode), request.strict_dns, session,
        request.known_policy_generation, 0, 0, 0, password, request.sharing_hidden, request.directory_revision);
    // Only the variant is added, so every other root field keeps its default and
    // root_has_only_variant holds at the receiver.
    schema::VpnControlBuilder root(builder);
    root.add_home_request(table);
    builder.Finish(root.Finish(), schema::VpnControlIdentifier());
    return finish_home_control(builder);
}

std::expected<Bytes, ServiceError> encode_home_accepted(const HomeAcceptance& acceptance) {
    const auto& policy = acceptance.policy;
    if (auto valid = home_helper::validate_route_policy(policy); !valid) return std::unexpected(valid.error());
    // The family tests must come first: to_v6 throws on an IPv4 address, and the short circuit
    // keeps it from being called then.
    if (!acceptance.tunnel_ipv4.is_v4() || !acceptance.tunnel_ipv6.is_v6() ||
        !valid_tunnel_addresses(ipv4_number(acceptance.tunnel_ipv4), acceptance.tunnel_ipv6.to_v6().to_bytes())) {
        return protocol_error("invalid Home tunnel addresses");
    }
    if (acceptance.host_name) {
        if (auto valid = check_host_name(*acceptance.host_name); !valid) return std::unexpected(valid.error());
    }
    // The observation is checked and its age converted before anything is built. An age that
    // age_millis cannot express is sent as 0.
    std::uint64_t age = 0;
    if (const auto& observation = acceptance.dns_observation) {
        if (auto consistent = home_runtime::check_dns_observation(*observation); !consistent) {
            return std::unexpected(std::move(consistent.error()));
        }
        age = home_runtime::age_millis(observation->age).value_or(0);
    }

    fb::FlatBufferBuilder builder(kAcceptedBuilderBytes);
    const auto attempt = write_bytes(builder, acceptance.attempt_id.bytes());
    const auto session = write_bytes(builder, acceptance.session_id.bytes());
    // Stands in for a null route list. Being a named constant, it lets the conditional below yield
    // a reference, so the real list is not copied.
    static const std::vector<IpNetwork> kNoRoutes;
    const auto routes = write_route_vectors(builder, policy.routes ? *policy.routes : kNoRoutes);
    const auto home_networks = write_route_vectors(builder, policy.home_networks);
    std::uint32_t dns_v4 = 0;
    fb::Offset<fb::Vector<std::uint8_t>> dns_v6;
    // The message has room for one endpoint of each family, so the first of each is sent and its
    // absence leaves 0 or a null offset.
    const auto first_v4 = std::ranges::find_if(policy.virtual_dns_endpoints, [](auto& a) { return a.is_v4(); });
    if (first_v4 != policy.virtual_dns_endpoints.end()) dns_v4 = ipv4_number(*first_v4);
    const auto first_v6 = std::ranges::find_if(policy.virtual_dns_endpoints, [](auto& a) { return a.is_v6(); });
    if (first_v6 != policy.virtual_dns_endpoints.end()) dns_v6 = write_bytes(builder, first_v6->to_v6().to_bytes());
    fb::Offset<fb::String> host_name;
    if (acceptance.host_name) host_name = builder.CreateString(*acceptance.host_name);

    // These starting values are the wire form of no observation: version 0, and the marker for no
    // response code. They go out unchanged when the acceptance has none.
    std::uint8_t observation_version = 0, transport = 0, outcome = 0, failure = 0;
    std::uint64_t sequence = 0, ordinal = 0;
    std::uint16_t response_code = kNoResponseCode;
    if (const auto& observation = acceptance.dns_observation) {
        observation_version = 1;
        sequence = observation->sequence;
        ordinal = observation->query_ordinal;
        transport = static_cast<std::uint8_t>(observation->transport) + 1;
        outcome = observation->outcome.failed ? 2 : 1;
        if (observation->outcome.failure) failure = static_cast<std::uint8_t>(*observation->outcome.failure) + 1;
        if (observation->outcome.response_code) response_code = *observation->outcome.response_code;
    }
    // 0 means not stated, 1 available, and any denial is sent as 2, which read_acceptance turns
    // into HostLanOnly.
    std::uint8_t home_internet = 0;
    if (acceptance.home_internet) {
        home_internet = std::holds_alternative<errors::HomeInternetAvailable>(*acceptance.home_internet) ? 1 : 2;
    }

    // The arguments are matched to the schema by position alone. Neighbours such as sequence and
    // ordinal have the same type, so a swap would compile and send wrong values.
    const auto table = schema::CreateHomeAccepted(
        builder, kHomeControlVersion, kHomeCapabilities, attempt, session, mode_code(policy.mode),
        static_cast<std::uint8_t>(policy.dns_kind) + 1, policy.policy_generation, routes.v4, routes.v6, dns_v4, dns_v6,
        observation_version, sequence, ordinal, transport, outcome, failure, response_code, age, home_networks.v4,
        home_networks.v6, home_internet, host_name, acceptance.directory_available);
    const auto tunnel_v6 = write_bytes(builder, acceptance.tunnel_ipv6.to_v6().to_bytes());
    // The zeros leave the message, routes and password of the root unset, as read_acceptance
    // demands; the routes travel in the accepted table.
    const auto root = schema::CreateVpnControl(builder, static_cast<std::uint8_t>(VpnControlKind::AdmissionAccepted),
                                               ipv4_number(acceptance.tunnel_ipv4), 0, 0, 0, tunnel_v6, 0, 0, table);
    builder.Finish(root, schema::VpnControlIdentifier());
    return finish_home_control(builder);
}

std::expected<Bytes, ServiceError> encode_home_rejected(const HomeRejection& rejection) {
    if (auto metadata = check_rejection_metadata(rejection.message, rejection.refusal,
                                                 rejection.current_session_id.has_value(), rejection.policy_generation);
        !metadata) {
        return std::unexpected(std::move(metadata.error()));
    }
    // Unrecognized passes the metadata check above with any combination, so this is the step that
    // stops it from being sent.
    const auto reason = reason_code(rejection.refusal.kind());
    if (!reason) return protocol_error("an unrecognized Home rejection cannot be sent");
    std::uint8_t access_denial = 0;
    std::uint8_t home_internet = 0;
    // The detail is sent without conversion, so it must already have the form map_home_rejection
    // reads: 0 for none, otherwise the denial plus one.
    if (rejection.refusal.kind() == HomeRefusalKind::AccessDenied) access_denial = rejection.refusal.message_detail();
    if (rejection.refusal.kind() == HomeRefusalKind::HomeInternetRefused) home_internet = 2;

    fb::FlatBufferBuilder builder(kRejectedBuilderBytes);
    const auto attempt = write_bytes(builder, rejection.attempt_id.bytes());
    fb::Offset<fb::Vector<std::uint8_t>> session;
    if (rejection.current_session_id) session = write_bytes(builder, rejection.current_session_id->bytes());
    const auto table = schema::CreateHomeRejected(builder, attempt, *reason, session, rejection.policy_generation,
                                                  access_denial, home_internet);
    // The text belongs to the root, not to the rejected table. It can be created here because that
    // table is already finished and the root is not yet started.
    const auto message = builder.CreateString(rejection.message);
    const auto root = schema::CreateVpnControl(builder, static_cast<std::uint8_t>(VpnControlKind::AdmissionRefused), 0,
                                               0, 0, message, 0, 0, 0, 0, table);
    builder.Finish(root, schema::VpnControlIdentifier());
    return finish_home_control(builder);
}

std::expected<Bytes, ServiceError> finish_home_control(const fb::FlatBufferBuilder& builder) {
    // The builder must already be finished. The limit is the one verify_home_control applies, so
    // an oversized frame fails at the sender, and the bytes are copied because the builder's
    // buffer ends with the calling encoder.
    if (builder.GetSize() > kMaxControlBytes) return protocol_error("Home control frame exceeds hard limit");
    return copy_finished(builder);
}

}  // namespace korvane::mesh_vpn::vpn_messages
