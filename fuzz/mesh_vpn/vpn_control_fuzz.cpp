// The classic VPN control message ("RLVC") as the service loop reads it:
// the classification that routes it, the admission handler's decoder of
// every control message and the decoder of admission answers on a verified
// root. Whatever decodes must be classified the same way; a refusal read
// back from its encoder must be the same refusal. Seeds: connection
// requests, acceptances and refusals built as the client and host write
// them.
#include <cstdlib>
#include <optional>
#include <string_view>
#include <variant>

#include "harness/round_trip.hpp"
#include "mesh_vpn/vpn_messages/schema/generated/vpn_control_generated.h"
#include "mesh_vpn/vpn_messages/vpn_control.hpp"
#include "support/ip_values.hpp"

namespace {

using namespace korvane::mesh_vpn::vpn_messages;
using korvane::fuzz::Input;
namespace fb = flatbuffers;

// The root offset must come from this same builder, since an offset has meaning only inside the
// buffer it was made in.
Input finished(fb::FlatBufferBuilder& builder, fb::Offset<schema::VpnControl> root) {
    builder.Finish(root, schema::VpnControlIdentifier());
    return korvane::fuzz::seed_of(finish_vpn_control(builder));
}

fb::Offset<fb::Vector<std::uint8_t>> ipv6_bytes(fb::FlatBufferBuilder& builder, std::string_view text) {
    const auto bytes = korvane::test_support::ip(text).to_v6().to_bytes();
    return builder.CreateVector(bytes.data(), bytes.size());
}

// Asks for one all-zero route per address family. The target requires a decoded request to hold at
// least one route and at most kMaxClientRoutes.
Input connection_request(std::string_view password) {
    fb::FlatBufferBuilder builder;
    const auto v4 = builder.CreateVector({schema::CreateIpv4Route(builder, 0, 0)});
    // The address bytes are an argument, so their vector is complete before the route's table is
    // begun. FlatBuffers does not allow a vector to be built while a table is open.
    const auto v6 = builder.CreateVector({schema::CreateIpv6Route(builder, ipv6_bytes(builder, "::"), 0)});
    const auto text = builder.CreateString(password);
    // The two zeros after the password are null offsets, which leave those fields out of the
    // table. They are the places where acceptance() puts its text and IPv6 address.
    return finished(builder, schema::CreateVpnControl(builder, 0, 0, v4, text, 0, 0, v6));
}

// The mirror image of connection_request(): the leading value is 1, both tunnel addresses and a
// text are set, and the IPv4 routes, password and IPv6 routes stay absent.
Input acceptance() {
    fb::FlatBufferBuilder builder;
    const auto v6 = ipv6_bytes(builder, "fd77:a4c1:5e29::17");
    const auto text = builder.CreateString("welcome");
    return finished(builder, schema::CreateVpnControl(builder, 1, ipv4_number(korvane::test_support::ip("10.77.0.23")),
                                                      0, 0, text, v6));
}

// Only the message text goes into the encoder, so whatever else a refusal compares by has to come
// back from the text alone. An empty result reports that encoding failed.
std::optional<Input> write_refusal(const VpnAdmissionRefused& refusal) {
    auto encoded = encode_vpn_admission_refusal(refusal.message);
    if (!encoded) return std::nullopt;
    return std::move(*encoded);
}

// States independently which class a decoded message belongs to, for comparison with
// classify_vpn_control(). Alternatives not named here, such as VpnAdmissionRefused, count as
// Answer, so one added to the variant lands there until it gets its own line.
VpnControlClass class_of(const VpnControlMessage& message) {
    if (std::holds_alternative<NotVpnControl>(message)) return VpnControlClass::NotVpnControl;
    if (std::holds_alternative<VpnConnectionRequest>(message)) return VpnControlClass::ConnectionRequest;
    return VpnControlClass::Answer;
}

}  // namespace

namespace korvane::fuzz {

std::vector<Input> seeds() {
    std::vector<Input> out;
    out.push_back(connection_request(""));
    out.push_back(connection_request("correct horse"));
    out.push_back(acceptance());
    for (std::string_view text : {"full", "The Home host refuses new connections"})
        out.push_back(seed_of(encode_vpn_admission_refusal(text)));
    return out;
}

}  // namespace korvane::fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using korvane::fuzz::require;
    const ByteView bytes(data, size);
    const auto kind = classify_vpn_control(bytes);
    const auto message = decode_vpn_control_message(bytes);
    if (message) {
        // The rule runs one way: a decoded message must have a matching class, but bytes that were
        // given a class may still fail to decode.
        require(kind.has_value() && *kind == class_of(*message));
        if (const auto* request = std::get_if<VpnConnectionRequest>(&*message)) {
            require(!request->routes.empty() && request->routes.size() <= kMaxClientRoutes &&
                    request->password.size() <= kMaxVpnPasswordBytes);
        }
        if (const auto* refusal = std::get_if<VpnAdmissionRefused>(&*message)) {
            korvane::fuzz::require_stable(*refusal, write_refusal,
                                          [](const Input& again) -> std::optional<VpnAdmissionRefused> {
                                              auto read = decode_vpn_control_message(again);
                                              // A refusal that reads back as another kind of
                                              // message yields nullopt, the same as a failed
                                              // decode, so std::get below is reached only with the
                                              // right alternative.
                                              if (!read || !std::holds_alternative<VpnAdmissionRefused>(*read))
                                                  return std::nullopt;
                                              return std::get<VpnAdmissionRefused>(std::move(*read));
                                          });
        }
    }
    // The answer decoder on its own, for either reading of the kind.
    if (const auto verified = verify_vpn_control(bytes); verified) {
        if (const auto* control = std::get_if<VerifiedVpnControl>(&*verified)) {
            const auto& root = control->root();
            // The decoder is told whether the answer is an acceptance and does not choose for
            // itself, so both values are tried on the same root. With true, a decoded result must
            // be VpnAdmissionAccepted; with false, it must not be.
            for (const bool accepted : {true, false}) {
                const auto answer = decode_vpn_admission_response(root, accepted);
                if (!answer) continue;
                require(std::holds_alternative<VpnAdmissionAccepted>(*answer) == accepted);
                if (const auto* yes = std::get_if<VpnAdmissionAccepted>(&*answer)) {
                    // The view covers a temporary that lasts until the end of this statement, so
                    // it must not be kept in a variable for later use.
                    require(valid_tunnel_addresses(ipv4_number(yes->tunnel_ipv4),
                                                   ByteView(yes->tunnel_ipv6.to_v6().to_bytes())));
                }
            }
        }
    }
    return 0;
}
