// The intake of signed management records on a Home host, with a fixed
// administrator table: arbitrary sender texts and record bytes (nested
// manifests included). The first input byte chooses the sender (one of the
// table's administrators, a stranger, or a text taken from the input), the
// rest is the record. Every outcome is either an accepted request from
// that administrator, for this host, or one of the intake's refusals.
#include <cstdlib>
#include <string>

#include "harness/fuzz_seeds.hpp"
#include "management/test_keys.hpp"
#include "mesh_vpn/management/receiver/management_intake.hpp"
#include "mesh_vpn/management/signed_record.hpp"

namespace {

using namespace korvane::mesh_vpn;
using namespace korvane::mesh_vpn::management;
using namespace korvane::mesh_vpn::management::testing;
using Kind = ManagementTransportError::Kind;

// A well-formed identity that is entered in neither the administrator list nor the maps.
const korvane::relay::crypto::IdentityKey kStranger = seeded_key(6);

// Built once and handed out by reference, since every run reads the same table and none changes
// it.
const config::ManagementSettings& table() {
    static const config::ManagementSettings settings = [] {
        config::ManagementSettings s;
        s.host_identity = kHost.public_key().bytes();
        s.administrators.push_back({kSigning.public_key().bytes(), kAdmin.public_key().bytes()});
        // Transport and signing keys are looked up separately, and both lead to index 0, the entry
        // pushed above.
        s.by_transport[kAdmin.public_key().bytes()] = 0;
        s.by_signing[kSigning.public_key().bytes()] = 0;
        return s;
    }();
    return settings;
}

// This target runs no session check, so all its seeds can share one sequence and one nonce.
ManagementRequestRecord request_with(ManagementPayloadRecord payload) {
    return ManagementRequestRecord{.host_identity = kHost.public_key().bytes(),
                                   .transport_identity = kAdmin.public_key().bytes(),
                                   .request_id = filled(5),
                                   .payload = std::move(payload),
                                   .request_sequence = 2,
                                   .boot_nonce = filled(6),
                                   .domain = ManagementDomain::SignedCommand};
}

// The list of refusals the intake may give; any other kind makes the target abort. A new intake
// refusal has to be added here, and the default label means the compiler will not warn about a
// missing one.
bool is_intake_refusal(Kind kind) {
    switch (kind) {
        case Kind::Malformed:
        case Kind::Oversized:
        case Kind::InvalidSignature:
        case Kind::InvalidIdentity:
        case Kind::UnsupportedProtocol:
        case Kind::InvalidDomain:
        case Kind::InvalidPayload:
        case Kind::WrongTarget:
        case Kind::UnauthorizedTransport:
        case Kind::UnauthorizedSigner:
        case Kind::StaleBoot:
        case Kind::InvalidArtifactBounds: return true;
        default: return false;
    }
}

}  // namespace

namespace korvane::fuzz {

std::vector<Input> seeds() {
    const ArtifactManifestRecord manifest = sample_manifest();
    auto manifest_request = request_with(payload::ArtifactManifest{manifest});
    // A manifest goes in its own domain, with the transfer id as request id and sequence 0, and is
    // signed below with kSigning instead of kAdmin.
    manifest_request.domain = ManagementDomain::SignedManifest;
    manifest_request.request_id = manifest.transfer_id;
    manifest_request.request_sequence = 0;
    std::vector<Input> out;
    // Puts the sender byte in front of a record: 0 selects the administrator, 1 the stranger.
    auto add = [&](std::uint8_t sender, const std::vector<std::uint8_t>& record) {
        Input input{sender};
        input.insert(input.end(), record.begin(), record.end());
        out.push_back(std::move(input));
    };
    auto info = request_with(payload::InfoRequest{});
    if (auto record = sign_management_request(info, kAdmin)) {
        add(0, record->record_bytes);
        add(1, record->record_bytes);
    }
    // The signed manifest is used twice: bare, which the final checks do not allow to be accepted
    // as a command, and wrapped in a BeginUpdate signed by the administrator. A record that cannot
    // be signed just leaves its seed out.
    if (auto nested = sign_management_request(manifest_request, kSigning)) {
        add(0, nested->record_bytes);
        if (auto begin = sign_management_request(request_with(payload::BeginUpdate{nested->record_bytes}), kAdmin))
            add(0, begin->record_bytes);
    }
    // A sender text of its own: its length, then the text.
    const auto text = kAdmin.text();
    // Selector 2, the text's length in one byte, then the text. No record follows, so the intake
    // gets an empty one.
    Input own{2, static_cast<std::uint8_t>(text.size())};
    own.insert(own.end(), text.begin(), text.end());
    out.push_back(std::move(own));
    return out;
}

}  // namespace korvane::fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    std::span<const std::uint8_t> rest(data + 1, size - 1);
    std::string sender;
    // Taken modulo 3, so every byte value selects a case: 3 is the administrator again and 5 a
    // text from the input.
    switch (data[0] % 3) {
        case 0: sender = kAdmin.text(); break;
        case 1: sender = kStranger.text(); break;
        default: {
            // The length is cut to the bytes after it: a length byte of 200 with 10 bytes behind
            // it takes 10. The empty test comes first because size() - 1 would wrap around; with
            // nothing left, the sender stays an empty text.
            const std::size_t length = rest.empty() ? 0 : std::min<std::size_t>(rest[0], rest.size() - 1);
            if (!rest.empty()) {
                sender.assign(reinterpret_cast<const char*>(rest.data() + 1), length);
                rest = rest.subspan(1 + length);
            }
        }
    }
    const auto accepted = validate_incoming(table(), sender, rest);
    if (!accepted) {
        // A refusal is a normal outcome as long as its kind belongs to the intake.
        if (!is_intake_refusal(accepted.error().kind)) std::abort();
        return 0;
    }
    const auto& request = accepted->record.request;
    // Sender, transport identity and signer must all be the administrator's one key, however the
    // sender text was chosen; a text from the input passes only if it spells that key exactly.
    if (sender != kAdmin.text() || accepted->sender != kAdmin.public_key().bytes() ||
        request.host_identity != kHost.public_key().bytes() || request.transport_identity != accepted->sender ||
        accepted->record.signer_identity != accepted->sender || request.domain != ManagementDomain::SignedCommand)
        std::abort();
    // An accepted BeginUpdate must bring its parsed manifest along, and that manifest must name
    // kSigning, a different key from the kAdmin that signed the outer record.
    if (std::holds_alternative<payload::BeginUpdate>(request.payload) &&
        (!accepted->manifest || accepted->manifest->admin_signing_identity != kSigning.public_key().bytes()))
        std::abort();
    return 0;
}
