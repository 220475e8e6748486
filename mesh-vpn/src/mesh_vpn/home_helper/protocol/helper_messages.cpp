/*
 * Turns requests into finished FlatBuffers envelopes and reply bytes back into HelperReply values.
 * On the way out, an Activate passes its checks before a builder exists; then the child vectors
 * and tables are written, then the payload table, and finish_helper_envelope adds the root and
 * applies the size limit. On the way in, verify_helper_envelope must accept the bytes before a
 * field is read, and the read functions then test the ranges that the values have to keep. The
 * service's codec shares the Activate and relay checks, the verification and the finishing step,
 * so both ends refuse the same input.
 */
#include "mesh_vpn/home_helper/protocol/helper_messages.hpp"

#include <algorithm>
#include <cstring>

#include "mesh_vpn/home_helper/schema/generated/helper_protocol_bfbs_generated.h"
#include "mesh_vpn/home_helper/schema/generated/helper_protocol_generated.h"
#include "mesh_vpn/tun/tunnel_addresses.hpp"
#include "mesh_vpn/tun/tunnel_values.hpp"
#include "platform/records/value_types.hpp"

namespace korvane::mesh_vpn::home_helper::protocol {

namespace {

namespace fb = flatbuffers;
using errors::protocol_error;
using errors::ServiceError;

// The format is built from the embedded binary schema on the first call and kept for the rest of
// the program. Initialisation of a local static is thread-safe, so concurrent first callers share
// one object.
const wire::BufferFormat& helper_format() {
    static const auto format = wire::BufferFormat::embedded<schema::HelperEnvelopeBinarySchema>(
        "korvane.mesh_vpn.home_helper.schema.HelperEnvelope");
    return format;
}

// Gives every decoding refusal the same text, so a caller cannot tell which test failed. The
// unexpected value converts to an expected of whatever value type the calling function returns.
std::unexpected<ServiceError> malformed() {
    return protocol_error(std::string(kMalformedMessageText));
}

// ---- Activate checks --------------------------------------------------------

// Not unspecified, loopback (127.0.0.0/8, ::1), multicast (224.0.0.0/4,
// ff00::/8), broadcast, nor inside the tunnel's own networks.
bool is_unicast_underlay(const IpAddress& address) {
    if (address.is_unspecified() || address.is_loopback() || address.is_multicast()) return false;
    // The family test has to come first, because to_v4 throws on an IPv6 address.
    if (address.is_v4() && address.to_v4() == asio::ip::address_v4::broadcast()) return false;
    return !is_tunnel_address(address);
}

// 10.77.0.N with N from 2 to 254, and fd77:a4c1:5e29::N with the same N.
bool valid_tunnel_pair(const IpAddress& v4, const IpAddress& v6) {
    // Swapped or same-family addresses are refused here, before to_v4 could throw on an IPv6
    // value.
    if (!v4.is_v4() || !v6.is_v6()) return false;
    const auto pair = tun::home_tunnel_address_pair(v4.to_v4());
    return pair && v6 == IpAddress(pair->first);
}

// ---- Encoding -----------------------------------------------------------------

template <class Table>
using Offsets = fb::Offset<fb::Vector<fb::Offset<Table>>>;

// Writes the address in network byte order, as 4 octets for IPv4 or 16 for IPv6. The reader checks
// this length against the family, so the two must stay in step.
fb::Offset<fb::Vector<std::uint8_t>> octets_of(fb::FlatBufferBuilder& builder, const IpAddress& address) {
    if (address.is_v4()) {
        const auto bytes = address.to_v4().to_bytes();
        return builder.CreateVector(bytes.data(), bytes.size());
    }
    const auto bytes = address.to_v6().to_bytes();
    return builder.CreateVector(bytes.data(), bytes.size());
}

std::uint8_t family_of(const IpAddress& address) {
    return address.is_v4() ? kWireFamilyV4 : kWireFamilyV6;
}

fb::Offset<schema::HelperAddress> write_address(fb::FlatBufferBuilder& builder, const IpAddress& address) {
    // The octets are finished before the table is started, since a FlatBuffers builder cannot
    // create a vector while a table is open.
    const auto octets = octets_of(builder, address);
    return schema::CreateHelperAddress(builder, family_of(address), octets);
}

// Each address becomes a table of its own first, and the vector then stores only their offsets.
// List order is kept, and an empty list gives an empty vector, not an absent field.
Offsets<schema::HelperAddress> write_addresses(fb::FlatBufferBuilder& builder, const std::vector<IpAddress>& list) {
    std::vector<fb::Offset<schema::HelperAddress>> tables;
    tables.reserve(list.size());
    for (const auto& address : list)
        tables.push_back(write_address(builder, address));
    return builder.CreateVector(tables);
}

Offsets<schema::HelperPrefix> write_prefixes(fb::FlatBufferBuilder& builder, const std::vector<IpNetwork>& list) {
    std::vector<fb::Offset<schema::HelperPrefix>> tables;
    tables.reserve(list.size());
    for (const auto& prefix : list) {
        const auto octets = octets_of(builder, prefix.address);
        tables.push_back(schema::CreateHelperPrefix(builder, family_of(prefix.address), octets, prefix.prefix_length));
    }
    return builder.CreateVector(tables);
}

// Every nested vector and table is written before CreateActivate, which only ties their offsets
// together. A new nested field has to be created in this group too.
fb::Offset<schema::Activate> write_activate(fb::FlatBufferBuilder& builder, const HomeActivation& activation) {
    static const std::vector<IpNetwork> kNoRoutes;
    const auto& policy = activation.policy;
    // The policy's routes may be a null pointer. It is sent as an empty vector because the
    // service's reader treats a missing list as malformed. Using a static empty vector lets both
    // branches name an existing object, so no routes are copied.
    const auto routes = write_prefixes(builder, policy.routes ? *policy.routes : kNoRoutes);
    const auto home_networks = write_prefixes(builder, policy.home_networks);
    const auto virtual_dns = write_addresses(builder, policy.virtual_dns_endpoints);
    const auto tunnel_ipv4 = write_address(builder, activation.tunnel_ipv4);
    const auto tunnel_ipv6 = write_address(builder, activation.tunnel_ipv6);
    const auto relays = write_addresses(builder, activation.relays);
    // Mode and DNS kind go on the wire one above their in-memory value.
    return schema::CreateActivate(builder, policy.policy_generation, static_cast<std::uint8_t>(policy.mode) + 1,
                                  static_cast<std::uint8_t>(policy.dns_kind) + 1, routes, home_networks, virtual_dns,
                                  tunnel_ipv4, tunnel_ipv6, relays, activation.mtu);
}

// ---- Decoding -----------------------------------------------------------------

std::expected<HelperReply, ServiceError> read_activated(const schema::Activated* table) {
    if (table == nullptr) return malformed();
    // This view points into the message, so the reply below stores its own copy of the name.
    const std::string_view name = table->interface_name()->string_view();
    // A bad index or name refuses the whole reply, while a bad data channel is merely dropped: a
    // channel of 1025 bytes leaves a valid reply without one.
    if (table->interface_index() == 0 || name.empty() || name.size() > kMaxActivatedTextBytes) return malformed();
    HelperReply::Activated activated{table->interface_index(), std::string(name), std::nullopt};
    // A data channel out of its range is treated as absent.
    if (const auto* channel = table->data_channel();
        channel != nullptr && channel->size() > 0 && channel->size() <= kMaxActivatedTextBytes) {
        activated.data_channel = channel->str();
    }
    return HelperReply{std::move(activated)};
}

std::expected<HelperReply, ServiceError> read_failed(const schema::Failed* table) {
    if (table == nullptr) return malformed();
    // Wire values 1 to 12 name a kind, so 1 is InvalidRequest and 12 is DnsSettingsUnavailable; 0
    // or 13 ends the read.
    const auto kind = failure_kind_from_wire(table->kind());
    if (!kind) return malformed();
    // The text is normalised rather than refused: an empty message becomes the kind's default text
    // and an overlong one is cut to at most 1024 bytes.
    return HelperReply{HelperReply::Failed{new_helper_failure(*kind, read_failed_message(*table))}};
}

std::expected<HelperReply, ServiceError> read_status_report(const schema::StatusReport* table) {
    // The range is tested before the cast below, which would otherwise produce a state without an
    // enumerator. Wire value 2 becomes 1, OwnHomeConnection.
    if (table == nullptr || table->state() < 1 || table->state() > 3) return malformed();
    return HelperReply{HelperReply::StatusReport{static_cast<HelperServiceState>(table->state() - 1)}};
}

}  // namespace

std::expected<void, ServiceError> validate_relay_exclusions(const std::vector<IpAddress>& relays) {
    // The count is tested first, so an oversized list is refused without looking at its entries.
    // An empty list passes both tests.
    if (relays.size() > kMaxRelayExclusions) return protocol_error("Home relay exclusions exceed their limit");
    if (!std::all_of(relays.begin(), relays.end(), is_unicast_underlay)) {
        // A forbidden address is a Security error, unlike the protocol error for too many entries,
        // so callers can tell the two apart.
        return std::unexpected(
            ServiceError{ServiceError::Security{"A Home relay exclusion must be a unicast underlay address"}});
    }
    return {};
}

// Runs on both ends: before encoding in the client and after all fields are read in the service. A
// rule changed here therefore changes what each side accepts.
std::expected<void, ServiceError> validate_activate_request(const HomeActivation& activation) {
    if (auto policy = validate_route_policy(activation.policy); !policy) return policy;
    if (!valid_tunnel_pair(activation.tunnel_ipv4, activation.tunnel_ipv6)) {
        return protocol_error("Home tunnel addresses are invalid");
    }
    // Both bounds are permitted values. An activation whose MTU was left at its default of 0 is
    // refused here.
    if (activation.mtu < tun::kMinMtu || activation.mtu > tun::kMaxMtu) {
        return protocol_error("Home tunnel MTU is outside its permitted range");
    }
    return validate_relay_exclusions(activation.relays);
}

// The payload must have been written with this same builder, and the tag must name its table type:
// as an Offset<void> it no longer carries a type that could be checked.
std::expected<wire::FinishedBuffer, ServiceError> finish_helper_envelope(fb::FlatBufferBuilder& builder,
                                                                         schema::Payload tag,
                                                                         fb::Offset<void> payload) {
    const auto root = schema::CreateHelperEnvelope(builder, tag, payload);
    schema::FinishHelperEnvelopeBuffer(builder, root);
    // The full length, with root table, identifier and padding, is known only after finishing. A
    // message of exactly 32,768 bytes passes and one byte more is refused.
    if (builder.GetSize() > kMaxHelperMessageBytes) return protocol_error(std::string(kMessageTooLargeText));
    return wire::FinishedBuffer::take(builder);
}

std::expected<wire::FinishedBuffer, ServiceError> encode_helper_request(const HelperRequest& request) {
    using R = HelperRequest;
    // Only Activate is checked before encoding. The relays of an AddRelays are written as given
    // and are checked by the service when it reads them.
    if (const auto* activate = std::get_if<R::Activate>(&request.kind)) {
        if (auto valid = validate_activate_request(activate->activation); !valid) {
            return std::unexpected(std::move(valid.error()));
        }
    }
    fb::FlatBufferBuilder builder(kHelperBuilderInitialBytes);
    // Each branch returns its tag together with the payload it wrote, which keeps the two matched.
    const auto [tag, payload] = std::visit(
        [&](const auto& k) -> std::pair<schema::Payload, fb::Offset<void>> {
            using K = std::decay_t<decltype(k)>;
            if constexpr (std::is_same_v<K, R::Prepare>) {
                return {schema::Payload::Prepare, schema::CreatePrepare(builder, kHelperProtocolVersion).Union()};
            } else if constexpr (std::is_same_v<K, R::Activate>) {
                return {schema::Payload::Activate, write_activate(builder, k.activation).Union()};
            } else if constexpr (std::is_same_v<K, R::AddRelays>) {
                const auto relays = write_addresses(builder, k.relays);
                return {schema::Payload::AddRelays, schema::CreateAddRelays(builder, relays).Union()};
            } else if constexpr (std::is_same_v<K, R::Release>) {
                return {schema::Payload::Release, schema::CreateRelease(builder).Union()};
            } else {
                // This branch takes whichever alternative is left, which is Status. A type added
                // to the variant without a branch of its own would be sent as Status.
                return {schema::Payload::Status, schema::CreateStatus(builder).Union()};
            }
        },
        request.kind);
    return finish_helper_envelope(builder, tag, payload);
}

std::expected<HelperEnvelopeBuffer, ServiceError> verify_helper_envelope(std::span<const std::uint8_t> bytes) {
    // The length test must stay in front: it guarantees the eight bytes that the comparison of
    // bytes 4 to 7 needs.
    if (bytes.size() < kMinHelperMessageBytes || bytes.size() > kMaxHelperMessageBytes ||
        std::memcmp(bytes.data() + sizeof(fb::uoffset_t), kHelperFileIdentifier.data(), kHelperFileIdentifier.size()) !=
            0) {
        return malformed();
    }
    auto verified = wire::verify_root<schema::HelperEnvelope>(helper_format(), bytes, kHelperVerifyLimits);
    // The verifier's own reason is dropped here in favour of the shared text.
    if (!verified) return malformed();
    return std::move(*verified);
}

std::expected<HelperReply, ServiceError> decode_helper_reply(std::span<const std::uint8_t> bytes) {
    auto verified = verify_helper_envelope(bytes);
    if (!verified) return std::unexpected(std::move(verified.error()));
    // The tag selects the accessor, and an accessor yields null if its table is not there, which
    // the read functions test before using it.
    const auto& envelope = verified->root();
    switch (envelope.payload_type()) {
        case schema::Payload::Prepared: return HelperReply{HelperReply::Prepared{}};
        case schema::Payload::Activated: return read_activated(envelope.payload_as_Activated());
        case schema::Payload::Acknowledged: return HelperReply{HelperReply::Acknowledged{}};
        case schema::Payload::Failed: return read_failed(envelope.payload_as_Failed());
        case schema::Payload::StatusReport: return read_status_report(envelope.payload_as_StatusReport());
        default: return malformed();
    }
}

std::string_view read_failed_message(const schema::Failed& failed) {
    // The table must come from a verified buffer, as the message is dereferenced directly. The
    // view is valid only while that buffer's bytes exist.
    return failed.message()->string_view();
}

}  // namespace korvane::mesh_vpn::home_helper::protocol
