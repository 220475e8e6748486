/*
 * Tests the encoding of lifecycle records into a hand-off buffer and the checks made on the way
 * back. Small builders make valid records from fixed keys and byte fills, which
 * encode_update_handoff and persist_update_handoff then take whole or with one thing broken. Since
 * the encoder refuses bad records itself, raw_handoff writes the FlatBuffers table directly, and
 * read_error reduces the reader's answer to an error kind or nothing. The union tags given to
 * raw_handoff run from 1 for the journal to 6 for the challenge request, one more than the
 * record's index in LifecycleRecord.
 */
#include "mesh_vpn/management/update_handoff.hpp"

#include <gtest/gtest.h>

#include <cstring>

#include "../../../relay-lib/tests/support/damaged_copies.hpp"
#include "../../../relay-lib/tests/support/flatc_tool.hpp"
#include "management/test_keys.hpp"
#include "mesh_vpn/management/handoff_file.hpp"
#include "mesh_vpn/management/signed_record.hpp"
#include "relay/crypto/blake3_hasher.hpp"
#include "relay/schema/generated/vpn_update_state_generated.h"
#include "storage/scratch_folder.hpp"

namespace korvane::mesh_vpn::management {
namespace {

namespace fb = relay::schema::update_state;
using Kind = ManagementTransportError::Kind;
using namespace testing;

// The five 32-byte fields get different fills, so a codec that swapped two of them would fail the
// round trip.
lifecycle::RootJournal journal() {
    return {.generation = 7,
            .state = 2,
            .manifest_digest = filled(1),
            .previous_executable_blake3 = filled(2),
            .desired_executable_blake3 = filled(3),
            .transfer_id = filled(4),
            .health_nonce = filled(5),
            .previous_version = {1, 0, 0},
            .desired_version = {1, 1, 0},
            .installed_version_floor = {1, 0, 0},
            .rollback_attempted = true};
}

// Returns the encoded bytes of a signed request, valid for its domain. The default shape is a
// manifest; SignedCommand gives an equally well signed record that an apply request must still
// refuse.
std::vector<std::uint8_t> manifest_record(ManagementDomain domain) {
    ArtifactManifestRecord m{.transfer_id = filled(7),
                             .admin_signing_identity = kSigning.public_key().bytes(),
                             .helper_challenge = filled(8),
                             .desired_version = {2, 0, 0},
                             .expected_version = {1, 0, 0},
                             .platform = 1,
                             .compressed_size = 10,
                             .uncompressed_size = 20,
                             .chunk_size = 49'152,
                             .total_chunks = 1,
                             .compressed_blake3 = filled(9),
                             .executable_blake3 = filled(10)};
    // A manifest request reuses the transfer id as its request id and has sequence 0.
    ManagementRequestRecord r{.host_identity = kHost.public_key().bytes(),
                              .transport_identity = kAdmin.public_key().bytes(),
                              .request_id = m.transfer_id,
                              .payload = payload::ArtifactManifest{m},
                              .request_sequence = 0,
                              .boot_nonce = filled(6),
                              .domain = ManagementDomain::SignedManifest};
    // A command differs in payload and sequence as well as domain, so the record is a proper
    // command and not a manifest with a changed label.
    if (domain == ManagementDomain::SignedCommand) {
        r.domain = domain;
        r.payload = payload::InfoRequest{};
        r.request_sequence = 1;
    }
    // The signer follows the domain: the administrator's transport key signs commands, the
    // separate signing key signs manifests.
    auto signed_record = sign_management_request(r, domain == ManagementDomain::SignedCommand ? kAdmin : kSigning);
    EXPECT_TRUE(signed_record) << to_string(signed_record.error());
    return signed_record->record_bytes;
}

// A receipt signed by the host it names. Its fills 4 and 5 are the same bytes the journal above
// uses for the transfer id and health nonce.
lifecycle::SignedHostHealthReceipt receipt() {
    auto signed_receipt =
        sign_host_health_receipt(filled(4), kHost.public_key().bytes(), filled(5), filled(6), {3, 2, 1}, kHost);
    EXPECT_TRUE(signed_receipt);
    // Signing yields the record variant, so the receipt is taken out by type.
    return std::get<lifecycle::SignedHostHealthReceipt>(*signed_receipt);
}

// Nothing means the bytes were accepted; otherwise only the kind is kept, which lets a test
// compare both outcomes in one expression.
std::optional<Kind> read_error(std::span<const std::uint8_t> bytes) {
    auto result = read_update_handoff(bytes);
    return result ? std::nullopt : std::optional(result.error().kind);
}

// A hand-off buffer around a payload written below our encoder.
template <class Build>
std::vector<std::uint8_t> raw_handoff(std::optional<std::uint8_t> tag, Build build_value) {
    flatbuffers::FlatBufferBuilder b;
    // The value must be complete before StartTable, because FlatBuffers does not allow another
    // object to be built while a table is open.
    const flatbuffers::Offset<void> value = build_value(b);
    const auto start = b.StartTable();
    // Stored whenever given, 0 included (the default argument differs from it).
    if (tag) b.AddElement<std::uint8_t>(fb::UpdateHandoff::VT_PAYLOAD_TYPE, *tag, static_cast<std::uint8_t>(*tag + 1));
    // A null offset leaves the field out, which is how a tag without a value is made.
    if (!value.IsNull()) b.AddOffset(fb::UpdateHandoff::VT_PAYLOAD, value);
    // Finish puts the identifier in bytes 4 to 7, after the root offset, so these buffers pass the
    // identifier check and fail, if at all, on their contents.
    b.Finish(flatbuffers::Offset<void>(b.EndTable(start)), "RLQX");
    return {b.GetBufferPointer(), b.GetBufferPointer() + b.GetSize()};
}

// The two ends of the union tests: no value at all, and the challenge request, a table created
// here without arguments.
auto no_value = [](flatbuffers::FlatBufferBuilder&) { return flatbuffers::Offset<void>(); };
auto challenge_value = [](flatbuffers::FlatBufferBuilder& b) { return fb::CreateChallengeRequest(b).Union(); };

TEST(UpdateHandoff, EveryKindRoundTripsAndFlatcReadsIt) {
    // RootStatus appears filled in and in its default form, so optional fields are tried both
    // present and absent.
    const std::vector<LifecycleRecord> records = {
        journal(),
        lifecycle::RootStatus{.state = 3,
                              .challenge = filled(1),
                              .challenge_remaining_seconds = 30,
                              .transfer_id = filled(2),
                              .health_nonce = filled(3),
                              .rejection = 32},
        lifecycle::RootStatus{},
        lifecycle::ApplyRequest{manifest_record(ManagementDomain::SignedManifest)},
        receipt(),
        lifecycle::ExecutableProbe{{0, 2, 31}, 1, 2},
        lifecycle::ChallengeRequest{},
    };
    // Indexed by the record's position in the variant, so the order here must follow the
    // alternatives of LifecycleRecord. The two status records share entry 1.
    const char* names[] = {"RootJournal",     "RootStatus",      "ApplyRequest", "SignedHostHealthReceipt",
                           "ExecutableProbe", "ChallengeRequest"};
    for (const auto& record : records) {
        auto bytes = encode_update_handoff(record);
        ASSERT_TRUE(bytes) << record.index() << ": " << to_string(bytes.error());
        EXPECT_LE(bytes->size(), kUpdateHandoffLimit);
        auto back = read_update_handoff(*bytes);
        ASSERT_TRUE(back) << to_string(back.error());
        EXPECT_EQ(*back, record);
        // flatc reads the same bytes through the schema file, so an encoder and reader that agreed
        // on a wrong layout would still be caught.
        const auto json = relay::test::flatc_decode(relay::test::schema_file("vpn_update_state"), *bytes);
        EXPECT_EQ(json["payload_type"], names[record.index()]);
    }
    // Rejection code 0 must differ from no rejection. The wire holds the code plus one, so 0 is
    // stored as 1 and a stored 0 is left to mean none.
    const auto status_json = relay::test::flatc_decode(
        relay::test::schema_file("vpn_update_state"),
        *encode_update_handoff(
            lifecycle::RootStatus{.state = 3, .transfer_id = filled(2), .health_nonce = filled(3), .rejection = 0}));
    EXPECT_EQ(status_json["payload"]["rejection"], 1);  // code + 1
    EXPECT_EQ(status_json["payload"]["state"], 3);
}

TEST(UpdateHandoff, BufferAndUnionRules) {
    auto good = *encode_update_handoff(lifecycle::ChallengeRequest{});
    auto padded = good;
    // A buffer of exactly the limit is accepted: offsets are followed from the front, so the zeros
    // after the record are not read as part of it.
    padded.resize(kUpdateHandoffLimit, 0);
    EXPECT_EQ(read_error(padded), std::nullopt);
    padded.push_back(0);
    // The buffer is now one byte too long and has a wrong identifier as well. Oversized as the
    // answer shows that the length is checked first.
    std::memcpy(padded.data() + 4, "XXXX", 4);
    EXPECT_EQ(read_error(padded), Kind::Oversized);
    // An identifier ends at byte 8, so 7 bytes cannot hold one. The next buffer is just long
    // enough but carries a different identifier.
    EXPECT_EQ(read_error(std::span(good).first(7)), Kind::Malformed);
    std::vector<std::uint8_t> rlvm{0, 0, 0, 0, 'R', 'L', 'V', 'M'};
    EXPECT_EQ(read_error(rlvm), Kind::Malformed);

    // Neither tag nor value is a well-formed buffer with nothing in it, hence InvalidPayload
    // rather than Malformed.
    EXPECT_EQ(read_error(raw_handoff(std::nullopt, no_value)), Kind::InvalidPayload);
    // Tag 7 is one past the last known kind. The FlatBuffers verifier lets unknown union tags
    // through, so the reader itself has to refuse it.
    EXPECT_EQ(read_error(raw_handoff(7, challenge_value)), Kind::InvalidPayload);
    // Half a union, tag or value alone, is a structural fault and gives Malformed. Both halves
    // together are accepted below.
    EXPECT_EQ(read_error(raw_handoff(6, no_value)), Kind::Malformed);
    EXPECT_EQ(read_error(raw_handoff(std::nullopt, challenge_value)), Kind::Malformed);
    EXPECT_EQ(read_error(raw_handoff(6, challenge_value)), std::nullopt);
    // A stored tag 0 is a present tag: with a value it verifies and is refused
    // by the reader, without one it is half a union.
    EXPECT_EQ(read_error(raw_handoff(0, challenge_value)), Kind::InvalidPayload);
    EXPECT_EQ(read_error(raw_handoff(0, no_value)), Kind::Malformed);
}

TEST(UpdateHandoff, JournalStatusAndProbeRules) {
    // Varies only the state and the length of the first digest; the other vectors stay at 32
    // bytes, so a refusal can come only from those two arguments.
    auto raw_journal = [](std::uint8_t state, std::size_t digest_length) {
        return raw_handoff(1, [&](flatbuffers::FlatBufferBuilder& b) {
            const std::vector<std::uint8_t> full(32, 1), digest(digest_length, 1);
            const auto version = fb::CreateReleaseVersion(b, 1);
            // The vectors are arguments and so are finished before the call opens the journal
            // table. One version table serves the three version fields.
            return fb::CreateRootJournal(b, 0, state, b.CreateVector(digest), b.CreateVector(full),
                                         b.CreateVector(full), b.CreateVector(full), b.CreateVector(full), version,
                                         version, version)
                .Union();
        });
    };
    // State 1 passes while 0 and 7 are out of range. A digest of 31 bytes is a fault of form, so
    // it is Malformed and not InvalidPayload.
    EXPECT_EQ(read_error(raw_journal(1, 32)), std::nullopt);
    EXPECT_EQ(read_error(raw_journal(0, 32)), Kind::InvalidPayload);
    EXPECT_EQ(read_error(raw_journal(7, 32)), Kind::InvalidPayload);
    EXPECT_EQ(read_error(raw_journal(2, 31)), Kind::Malformed);

    // One status as it stands on the wire: the flags say whether a 32-byte vector is present, and
    // rejection is the stored value, one above the code.
    struct StatusRow {
        std::uint8_t state;
        bool challenge;
        std::uint32_t remaining;
        bool transfer;
        bool nonce;
        std::uint8_t rejection;
        std::optional<Kind> error;
        const char* what;
    };
    // The rows show fields that depend on each other: state 3 needs both transfer id and nonce, a
    // nonce is refused with state 2, and a challenge and its remaining seconds come together or
    // not at all. The largest stored rejection accepted is 33, code 32.
    const std::vector<StatusRow> rows = {
        {0, false, 0, false, false, 0, std::nullopt, "state 0 alone"},
        {3, false, 0, true, false, 0, Kind::InvalidPayload, "state 3 without nonce"},
        {2, false, 0, false, true, 0, Kind::InvalidPayload, "nonce with state 2"},
        {3, false, 0, false, true, 0, Kind::InvalidPayload, "state 3 without transfer id"},
        {0, true, 0, false, false, 0, Kind::InvalidPayload, "challenge without seconds"},
        {0, false, 9, false, false, 0, Kind::InvalidPayload, "seconds without challenge"},
        {7, false, 0, false, false, 0, Kind::InvalidPayload, "state 7"},
        {0, false, 0, false, false, 1, std::nullopt, "rejection 1"},
        {0, false, 0, false, false, 33, std::nullopt, "rejection 33"},
        {0, false, 0, false, false, 34, Kind::InvalidPayload, "rejection 34"},
    };
    for (const auto& row : rows) {
        const auto bytes = raw_handoff(2, [&](flatbuffers::FlatBufferBuilder& b) {
            const std::vector<std::uint8_t> v(32, 9);
            // An offset of 0 omits the field, which the reader must tell apart from a vector of
            // the wrong length.
            return fb::CreateRootStatus(b, 0, row.state, row.challenge ? b.CreateVector(v) : 0, row.remaining,
                                        row.transfer ? b.CreateVector(v) : 0, row.nonce ? b.CreateVector(v) : 0,
                                        row.rejection)
                .Union();
        });
        EXPECT_EQ(read_error(bytes), row.error) << row.what;
    }
    // Reads a stored rejection back through the reader: 0 becomes no value, 1 becomes code 0 and
    // 33 becomes code 32.
    auto rejection_code = [&](std::uint8_t wire) {
        auto record = read_update_handoff(raw_handoff(2, [&](flatbuffers::FlatBufferBuilder& b) {
            return fb::CreateRootStatus(b, 0, 0, 0, 0, 0, 0, wire).Union();
        }));
        return std::get<lifecycle::RootStatus>(*record).rejection;
    };
    EXPECT_EQ(rejection_code(0), std::nullopt);
    EXPECT_EQ(rejection_code(1), 0);
    EXPECT_EQ(rejection_code(33), 32);

    // Platform and management version are checked separately: (1, 1) passes, then version 0 and
    // platform 3 each fail alone.
    auto probe = [](std::uint8_t platform, std::uint16_t management_version) {
        return raw_handoff(5, [&](flatbuffers::FlatBufferBuilder& b) {
            return fb::CreateExecutableProbe(b, fb::CreateReleaseVersion(b, 1), platform, management_version).Union();
        });
    };
    EXPECT_EQ(read_error(probe(1, 1)), std::nullopt);
    EXPECT_EQ(read_error(probe(1, 0)), Kind::InvalidPayload);
    EXPECT_EQ(read_error(probe(3, 1)), Kind::InvalidPayload);

    // The encoder refuses a broken status before building; a bad journal state
    // comes back from the read-back.
    auto status = encode_update_handoff(lifecycle::RootStatus{.state = 3, .transfer_id = filled(1)});
    EXPECT_EQ(status.error().kind, Kind::InvalidPayload);
    auto bad_journal = journal();
    bad_journal.state = 0;
    EXPECT_EQ(encode_update_handoff(bad_journal).error().kind, Kind::InvalidPayload);
}

TEST(UpdateHandoff, ApplyRequestsCarrySignedManifests) {
    // The command is validly signed, so its domain alone makes the encoder refuse it.
    EXPECT_EQ(
        encode_update_handoff(lifecycle::ApplyRequest{manifest_record(ManagementDomain::SignedCommand)}).error().kind,
        Kind::InvalidDomain);
    auto forged = manifest_record(ManagementDomain::SignedManifest);
    // One flipped bit near the end of the signed record. The hand-off around it is well formed, so
    // the refusal must come from checking the carried bytes. The test asks for some error and
    // leaves its kind open.
    forged[forged.size() - 8] ^= 1;
    auto forged_bytes = raw_handoff(3, [&](flatbuffers::FlatBufferBuilder& b) {
        return fb::CreateApplyRequest(b, b.CreateVector(forged)).Union();
    });
    EXPECT_TRUE(read_error(forged_bytes));
    auto big = manifest_record(ManagementDomain::SignedManifest);
    // Zeros after the record leave its own bytes unchanged. At 4,097 bytes it is refused for its
    // size.
    big.resize(4'097, 0);
    EXPECT_EQ(encode_update_handoff(lifecycle::ApplyRequest{big}).error().kind, Kind::Oversized);
    // Fits the manifest check but not the hand-off buffer.
    auto near = manifest_record(ManagementDomain::SignedManifest);
    // The root offset and identifier of the outer buffer already take 8 bytes, so 4,090 bytes of
    // content come to at least 4,098 before the tables are counted.
    near.resize(4'090, 0);
    EXPECT_EQ(encode_update_handoff(lifecycle::ApplyRequest{near}).error().kind, Kind::Oversized);
}

TEST(UpdateHandoff, HealthReceiptRules) {
    // The receipt names the host but the key given is the administrator's. Signing refuses this
    // rather than producing a receipt the reader would reject.
    EXPECT_EQ(
        sign_host_health_receipt(filled(4), kHost.public_key().bytes(), filled(5), filled(6), {}, kAdmin).error().kind,
        Kind::UnauthorizedSigner);
    const auto good = receipt();
    // Takes the three stored parts separately so that each can be wrong while the others stay
    // valid.
    auto raw_receipt = [](std::span<const std::uint8_t> body, std::span<const std::uint8_t> signer,
                          std::span<const std::uint8_t> signature) {
        return raw_handoff(4, [&](flatbuffers::FlatBufferBuilder& b) {
            return fb::CreateSignedHostHealthReceipt(b, b.CreateVector(body.data(), body.size()),
                                                     b.CreateVector(signer.data(), signer.size()),
                                                     b.CreateVector(signature.data(), signature.size()))
                .Union();
        });
    };
    const auto host = kHost.public_key().bytes();
    // A correct identity with one byte appended: the length must be exactly 32, and a longer
    // vector is not cut down to fit.
    std::vector<std::uint8_t> signer33(host.begin(), host.end());
    signer33.push_back(0);
    // Signs the body itself, whereas a receipt's signature covers the BLAKE3 hash of the body.
    const auto over_body = kHost.sign(good.body);
    // Another key that signs the same body correctly.
    const auto other_signature = kAdmin.sign(relay::crypto::blake3_hash(good.body));
    EXPECT_EQ(read_error(raw_receipt(good.body, host, good.signature)), std::nullopt);
    EXPECT_EQ(read_error(raw_receipt(good.body, signer33, good.signature)), Kind::Malformed);
    EXPECT_EQ(read_error(raw_receipt(good.body, host, over_body)), Kind::InvalidSignature);
    // The signature does verify under the administrator's key, so only the comparison with the
    // host identity inside the body can refuse it.
    EXPECT_EQ(read_error(raw_receipt(good.body, kAdmin.public_key().bytes(), other_signature)),
              Kind::UnauthorizedSigner);

    // The receipt holds decoded fields next to the signed body. Changing a field alone makes the
    // two disagree, and the encoder must notice although the signature still fits the body.
    auto mismatched = good;
    mismatched.health_nonce = filled(0);
    EXPECT_EQ(encode_update_handoff(mismatched).error().kind, Kind::Malformed);
    auto unsigned_receipt = good;
    unsigned_receipt.signature[0] ^= 1;
    EXPECT_EQ(encode_update_handoff(unsigned_receipt).error().kind, Kind::InvalidSignature);
    EXPECT_EQ(decode_host_health_receipt_body(std::span(good.body).first(3)).error().kind, Kind::Malformed);
}

TEST(UpdateHandoff, InboxFilesAreWrittenEncodedOrNotAtAll) {
    storage::testing::ScratchFolder inbox;
    ASSERT_TRUE(persist_update_handoff(inbox.path(), "health.rlqx", receipt()));
    // The full listing is compared, so a temporary file left beside the record would fail the test
    // too.
    EXPECT_EQ(inbox.entries(), std::vector<std::string>{"health.rlqx"});
    std::ifstream in(inbox / "health.rlqx", std::ios::binary);
    const std::vector<std::uint8_t> stored{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    auto back = read_update_handoff(stored);
    ASSERT_TRUE(back);
    // The receipt is built a second time here, so the comparison also relies on signing the same
    // contents giving the same record.
    EXPECT_EQ(*back, LifecycleRecord(receipt()));

    // The record is refused before the folder changes: the listing still holds only the first
    // file, with neither request.rlqx nor a partial one.
    auto refused = persist_update_handoff(inbox.path(), "request.rlqx",
                                          lifecycle::RootStatus{.state = 3, .transfer_id = filled(1)});
    ASSERT_FALSE(refused);
    EXPECT_EQ(errors::to_string(refused.error()), "management record uses an invalid payload");
    EXPECT_EQ(inbox.entries(), std::vector<std::string>{"health.rlqx"});
}

TEST(UpdateHandoff, DamagedRecordsAreReadOrRefusedInBounds) {
    auto handoff = encode_update_handoff(receipt());
    ASSERT_TRUE(handoff);
    // The result is dropped on purpose. A damaged copy may be read or refused; what counts is that
    // reading it ends normally.
    relay::test::read_damaged_copies(
        *handoff, [](auto bytes) { (void)read_update_handoff(bytes); }, 500);
    auto apply = encode_update_handoff(lifecycle::ApplyRequest{manifest_record(ManagementDomain::SignedManifest)});
    ASSERT_TRUE(apply);
    relay::test::read_damaged_copies(
        *apply, [](auto bytes) { (void)read_update_handoff(bytes); }, 500);
}

TEST(UpdateHandoff, RlhpIdentifier) {
    // Seven bytes are too few for an identifier at bytes 4 to 7. The leading nines show that the
    // first four bytes play no part.
    EXPECT_FALSE(has_rlhp_identifier(std::vector<std::uint8_t>{9, 9, 9, 9, 'R', 'L', 'H'}));
    EXPECT_TRUE(has_rlhp_identifier(std::vector<std::uint8_t>{9, 9, 9, 9, 'R', 'L', 'H', 'P'}));
    EXPECT_FALSE(has_rlhp_identifier(std::vector<std::uint8_t>{9, 9, 9, 9, 'R', 'L', 'Q', 'X'}));
}

}  // namespace
}  // namespace korvane::mesh_vpn::management
