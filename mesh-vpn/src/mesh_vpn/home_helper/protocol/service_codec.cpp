/*
 * Reads request bytes into HelperRequest values and writes HelperReply values as envelopes, the
 * service's half of the exchange. A message is verified first; its tag then picks one reader,
 * which copies the fields into values of its own, so the request does not point into the message.
 * An Activate is checked as a whole once all its fields are read, with the same function the
 * client runs before sending, so the service does not depend on the client having done so. Replies
 * are built in one visit and closed by finish_helper_envelope, which can still refuse them for
 * size.
 */
#include "mesh_vpn/home_helper/protocol/service_codec.hpp"

#include <memory>
#include <set>
#include <string>
#include <utility>

#include "mesh_vpn/home_helper/schema/generated/helper_protocol_generated.h"

namespace korvane::mesh_vpn::home_helper::protocol {

namespace {

namespace fb = flatbuffers;
using errors::ServiceError;

template <class T>
using Read = std::expected<T, ServiceError>;

constexpr std::string_view kVersionMismatchText =
    "Korvane VPN and its service use different protocol versions; reinstall Korvane VPN";
constexpr std::string_view kZeroGenerationText = "Home policy generation must be nonzero";

// Uses the same text as the envelope check, so a bad field and a bad envelope look alike to the
// caller.
std::unexpected<ServiceError> malformed() {
    return errors::protocol_error(std::string(kMalformedMessageText));
}

// The family and octets of a HelperAddress or HelperPrefix: family 1 with 4
// octets, or family 2 with 16.
template <class Table>
Read<IpAddress> read_address_fields(const Table& table) {
    const auto* octets = table.octets();
    if (octets == nullptr) return malformed();
    // Family and length must agree, so family 1 with 16 octets is refused, not truncated. The
    // exact length also keeps the copy within the fixed array.
    if (table.family() == kWireFamilyV4 && octets->size() == 4) {
        asio::ip::address_v4::bytes_type bytes{};
        std::copy(octets->begin(), octets->end(), bytes.begin());
        return IpAddress(asio::ip::address_v4(bytes));
    }
    if (table.family() == kWireFamilyV6 && octets->size() == 16) {
        asio::ip::address_v6::bytes_type bytes{};
        std::copy(octets->begin(), octets->end(), bytes.begin());
        return IpAddress(asio::ip::address_v6(bytes));
    }
    return malformed();
}

// Covers an absent address field as well as a list entry, so callers can pass the accessor's
// result straight in.
Read<IpAddress> read_helper_address(const schema::HelperAddress* table) {
    if (table == nullptr) return malformed();
    return read_address_fields(*table);
}

template <class Table>
using TableList = fb::Vector<fb::Offset<Table>>;

// At most 64 prefixes, each within its family's length, without host bits
// and given once; wire order kept.
Read<std::vector<IpNetwork>> read_helper_prefixes(const TableList<schema::HelperPrefix>* list) {
    // An absent list is malformed, but an empty one is valid and gives no prefixes.
    if (list == nullptr || list->size() > kMaxActivatePrefixes) return malformed();
    std::vector<IpNetwork> prefixes;
    // The set only detects repeats; the vector beside it is what keeps the wire order.
    RouteSet seen;
    for (const auto* entry : *list) {
        auto address = read_address_fields(*entry);
        if (!address) return std::unexpected(std::move(address.error()));
        // The length is checked against the family before canonical_prefix is given the prefix:
        // /33 is refused for IPv4 but allowed for IPv6.
        if (entry->prefix_length() > (address->is_v4() ? 32 : 128)) return malformed();
        const IpNetwork prefix{*address, entry->prefix_length()};
        if (canonical_prefix(prefix) != prefix || !seen.insert(prefix).second) return malformed();
        prefixes.push_back(prefix);
    }
    return prefixes;
}

// At most 128 addresses, merged and sorted, then the relay exclusion check.
Read<std::vector<IpAddress>> read_relay_addresses(const TableList<schema::HelperAddress>* list) {
    // The limit counts entries as sent, before merging: 129 copies of one address are refused even
    // though they would merge into one.
    if (list == nullptr || list->size() > kMaxRelayExclusions) return malformed();
    // Repeated relays are merged without an error, unlike repeated prefixes, and the result is in
    // address order, not wire order.
    std::set<IpAddress> ordered;
    for (const auto* entry : *list) {
        auto address = read_helper_address(entry);
        if (!address) return std::unexpected(std::move(address.error()));
        ordered.insert(*address);
    }
    std::vector<IpAddress> relays(ordered.begin(), ordered.end());
    // AddRelays gets its address check only here. For Activate the same check runs again as part
    // of validate_activate_request.
    if (auto valid = validate_relay_exclusions(relays); !valid) return std::unexpected(std::move(valid.error()));
    return relays;
}

Read<HelperRequest> read_prepare(const schema::Prepare& table) {
    // The version must match exactly, so older and newer clients are both refused. The separate
    // text tells the user what to do, which the malformed text would not.
    if (table.version() != kHelperProtocolVersion) return errors::protocol_error(std::string(kVersionMismatchText));
    return HelperRequest{HelperRequest::Prepare{}};
}

// The fields in a fixed order; the first refusal ends the read.
Read<HelperRequest> read_activate(const schema::Activate& table) {
    // Tested up front because the loop further down dereferences this list without another null
    // test.
    if (table.virtual_dns() == nullptr || table.virtual_dns()->size() > kMaxVirtualDnsEntries) return malformed();
    HomeActivation activation;
    auto tunnel_ipv4 = read_helper_address(table.tunnel_ipv4());
    // The address carries its own family, so a well-formed IPv6 address can arrive in the IPv4
    // field and has to be refused here.
    if (!tunnel_ipv4 || !tunnel_ipv4->is_v4()) return malformed();
    auto tunnel_ipv6 = read_helper_address(table.tunnel_ipv6());
    if (!tunnel_ipv6 || !tunnel_ipv6->is_v6()) return malformed();
    activation.tunnel_ipv4 = *tunnel_ipv4;
    activation.tunnel_ipv6 = *tunnel_ipv6;

    auto& policy = activation.policy;
    // A zero generation is a configuration error, not a malformed message, and is reported ahead
    // of any fault in the mode, routes or DNS fields.
    if (table.policy_generation() == 0) return errors::config_error(std::string(kZeroGenerationText));
    policy.policy_generation = table.policy_generation();
    // Mode and DNS kind travel one above their in-memory value.
    if (table.mode() < 1 || table.mode() > 2) return malformed();
    // Wire value 2 becomes 1 in memory; the test above has already refused 0 and 3.
    policy.mode = static_cast<HomePolicyMode>(table.mode() - 1);
    auto routes = read_helper_prefixes(table.routes());
    if (!routes) return std::unexpected(std::move(routes.error()));
    // The policy holds its routes through a shared pointer to a constant list. After this read the
    // pointer is never null, even if the list is empty.
    policy.routes = std::make_shared<const std::vector<IpNetwork>>(std::move(*routes));
    // The two lists are read separately, so each has its own limit of 64 and the duplicate test
    // does not span them.
    auto home_networks = read_helper_prefixes(table.home_networks());
    if (!home_networks) return std::unexpected(std::move(home_networks.error()));
    policy.home_networks = std::move(*home_networks);
    if (table.dns_kind() < 1 || table.dns_kind() > 3) return malformed();
    // Wire values 1 to 3 become 0 to 2, and the range test before the cast keeps other numbers out
    // of the enum.
    policy.dns_kind = static_cast<HomeDnsKind>(table.dns_kind() - 1);
    // DNS addresses keep their order and any repeats, since this loop neither sorts nor merges
    // them.
    for (const auto* entry : *table.virtual_dns()) {
        auto address = read_helper_address(entry);
        if (!address) return std::unexpected(std::move(address.error()));
        policy.virtual_dns_endpoints.push_back(*address);
    }

    auto relays = read_relay_addresses(table.relays());
    if (!relays) return std::unexpected(std::move(relays.error()));
    activation.relays = std::move(*relays);
    activation.mtu = table.mtu();
    // Has to come after the last assignment, because it compares the tunnel addresses with each
    // other and tests the policy, the MTU and the relays. The MTU is range-checked nowhere else in
    // this read.
    if (auto valid = validate_activate_request(activation); !valid) return std::unexpected(std::move(valid.error()));
    return HelperRequest{HelperRequest::Activate{std::move(activation)}};
}

Read<HelperRequest> read_add_relays(const schema::AddRelays& table) {
    // An empty list is accepted and gives a request without relays.
    auto relays = read_relay_addresses(table.relays());
    if (!relays) return std::unexpected(std::move(relays.error()));
    return HelperRequest{HelperRequest::AddRelays{std::move(*relays)}};
}

// A payload table of the given type, read by `read`; a missing table is malformed.
template <class Table, class Reader>
Read<HelperRequest> read_payload(const Table* table, Reader read) {
    // The accessor result is null when the payload table is absent; the test here lets each reader
    // take its table by reference.
    if (table == nullptr) return malformed();
    return read(*table);
}

}  // namespace

std::expected<HelperRequest, ServiceError> read_helper_message(std::span<const std::uint8_t> bytes) {
    // Nothing in the message may be read before this succeeds, since the accessors below trust the
    // offsets stored in it.
    auto verified = verify_helper_envelope(bytes);
    if (!verified) return std::unexpected(std::move(verified.error()));
    const auto& envelope = verified->root();
    switch (envelope.payload_type()) {
        case schema::Payload::Prepare: return read_payload(envelope.payload_as_Prepare(), read_prepare);
        case schema::Payload::Activate: return read_payload(envelope.payload_as_Activate(), read_activate);
        case schema::Payload::AddRelays: return read_payload(envelope.payload_as_AddRelays(), read_add_relays);
        // Release and Status carry no field.
        case schema::Payload::Release:
            // These two requests bypass read_payload, so the missing-table test is repeated: a tag
            // without its table is refused.
            if (envelope.payload() == nullptr) return malformed();
            return HelperRequest{HelperRequest::Release{}};
        case schema::Payload::Status:
            if (envelope.payload() == nullptr) return malformed();
            return HelperRequest{HelperRequest::Status{}};
        // Reply tags end up here too, so a reply sent to the service is refused like an unknown
        // tag.
        default: return malformed();
    }
}

// Field values are not checked here. The caller must supply a nonzero interface index and a name
// of 1 to 1024 bytes, or decode_helper_reply will refuse the reply.
std::expected<wire::FinishedBuffer, ServiceError> encode_helper_reply(const HelperReply& reply) {
    using R = HelperReply;
    fb::FlatBufferBuilder builder(kHelperBuilderInitialBytes);
    const auto [tag, payload] = std::visit(
        [&](const auto& k) -> std::pair<schema::Payload, fb::Offset<void>> {
            using K = std::decay_t<decltype(k)>;
            if constexpr (std::is_same_v<K, R::Prepared>) {
                return {schema::Payload::Prepared, schema::CreatePrepared(builder).Union()};
            } else if constexpr (std::is_same_v<K, R::Activated>) {
                const auto name = builder.CreateString(k.interface_name);
                // A null offset leaves the field out, and the client reads that as no data
                // channel. An empty string is written, but it is also read back as absent. Both
                // strings must exist before CreateActivated starts its table.
                const auto channel = k.data_channel ? builder.CreateString(*k.data_channel) : fb::Offset<fb::String>();
                return {schema::Payload::Activated,
                        schema::CreateActivated(builder, k.interface_index, name, channel).Union()};
            } else if constexpr (std::is_same_v<K, R::Acknowledged>) {
                return {schema::Payload::Acknowledged, schema::CreateAcknowledged(builder).Union()};
            } else if constexpr (std::is_same_v<K, R::Failed>) {
                // HelperFailure already guarantees a non-empty, valid UTF-8 text of at most 1024
                // bytes, so it needs no further test.
                const auto message = builder.CreateString(k.failure.message());
                return {schema::Payload::Failed,
                        schema::CreateFailed(builder, failure_kind_wire_value(k.failure.kind()), message).Union()};
            } else {
                // The state travels one above its in-memory value.
                const auto state = static_cast<std::uint8_t>(static_cast<std::uint8_t>(k.state) + 1);
                return {schema::Payload::StatusReport, schema::CreateStatusReport(builder, state).Union()};
            }
        },
        reply.kind);
    return finish_helper_envelope(builder, tag, payload);
}

}  // namespace korvane::mesh_vpn::home_helper::protocol
