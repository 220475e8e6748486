// The Home control message ("RLVC" with a Home variant) as both ends read
// it: the full decoder of every variant and the host's request decoder,
// which checks less. A request or probe the full decoder accepts the host's
// must read the same; a request, acceptance or rejection read back from its
// encoder must write the same bytes again. Seeds: every variant the
// encoders write, and a presence probe as another client builds it.
#include <cstdlib>
#include <optional>
#include <variant>

#include "harness/round_trip.hpp"
#include "mesh_vpn/vpn_messages/home_control.hpp"
#include "mesh_vpn/vpn_messages/schema/generated/vpn_control_generated.h"
#include "vpn_messages/home_control_values.hpp"

namespace {

using namespace korvane::mesh_vpn;
using namespace korvane::mesh_vpn::vpn_messages;
using korvane::fuzz::Input;
using korvane::test_support::acceptance;
using korvane::test_support::attempt;
using korvane::test_support::id_bytes;
using korvane::test_support::session;
namespace fb = flatbuffers;

// Built field by field because write_frame has no encoder for a probe. The three vectors are
// created before the request table is opened, since FlatBuffers does not allow a vector to be
// built while a table is under construction; moving one below HomeRequestBuilder would trip its
// nesting check.
Input presence_probe() {
    fb::FlatBufferBuilder builder;
    const auto session_id = builder.CreateVector(id_bytes(2).data(), 16);
    const auto nonce = builder.CreateVector(id_bytes(3).data(), 16);
    const std::uint8_t address[] = {192, 168, 1, 5};
    const auto where = builder.CreateVector(address, 4);
    schema::HomeRequestBuilder request(builder);
    request.add_version(kHomeControlVersion);
    request.add_supported_capabilities(kHomeCapabilities);
    request.add_required_capabilities(kHomeCapabilities);
    request.add_operation(4);
    request.add_session_id(session_id);
    request.add_presence_nonce(nonce);
    request.add_presence_address(where);
    request.add_presence_port(5353);
    const auto table = request.Finish();
    // The request table has to be finished before the root table opens, for the same nesting
    // reason, so only its offset is stored in the root.
    schema::VpnControlBuilder root(builder);
    root.add_home_request(table);
    builder.Finish(root.Finish(), schema::VpnControlIdentifier());
    return korvane::fuzz::seed_of(finish_home_control(builder));
}

// Drops the encoder's error: a refusal becomes an empty optional, and the bytes of a success are
// moved out rather than copied.
std::optional<Input> written(std::expected<Bytes, errors::ServiceError> encoded) {
    if (!encoded) return std::nullopt;
    return std::move(*encoded);
}

// Picks the encoder by the type the variant holds, so one function can serve the frames of both
// decoders. A new variant with no branch here would quietly fall through to the empty result.
std::optional<Input> write_frame(const HomeControlFrame& frame) {
    return std::visit(
        [](const auto& value) -> std::optional<Input> {
            using T = std::decay_t<decltype(value)>;
            // The test must be if constexpr: the lambda is instantiated for each alternative, and
            // a plain if would try to compile this call with an acceptance or a rejection too.
            if constexpr (std::is_same_v<T, HomeAdmissionRequest>) return written(encode_home_request(value));
            if constexpr (std::is_same_v<T, HomeAcceptance>) return written(encode_home_accepted(value));
            if constexpr (std::is_same_v<T, HomeRejection>) return written(encode_home_rejected(value));
            return std::nullopt;  // a probe has no encoder
        },
        frame);
}

}  // namespace

namespace korvane::fuzz {

std::vector<Input> seeds() {
    std::vector<Input> out;
    const auto add = [&](const std::expected<Bytes, errors::ServiceError>& encoded) {
        out.push_back(seed_of(encoded));
    };
    HomeAdmissionRequest initial{.attempt_id = attempt(1),
                                 .operation = HomeOperation::Initial,
                                 .mode = home_helper::HomePolicyMode::HomeInternet,
                                 .strict_dns = true,
                                 .access_password = "open sesame",
                                 .directory_revision = 9};
    // Starts as a copy, so the renewal keeps attempt 1, the mode, strict DNS and directory
    // revision 9; only the fields set below differ.
    HomeAdmissionRequest renew = initial;
    renew.operation = HomeOperation::Renew;
    renew.session_id = session(2);
    renew.known_policy_generation = 4;
    // The renewal names session 2 and carries no password, while the initial request has a
    // password and no session.
    renew.access_password.reset();
    renew.sharing_hidden = true;
    add(encode_home_request(initial));
    add(encode_home_request(renew));
    // This is an admission request whose operation is Probe, a different variant from the
    // HomePresenceProbe that the decoder can also give.
    add(encode_home_request(HomeAdmissionRequest{.attempt_id = attempt(3), .operation = HomeOperation::Probe}));
    add(encode_home_accepted(acceptance()));
    // Same acceptance with the host name and DNS observation absent and home internet denied, so
    // the corpus holds both the filled and the empty form of these optional fields.
    HomeAcceptance plain = acceptance();
    plain.host_name.reset();
    plain.dns_observation.reset();
    plain.home_internet = errors::HomeInternetDenial::HostLanOnly;
    add(encode_home_accepted(plain));
    // The two rejections differ in shape as well as reason: this one has no session and a last
    // field of 0, the next has session 2 and 8.
    add(encode_home_rejected(HomeRejection{
        attempt(1), errors::HomeAdmissionRefusal::access_denied(errors::HomeAccessDenial::DeviceNotAllowed),
        "This device is not allowed.", std::nullopt, 0}));
    add(encode_home_rejected(HomeRejection{attempt(1),
                                           errors::HomeAdmissionRefusal(errors::HomeRefusalKind::ReconnectRequired),
                                           "Reconnect", session(2), 8}));
    out.push_back(presence_probe());
    return out;
}

}  // namespace korvane::fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using korvane::fuzz::require;
    const ByteView bytes(data, size);
    // Both decoders get the same bytes, and neither result depends on the other. The host's may
    // accept what the full one refuses; the reverse is a failure for requests and probes.
    const auto frame = decode_home_control(bytes);
    const auto request = decode_home_request_frame(bytes);
    if (frame) {
        if (const auto* full = std::get_if<HomeAdmissionRequest>(&*frame)) {
            // request is tested first because dereferencing an empty result would be undefined. If
            // the host's decoder read another variant, std::get throws, and the uncaught exception
            // ends the run as a failure too.
            require(request && std::get<HomeAdmissionRequest>(*request) == *full);
        } else if (const auto* probe = std::get_if<HomePresenceProbe>(&*frame)) {
            require(request && std::get<HomePresenceProbe>(*request) == *probe);
        }
        korvane::fuzz::require_stable(*frame, write_frame,
                                      [](const Input& again) { return decode_home_control(again); });
    }
    // Not nested in the branch above: a request only the host's decoder accepts has to survive
    // re-encoding as well. Probes are left out because they cannot be written.
    if (request) {
        if (const auto* full = std::get_if<HomeAdmissionRequest>(&*request)) {
            korvane::fuzz::require_stable(HomeControlFrame(*full), write_frame,
                                          [](const Input& again) -> std::optional<HomeControlFrame> {
                                              auto read = decode_home_request_frame(again);
                                              // A re-read that fails or turns into a probe gives
                                              // an empty result, so it cannot pass for the request
                                              // that was written.
                                              if (!read || !std::holds_alternative<HomeAdmissionRequest>(*read))
                                                  return std::nullopt;
                                              return std::get<HomeAdmissionRequest>(std::move(*read));
                                          });
        }
    }
    return 0;
}
