// Signed management records ("RLVM") and the request body inside them: the
// body's reader and rules, and the whole record (size, structure, rules,
// signature, signer's role). A body that reads is signed with a test
// administrator key and must then read back as a record.
#include <cstdlib>

#include "harness/fuzz_seeds.hpp"
#include "management/test_keys.hpp"
#include "mesh_vpn/management/signed_record.hpp"

namespace {

using namespace korvane::mesh_vpn::management;
using namespace korvane::mesh_vpn::management::testing;

}  // namespace

namespace korvane::fuzz {

std::vector<Input> seeds() {
    const ArtifactManifestRecord manifest = sample_manifest();
    ManagementRequestRecord command{.host_identity = kHost.public_key().bytes(),
                                    .transport_identity = kAdmin.public_key().bytes(),
                                    .request_id = filled(5),
                                    .payload = payload::InfoRequest{},
                                    .request_sequence = 12,
                                    .boot_nonce = filled(6),
                                    .domain = ManagementDomain::SignedCommand};
    ManagementRequestRecord manifest_request = command;
    manifest_request.payload = payload::ArtifactManifest{manifest};
    manifest_request.domain = ManagementDomain::SignedManifest;
    manifest_request.request_id = manifest.transfer_id;
    manifest_request.request_sequence = 0;
    std::vector<Input> out;
    for (const auto& [request, key] : {std::pair{command, &kAdmin}, std::pair{manifest_request, &kSigning}}) {
        if (auto body = encode_management_request(request)) out.push_back(*body);
        if (auto record = sign_management_request(request, *key)) out.push_back(record->record_bytes);
    }
    return out;
}

}  // namespace korvane::fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::span<const std::uint8_t> bytes(data, size);
    (void)has_rlvm_identifier(bytes);
    (void)read_signed_management_record(bytes);
    auto request = decode_management_request(bytes);
    if (!request) return 0;
    if (!validate_management_request(*request)) return 0;
    const auto& key = request->domain == ManagementDomain::SignedCommand ? kAdmin : kSigning;
    auto record = sign_management_request(*request, key);
    if (!record) return 0;
    if (!read_signed_management_record(record->record_bytes)) std::abort();
    return 0;
}
