// The helper protocol's readers, both ends of the socket: the service's
// envelope verifier (every request reaches it first) and its request
// reader, and korvane-host's reply decoder. A reply that decodes must come
// from a verified envelope; a request the service reads, encoded again as
// korvane-host writes it, must read back the same.
#include <cstdlib>
#include <optional>

#include "harness/round_trip.hpp"
#include "mesh_vpn/home_helper/protocol/helper_messages.hpp"
#include "mesh_vpn/home_helper/protocol/service_codec.hpp"
#include "mesh_vpn/home_helper/schema/generated/helper_protocol_generated.h"
#include "support/ip_values.hpp"

namespace {

using namespace korvane::mesh_vpn::home_helper;
using namespace korvane::mesh_vpn::home_helper::protocol;

// Wraps one payload table in the helper envelope and returns the bytes as an Input of their own,
// so the caller's builder may go out of scope afterwards. The tag must match the table that was
// built, because Union() has already erased the offset's type. A refused envelope aborts: the
// tables passed in are fixed seeds, not fuzzed data.
korvane::fuzz::Input finished(flatbuffers::FlatBufferBuilder& builder, schema::Payload tag,
                              flatbuffers::Offset<void> payload) {
    auto buffer = finish_helper_envelope(builder, tag, payload);
    if (!buffer) std::abort();
    return korvane::fuzz::bytes_of(buffer->bytes());
}

// Returns nothing when the encoder refuses, where seeds() aborts, because here the request was
// read from fuzzed bytes. The outcome is left to require_stable.
std::optional<korvane::fuzz::Input> write_request(const HelperRequest& request) {
    auto encoded = encode_helper_request(request);
    if (!encoded) return std::nullopt;
    return korvane::fuzz::bytes_of(encoded->bytes());
}

}  // namespace

namespace korvane::fuzz {

std::vector<Input> seeds() {
    using korvane::test_support::ip;
    using korvane::test_support::ips;
    using korvane::test_support::nets;
    std::vector<Input> out;
    HomeActivation activation;
    activation.policy.routes = std::make_shared<const std::vector<IpNetwork>>(
        nets({"192.168.1.0/24", "10.77.0.1/32", "fd77:a4c1:5e29::1/128"}));
    activation.policy.virtual_dns_endpoints = ips({"10.77.0.1", "fd77:a4c1:5e29::1"});
    activation.policy.policy_generation = 5;
    activation.policy.mode = HomePolicyMode::HomeOnly;
    activation.policy.dns_kind = HomeDnsKind::Strict;
    activation.tunnel_ipv4 = ip("10.77.0.2");
    activation.tunnel_ipv6 = ip("fd77:a4c1:5e29::2");
    activation.mtu = 1400;
    activation.relays = ips({"203.0.113.5", "2001:db8::7"});
    // These five go through the program's own encoder. The replies further down are built directly
    // from the schema, since encode_helper_request takes only requests.
    const HelperRequest requests[] = {
        {HelperRequest::Prepare{}},
        {HelperRequest::Activate{activation}},
        {HelperRequest::AddRelays{ips({"198.51.100.9", "2001:db8::9"})}},
        {HelperRequest::Release{}},
        {HelperRequest::Status{}},
    };
    for (const HelperRequest& request : requests) {
        auto encoded = encode_helper_request(request);
        if (!encoded) std::abort();
        out.push_back(bytes_of(encoded->bytes()));
    }
    {
        // Each reply gets a fresh builder, since a FlatBufferBuilder that has finished one buffer
        // must be cleared before it can build another.
        flatbuffers::FlatBufferBuilder b;
        out.push_back(finished(b, schema::Payload::Prepared, schema::CreatePrepared(b).Union()));
    }
    {
        flatbuffers::FlatBufferBuilder b;
        // Strings come before the table that refers to them: FlatBuffers can't create a string
        // while a table is being built.
        const auto name = b.CreateString("korvane0");
        const auto channel = b.CreateString("dc");
        out.push_back(finished(b, schema::Payload::Activated, schema::CreateActivated(b, 7, name, channel).Union()));
    }
    {
        flatbuffers::FlatBufferBuilder b;
        out.push_back(finished(b, schema::Payload::Acknowledged, schema::CreateAcknowledged(b).Union()));
    }
    {
        flatbuffers::FlatBufferBuilder b;
        const auto message = b.CreateString("address in use");
        out.push_back(finished(b, schema::Payload::Failed, schema::CreateFailed(b, 3, message).Union()));
    }
    {
        flatbuffers::FlatBufferBuilder b;
        out.push_back(finished(b, schema::Payload::StatusReport, schema::CreateStatusReport(b, 1).Union()));
    }
    return out;
}

}  // namespace korvane::fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::span<const std::uint8_t> bytes(data, size);
    const auto verified = verify_helper_envelope(bytes);
    if (verified) {
        // The root is touched only once the envelope is verified, because the generated accessors
        // follow offsets without checking them. payload_as_Failed() is null for another tag. The
        // text itself is dropped; the read only has to end normally.
        if (const auto* failed = verified->root().payload_as_Failed()) (void)read_failed_message(*failed);
    }
    const auto reply = decode_helper_reply(bytes);
    // The check runs one way: a verified envelope that holds a request need not decode as a reply.
    if (reply && !verified) std::abort();
    if (const auto request = read_helper_message(bytes)) {
        korvane::fuzz::require_stable(*request, write_request,
                                      [](const korvane::fuzz::Input& again) { return read_helper_message(again); });
    }
    return 0;
}
