#include "mesh_vpn/management/signed_record.hpp"
#include "management/python_peer.hpp"
#include "management/test_keys.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>

#include "../../../relay-lib/tests/support/flatc_tool.hpp"
#include "mesh_vpn/management/management_payload.hpp"
#include "relay/schema/generated/vpn_management_generated.h"
#include "support/temp_folder.hpp"

namespace korvane::mesh_vpn::management {
namespace {

namespace fb = relay::schema::management;
using Kind = ManagementTransportError::Kind;
using namespace testing;

Bytes32 blake3(std::span<const std::uint8_t> data) {
    return relay::crypto::blake3_hash(data);
}

// 32 bytes that do not decompress to a curve point.
Bytes32 not_a_point() {
    for (std::uint8_t n = 2;; ++n) {
        const auto candidate = filled(n);
        if (!relay::crypto::parse_public_key_bytes(candidate)) return candidate;
    }
}

ArtifactManifestRecord manifest() {
    return sample_manifest();
}

ManagementRequestRecord command(ManagementPayloadRecord payload) {
    return ManagementRequestRecord{.host_identity = kHost.public_key().bytes(),
                                   .transport_identity = kAdmin.public_key().bytes(),
                                   .request_id = filled(5),
                                   .payload = std::move(payload),
                                   .request_sequence = 12,
                                   .boot_nonce = filled(6),
                                   .domain = ManagementDomain::SignedCommand};
}

ManagementRequestRecord manifest_request(ArtifactManifestRecord m = manifest()) {
    auto r = command(payload::ArtifactManifest{m});
    r.domain = ManagementDomain::SignedManifest;
    r.request_id = m.transfer_id;
    r.request_sequence = 0;
    return r;
}

ArtifactChunkRecord chunk(std::size_t size) {
    std::vector<std::uint8_t> data(size, 0x5A);
    return ArtifactChunkRecord{filled(7), filled(11), 2, 98'304, data, blake3(data)};
}

std::vector<std::uint8_t> signed_manifest_bytes() {
    auto record = sign_management_request(manifest_request(), kSigning);
    EXPECT_TRUE(record) << to_string(record.error());
    return record ? record->record_bytes : std::vector<std::uint8_t>{};
}

std::expected<VerifiedManagementRecord, ManagementTransportError> signed_command(ManagementPayloadRecord p) {
    return sign_management_request(command(std::move(p)), kAdmin);
}

TEST(SignedManagementRecord, EveryPayloadRoundTripsAndFlatcReadsIt) {
    const std::vector<ManagementPayloadRecord> payloads = {
        payload::InfoRequest{},
        payload::HostInfo{{.release_version = {1, 2, 3},
                           .platform = 2,
                           .helper_available = true,
                           .update_state = 4,
                           .apply_challenge = filled(1),
                           .helper_generation = 9,
                           .challenge_remaining_seconds = 30,
                           .last_terminal = LastTerminalTransfer{filled(2), 9, 33}}},
        payload::BeginUpdate{signed_manifest_bytes()},
        payload::ResumeUpdate{{filled(7), filled(11)}},
        payload::ArtifactChunk{chunk(1696)},
        payload::CommitUpdate{{filled(7), filled(11)}},
        payload::UpdateAck{{filled(7), filled(11), 3, 147'456, 5, std::nullopt}},
        payload::AbortUpdate{{filled(7), filled(11)}},
        payload::Reject{33},
    };
    for (const auto& p : payloads) {
        auto record = signed_command(p);
        ASSERT_TRUE(record) << p.index() << ": " << to_string(record.error());
        auto back = read_signed_management_record(record->record_bytes);
        ASSERT_TRUE(back) << to_string(back.error());
        EXPECT_EQ(back->request, command(p)) << p.index();
        EXPECT_EQ(back->signer_identity, kAdmin.public_key().bytes());
        EXPECT_EQ(verified_record_digest(*back), blake3(back->body_bytes));

        const auto schema = relay::test::schema_file("vpn_management");
        const auto outer = relay::test::flatc_decode(schema, record->record_bytes);
        EXPECT_EQ(outer["signature"].size(), 64u);
        EXPECT_EQ(outer["body"], relay::test::json_bytes(record->body_bytes));
        const auto body = relay::test::flatc_decode(schema, record->body_bytes, "ManagementRequest");
        EXPECT_EQ(body["protocol_version"], 1);
        EXPECT_EQ(body["domain"], 1);
        EXPECT_EQ(body["request_sequence"], 12);
        EXPECT_EQ(body["payload_type"], fb::EnumNamesManagementPayload()[p.index() + 1]);
    }
    auto manifest_record = read_signed_management_record(signed_manifest_bytes());
    ASSERT_TRUE(manifest_record);
    EXPECT_EQ(manifest_record->request, manifest_request());
}

TEST(SignedManagementRecord, PythonVerifiesOursAndWeReadPythons) {
    auto ours = signed_command(payload::InfoRequest{});
    ASSERT_TRUE(ours);
    const auto* record = fb::GetSignedManagementRecord(ours->record_bytes.data());
    const std::span<const std::uint8_t> signature(record->signature()->data(), 64);
    const test_support::TempFolder folder;
    const auto body_file = PythonPeer::file_with(folder, ours->body_bytes);
    EXPECT_EQ(PythonPeer::run("verify " + PythonPeer::hex(kAdmin.public_key().bytes()) + " " +
                              PythonPeer::hex(signature) + " " + body_file),
              "valid");

    const auto signature_hex = PythonPeer::run("sign " + PythonPeer::hex(kAdmin.seed().span()) + " " + body_file);
    ASSERT_EQ(signature_hex.size(), 128u);
    std::array<std::uint8_t, 64> theirs{};
    for (std::size_t i = 0; i < 64; ++i)
        theirs[i] = static_cast<std::uint8_t>(std::stoi(signature_hex.substr(2 * i, 2), nullptr, 16));
    auto written = write_signed_management_record(ours->body_bytes, kAdmin.public_key().bytes(), theirs);
    ASSERT_TRUE(written) << to_string(written.error());
    EXPECT_EQ(written->request, ours->request);
}

// A record written below our writer, for the shapes it never produces.
std::vector<std::uint8_t> raw_record(std::span<const std::uint8_t> body, std::span<const std::uint8_t> signer,
                                     std::span<const std::uint8_t> signature) {
    flatbuffers::FlatBufferBuilder b;
    const auto bv = b.CreateVector(body.data(), body.size());
    const auto sv = b.CreateVector(signer.data(), signer.size());
    const auto gv = b.CreateVector(signature.data(), signature.size());
    fb::FinishSignedManagementRecordBuffer(b, fb::CreateSignedManagementRecord(b, bv, sv, gv));
    return {b.GetBufferPointer(), b.GetBufferPointer() + b.GetSize()};
}

TEST(SignedManagementRecord, RecordRulesInOrder) {
    auto info = signed_command(payload::InfoRequest{});
    auto host_info = signed_command(payload::HostInfo{{.release_version = {1, 0, 0}}});
    auto big_chunk = signed_command(payload::ArtifactChunk{chunk(40'000)});
    auto small_chunk = signed_command(payload::ArtifactChunk{chunk(3'500)});
    ASSERT_TRUE(info && host_info && big_chunk && small_chunk);
    ASSERT_LT(small_chunk->record_bytes.size(), 4'097u);
    const auto body = info->body_bytes;
    const auto digest = blake3(body);
    const auto good_sig = kAdmin.sign(digest);
    const auto admin = kAdmin.public_key().bytes();

    auto padded = [](std::vector<std::uint8_t> bytes, std::size_t size) {
        bytes.resize(size, 0);
        return bytes;
    };
    auto with_id = [&](const char* id) {
        auto bytes = info->record_bytes;
        std::memcpy(bytes.data() + 4, id, 4);
        return bytes;
    };
    const std::vector<std::uint8_t> signed_over_body = [&] {
        const auto sig = kAdmin.sign(body);
        return raw_record(body, admin, sig);
    }();
    struct Row {
        std::vector<std::uint8_t> bytes;
        std::optional<Kind> error;
        const char* what;
    };
    const std::vector<Row> rows = {
        {padded(big_chunk->record_bytes, 65'536), std::nullopt, "65,536 bytes"},
        {padded(big_chunk->record_bytes, 65'537), Kind::Oversized, "65,537 bytes"},
        {padded(with_id("XXXX"), 65'537), Kind::Oversized, "size before identifier"},
        {std::vector<std::uint8_t>(info->record_bytes.begin(), info->record_bytes.begin() + 7), Kind::Malformed,
         "7 bytes"},
        {with_id("RLVX"), Kind::Malformed, "another identifier"},
        {padded(host_info->record_bytes, 4'097), Kind::Oversized, "4,097-byte HostInfo"},
        {padded(small_chunk->record_bytes, 4'097), std::nullopt, "4,097-byte chunk"},
        {raw_record(body, std::span(admin).first(31), good_sig), Kind::Malformed, "31-byte signer"},
        {raw_record(body, admin, std::span(good_sig).first(63)), Kind::Malformed, "63-byte signature"},
        {signed_over_body, Kind::InvalidSignature, "signed over the body, not its digest"},
        {raw_record(body, kSigning.public_key().bytes(), kSigning.sign(digest)), Kind::UnauthorizedTransport,
         "command not signed by its transport identity"},
        {raw_record(body, not_a_point(), good_sig), Kind::InvalidIdentity, "not a point"},
    };
    for (const auto& row : rows) {
        auto result = read_signed_management_record(row.bytes);
        if (row.error) {
            ASSERT_FALSE(result) << row.what;
            EXPECT_EQ(result.error().kind, *row.error) << row.what << ": " << to_string(result.error());
        } else {
            EXPECT_TRUE(result) << row.what << ": " << to_string(result.error());
        }
    }
    // The writer reads its own output back.
    auto unauthorized = write_signed_management_record(body, kSigning.public_key().bytes(), kSigning.sign(digest));
    ASSERT_FALSE(unauthorized);
    EXPECT_EQ(unauthorized.error().kind, Kind::UnauthorizedTransport);
}

// Request bodies written below our encoder.
struct RawRequest {
    std::uint16_t protocol_version = 1;
    std::uint8_t domain = 1;
    std::optional<Bytes32> boot_nonce = filled(6);
    std::uint64_t request_sequence = 3;
    Bytes32 request_id = filled(5);
    std::optional<std::uint8_t> tag = 1;  // InfoRequest
    bool with_value = true;
    std::function<flatbuffers::Offset<void>(flatbuffers::FlatBufferBuilder&)> value =
        [](flatbuffers::FlatBufferBuilder& b) { return fb::CreateInfoRequest(b).Union(); };
};

std::vector<std::uint8_t> raw_body(const RawRequest& r) {
    flatbuffers::FlatBufferBuilder b;
    auto vec = [&](std::span<const std::uint8_t> bytes) { return b.CreateVector(bytes.data(), bytes.size()); };
    const auto host = vec(kHost.public_key().bytes());
    const auto transport = vec(kAdmin.public_key().bytes());
    const auto id = vec(r.request_id);
    const auto nonce = r.boot_nonce ? vec(*r.boot_nonce) : 0;
    const auto value = r.with_value ? r.value(b) : 0;
    fb::ManagementRequestBuilder t(b);
    t.add_protocol_version(r.protocol_version);
    t.add_domain(r.domain);
    t.add_host_identity(host);
    t.add_transport_identity(transport);
    t.add_request_id(id);
    if (r.boot_nonce) t.add_boot_nonce(nonce);
    t.add_request_sequence(r.request_sequence);
    // Stored whenever given, 0 included (the default argument differs from it).
    if (r.tag)
        b.AddElement<std::uint8_t>(fb::ManagementRequest::VT_PAYLOAD_TYPE, *r.tag,
                                   static_cast<std::uint8_t>(*r.tag + 1));
    if (r.with_value) t.add_payload(value);
    b.Finish(t.Finish());
    return {b.GetBufferPointer(), b.GetBufferPointer() + b.GetSize()};
}

std::optional<Kind> decode_error(const RawRequest& r) {
    auto result = decode_management_request(raw_body(r));
    return result ? std::nullopt : std::optional(result.error().kind);
}

TEST(ManagementRequest, FieldAndCombinationRules) {
    auto manifest_value = [](ArtifactManifestRecord m) {
        return [m](flatbuffers::FlatBufferBuilder& b) {
            return build_management_payload(b, payload::ArtifactManifest{m}).table;
        };
    };
    const RawRequest manifest_ok{
        .domain = 2, .request_sequence = 0, .request_id = filled(7), .tag = 10, .value = manifest_value(manifest())};
    struct Row {
        RawRequest request;
        std::optional<Kind> error;
        const char* what;
    };
    auto with = [](RawRequest r, auto change) {
        change(r);
        return r;
    };
    const std::vector<Row> rows = {
        {{}, std::nullopt, "valid command"},
        {with(RawRequest{}, [](auto& r) { r.protocol_version = 0; }), Kind::UnsupportedProtocol, "no version"},
        {with(RawRequest{}, [](auto& r) { r.protocol_version = 2; }), Kind::UnsupportedProtocol, "version 2"},
        {with(RawRequest{}, [](auto& r) { r.domain = 0; }), Kind::InvalidDomain, "domain 0"},
        {with(RawRequest{}, [](auto& r) { r.domain = 3; }), Kind::InvalidDomain, "domain 3"},
        {with(RawRequest{},
              [](auto& r) {
                  r.boot_nonce.reset();
                  r.request_sequence = 0;
              }),
         std::nullopt, "InfoRequest without nonce at sequence 0"},
        {with(RawRequest{},
              [](auto& r) {
                  r.boot_nonce.reset();
                  r.request_sequence = 1;
              }),
         Kind::StaleBoot, "InfoRequest without nonce at sequence 1"},
        {with(RawRequest{}, [](auto& r) { r.with_value = false; }), Kind::Malformed, "tag without value"},
        {with(RawRequest{}, [](auto& r) { r.tag.reset(); }), Kind::Malformed, "value without tag"},
        {with(RawRequest{}, [](auto& r) { r.tag = 11; }), Kind::InvalidPayload, "tag 11"},
        {with(RawRequest{}, [](auto& r) { r.tag = 0; }), Kind::InvalidPayload, "stored tag 0 with a value"},
        {with(RawRequest{},
              [](auto& r) {
                  r.tag = 0;
                  r.with_value = false;
              }),
         Kind::Malformed, "stored tag 0 without a value"},
        {with(RawRequest{},
              [](auto& r) {
                  r.tag.reset();
                  r.with_value = false;
              }),
         Kind::InvalidPayload, "no payload"},
        {manifest_ok, std::nullopt, "signed manifest"},
        {with(manifest_ok, [](auto& r) { r.request_id = filled(1); }), Kind::InvalidPayload, "manifest id"},
        {with(manifest_ok, [](auto& r) { r.request_sequence = 1; }), Kind::InvalidPayload, "manifest sequence"},
        {with(manifest_ok, [](auto& r) { r.boot_nonce.reset(); }), Kind::InvalidPayload, "manifest nonce"},
        {with(manifest_ok, [](auto& r) { r.domain = 1; }), Kind::InvalidDomain, "manifest as a command"},
        {with(RawRequest{}, [](auto& r) { r.domain = 2; }), Kind::InvalidDomain, "command payload as manifest"},
    };
    for (const auto& row : rows)
        EXPECT_EQ(decode_error(row.request), row.error) << row.what;

    // A manifest signed by the transport identity instead of its signing identity.
    auto by_transport = sign_management_request(manifest_request(), kAdmin);
    ASSERT_FALSE(by_transport);
    EXPECT_EQ(by_transport.error().kind, Kind::UnauthorizedSigner);
}

TEST(ManagementPayload, ReadingRules) {
    auto payload_error = [](ManagementPayloadRecord p) -> std::optional<Kind> {
        // Manifests travel in manifest requests, signed by their signing identity.
        const auto* m = std::get_if<payload::ArtifactManifest>(&p);
        auto record =
            m ? sign_management_request(manifest_request(m->manifest), kSigning) : signed_command(std::move(p));
        return record ? std::nullopt : std::optional(record.error().kind);
    };
    auto manifest_with = [](auto change) {
        auto m = manifest();
        change(m);
        return payload::ArtifactManifest{m};
    };
    auto host_info = [](auto change) {
        HostInfoRecord info{.release_version = {1, 0, 0}};
        change(info);
        return payload::HostInfo{info};
    };
    struct Row {
        ManagementPayloadRecord payload;
        std::optional<Kind> error;
        const char* what;
    };
    const std::vector<Row> rows = {
        {payload::ArtifactChunk{chunk(0)}, Kind::InvalidArtifactBounds, "empty chunk"},
        {payload::ArtifactChunk{chunk(49'153)}, Kind::InvalidArtifactBounds, "49,153 bytes"},
        {payload::ArtifactChunk{chunk(49'152)}, std::nullopt, "49,152 bytes"},
        {payload::ArtifactChunk{[] {
             auto c = chunk(10);
             c.chunk_blake3[0] ^= 1;
             return c;
         }()},
         Kind::InvalidArtifactBounds, "hash mismatch"},
        {manifest_with([](auto& m) { m.total_chunks = 2; }), Kind::InvalidArtifactBounds, "2 chunks"},
        {manifest_with([](auto& m) { m.total_chunks = 4; }), Kind::InvalidArtifactBounds, "4 chunks"},
        {manifest_with([](auto& m) { m.chunk_size = 49'151; }), Kind::InvalidArtifactBounds, "chunk 49,151"},
        {manifest_with([](auto& m) {
             m.compressed_size = 268'435'456;
             m.total_chunks = 5462;
         }),
         std::nullopt, "256 MiB"},
        {manifest_with([](auto& m) {
             m.compressed_size = 268'435'457;
             m.total_chunks = 5462;
         }),
         Kind::InvalidArtifactBounds, "256 MiB + 1"},
        {manifest_with([](auto& m) { m.desired_version = m.expected_version; }), Kind::InvalidReleaseVersion, "equal"},
        {manifest_with([](auto& m) {
             m.desired_version = {1, 9, 9};
             m.expected_version = {2, 0, 0};
         }),
         Kind::InvalidReleaseVersion, "older"},
        {manifest_with([](auto& m) { m.admin_signing_identity = not_a_point(); }), Kind::InvalidIdentity,
         "signing identity not a point"},
        {host_info([](auto& i) {
             i.apply_challenge = filled(1);
             i.helper_available = true;
         }),
         Kind::InvalidPayload, "challenge without seconds"},
        {host_info([](auto& i) { i.challenge_remaining_seconds = 5; }), Kind::InvalidPayload,
         "seconds without challenge"},
        {host_info([](auto& i) {
             i.apply_challenge = filled(1);
             i.challenge_remaining_seconds = 5;
         }),
         Kind::InvalidPayload, "challenge without helper"},
        {host_info([](auto& i) {
             i.last_terminal = LastTerminalTransfer{filled(2), 5, std::nullopt};
         }),
         Kind::InvalidPayload, "terminal state 5"},
        {host_info([](auto& i) {
             i.last_terminal = LastTerminalTransfer{filled(2), 9, 34};
         }),
         Kind::InvalidPayload, "rejection 34"},
        {host_info([](auto& i) { i.platform = 3; }), Kind::InvalidPayload, "platform 3"},
        {host_info([](auto& i) { i.update_state = 10; }), Kind::InvalidPayload, "update state 10"},
        {payload::Reject{0}, Kind::InvalidPayload, "rejection 0"},
        {payload::Reject{34}, Kind::InvalidPayload, "rejection 34"},
        {payload::UpdateAck{{filled(7), filled(11), 0, 0, 10, std::nullopt}}, Kind::InvalidPayload, "state 10"},
        {payload::UpdateAck{{filled(7), filled(11), 0, 0, 9, std::nullopt}}, std::nullopt, "state 9"},
    };
    for (const auto& row : rows)
        EXPECT_EQ(payload_error(row.payload), row.error) << row.what;

    // Terminal state without a transfer id, written below our builder.
    RawRequest stray_state{
        .tag = 2, .value = [](flatbuffers::FlatBufferBuilder& b) {
            const auto version = fb::CreateReleaseVersion(b, 1);
            return fb::CreateHostInfo(b, 1, version, 1, 1, false, 0, 0, 0, 0, 0, /*last_terminal_state=*/6).Union();
        }};
    EXPECT_EQ(decode_error(stray_state), Kind::InvalidPayload);
    RawRequest short_hash{.tag = 5, .value = [](flatbuffers::FlatBufferBuilder& b) {
                              const std::vector<std::uint8_t> id(32, 1), data{1}, hash(31, 2);
                              return fb::CreateArtifactChunk(b, b.CreateVector(id), b.CreateVector(id), 0, 0,
                                                             b.CreateVector(data), b.CreateVector(hash))
                                  .Union();
                          }};
    EXPECT_EQ(decode_error(short_hash), Kind::Malformed);
}

TEST(ManagementPayload, BeginUpdateCarriesAManifestForTheSameEndpoints) {
    auto other_host = manifest_request();
    other_host.host_identity = kAdmin.public_key().bytes();
    auto foreign = sign_management_request(other_host, kSigning);
    ASSERT_TRUE(foreign);
    auto refused = signed_command(payload::BeginUpdate{foreign->record_bytes});
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind, Kind::WrongTarget);

    auto oversized = signed_manifest_bytes();
    oversized.resize(4'097, 0);
    auto too_big = signed_command(payload::BeginUpdate{oversized});
    ASSERT_FALSE(too_big);
    EXPECT_EQ(too_big.error().kind, Kind::Oversized);

    auto forged = signed_manifest_bytes();
    forged[forged.size() - 10] ^= 1;  // inside the signature or signer
    auto broken = signed_command(payload::BeginUpdate{forged});
    ASSERT_FALSE(broken);
}

TEST(ManagementPayload, ArtifactChunkAgainstItsManifest) {
    const auto m = manifest();
    const std::vector<std::uint8_t> last(1'696, 3), full(49'152, 3);
    EXPECT_TRUE(check_artifact_chunk(m, 2, 98'304, last, blake3(last)));
    EXPECT_FALSE(
        check_artifact_chunk(m, 2, 98'304, std::span(last).first(1'695), blake3(std::span(last).first(1'695))));
    EXPECT_TRUE(check_artifact_chunk(m, 0, 0, full, blake3(full)));
    EXPECT_FALSE(check_artifact_chunk(m, 0, 1, full, blake3(full)));
    EXPECT_FALSE(check_artifact_chunk(m, 3, 147'456, last, blake3(last)));
    EXPECT_FALSE(check_artifact_chunk(m, 2, 98'304, last, filled(0)));
}

}  // namespace
}  // namespace korvane::mesh_vpn::management
