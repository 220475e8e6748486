// Where g++ 12 inlines a coroutine's frame handling, it takes Asio's
// recycling frame allocator for a mismatched new and delete.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "mesh_vpn/management/receiver/management_intake.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#include "management/python_peer.hpp"
#include "management/test_keys.hpp"
#include "mesh_vpn/management/receiver/management_answer.hpp"
#include "mesh_vpn/management/receiver/transfer_match.hpp"
#include "mesh_vpn/management/signed_record.hpp"
#include "platform/runtime/runtime.hpp"
#include "relay/schema/generated/vpn_management_generated.h"

namespace korvane::mesh_vpn::management {
namespace {

namespace fb = relay::schema::management;
namespace runtime = platform::runtime;
using Kind = ManagementTransportError::Kind;
using namespace testing;

// A second administrator, and a peer that is none.
const relay::crypto::IdentityKey kAdmin2 = seeded_key(4);
// administrator_table pairs this signing key with the transport key kAdmin2, as it pairs kSigning
// with kAdmin.
const relay::crypto::IdentityKey kSigning2 = seeded_key(5);
// Left out of administrator_table, so a lookup by transport or by signing key finds no row for it.
const relay::crypto::IdentityKey kStranger = seeded_key(6);
// A different management host: named as the target of misdirected requests, and the signer of an
// answer that kHost did not make.
const relay::crypto::IdentityKey kOtherHost = seeded_key(7);

// Settings of kHost with two administrators. Each has one key to sign manifests and another as its
// transport identity, and the tests depend on the two not being interchangeable.
config::ManagementSettings administrator_table() {
    config::ManagementSettings settings;
    settings.host_identity = kHost.public_key().bytes();
    for (const auto& [signing, transport] : {std::pair{&kSigning, &kAdmin}, std::pair{&kSigning2, &kAdmin2}}) {
        // Both maps hold an index into `administrators`, so size() has to be read before the
        // push_back below: it is 0 for the kSigning and kAdmin row and 1 for the second.
        settings.by_transport[transport->public_key().bytes()] = settings.administrators.size();
        settings.by_signing[signing->public_key().bytes()] = settings.administrators.size();
        settings.administrators.push_back({signing->public_key().bytes(), transport->public_key().bytes()});
    }
    return settings;
}

// The whole record around a body, signed by Python with `signer`; nothing
// is read back, so records our own writer would refuse can be made.
std::vector<std::uint8_t> python_record(std::span<const std::uint8_t> body, const relay::crypto::IdentityKey& signer) {
    // If the Python script does not print 128 hex digits, this is 64 zero bytes and no error is
    // raised here; a broken Python setup then shows up in the tests as a record without a real
    // signature.
    const auto signature = python_signature(signer.seed().span(), body);
    flatbuffers::FlatBufferBuilder builder;
    // FlatBuffers cannot build a vector while a table is open, so the three vectors are finished
    // before the table builder starts.
    const auto body_vector = builder.CreateVector(body.data(), body.size());
    const auto signer_bytes = signer.public_key().bytes();
    const auto signer_vector = builder.CreateVector(signer_bytes.data(), signer_bytes.size());
    const auto sig = builder.CreateVector(signature.data(), signature.size());
    fb::SignedManagementRecordBuilder table(builder);
    table.add_signature(sig);
    table.add_signer_identity(signer_vector);
    table.add_body(body_vector);
    fb::FinishSignedManagementRecordBuffer(builder, table.Finish());
    // The bytes are copied out because the builder frees its buffer when this function returns.
    return {builder.GetBufferPointer(), builder.GetBufferPointer() + builder.GetSize()};
}

// A request that the encoder refuses marks the test as failed but does not stop it: the caller
// goes on with an empty body, so the first failure reported is the one to read.
std::vector<std::uint8_t> body_of(const ManagementRequestRecord& request) {
    auto body = encode_management_request(request);
    EXPECT_TRUE(body) << to_string(body.error());
    return body ? *body : std::vector<std::uint8_t>{};
}

// A well-formed command to kHost, which callers change field by field before encoding. `transport`
// is written into the signed body, so it is a claim that the intake can compare with the peer the
// record really came through.
ManagementRequestRecord command(ManagementPayloadRecord payload, const relay::crypto::IdentityKey& transport = kAdmin) {
    return ManagementRequestRecord{.host_identity = kHost.public_key().bytes(),
                                   .transport_identity = transport.public_key().bytes(),
                                   .request_id = filled(5),
                                   .payload = std::move(payload),
                                   .request_sequence = 3,
                                   .boot_nonce = filled(6),
                                   .domain = ManagementDomain::SignedCommand};
}

// A manifest record naming `named` as its signing identity, signed by
// `signer`.
std::vector<std::uint8_t> manifest_record(const relay::crypto::IdentityKey& named,
                                          const relay::crypto::IdentityKey& signer) {
    // Starts from a command and turns it into a manifest request. The two manifests built by hand
    // in the first test below set the same domain, id and sequence, so that they differ from this
    // one just in the field under test.
    auto request = command(payload::ArtifactManifest{sample_manifest(named)});
    request.domain = ManagementDomain::SignedManifest;
    request.request_id = filled(7);
    request.request_sequence = 0;
    return python_record(body_of(request), signer);
}

// A BeginUpdate signed by the administrator around `nested`: our encoder
// reads its nested manifest back, so the body is made around a good one of
// the same length, which is then swapped for `nested`.
std::vector<std::uint8_t> begin_update_around(const std::vector<std::uint8_t>& nested) {
    const auto good = manifest_record(kSigning, kSigning);
    // Equal length is what makes the swap possible: the vector lengths and offsets inside the
    // FlatBuffers body stay right when bytes are replaced one for one.
    EXPECT_EQ(good.size(), nested.size());
    auto body = body_of(command(payload::BeginUpdate{good}));
    // The nested record is stored in the body as one unbroken run of bytes, so a plain search
    // finds where it begins.
    const auto at = std::search(body.begin(), body.end(), good.begin(), good.end());
    EXPECT_NE(at, body.end());
    // The checks above do not end the function, so the condition is repeated here; otherwise a
    // longer `nested` could be written past the end of the body.
    if (at != body.end() && good.size() == nested.size()) std::copy(nested.begin(), nested.end(), at);
    // Signing comes after the swap, so the outer signature covers the replaced bytes and a refusal
    // has to come from the nested manifest.
    return python_record(body, kAdmin);
}

// `named` and `signer` are separate so that a manifest can claim one signing identity and carry
// the signature of another key.
std::vector<std::uint8_t> begin_update(const relay::crypto::IdentityKey& named,
                                       const relay::crypto::IdentityKey& signer) {
    return begin_update_around(manifest_record(named, signer));
}

// A chunk record padded with zeros after the buffer to exactly `size` bytes.
std::vector<std::uint8_t> chunk_record_of_size(std::size_t size) {
    // The data takes 49,152 bytes, which leaves 16,384 of a 65,536-byte record for the two layers
    // of encoding around it and the padding.
    ArtifactChunkRecord chunk{.transfer_id = filled(7), .manifest_digest = filled(11), .sequence = 0, .offset = 0};
    chunk.data.assign(49'152, 0x5a);
    // Taken over the data just filled in, so the chunk is consistent in itself and size is what
    // the two callers vary.
    chunk.chunk_blake3 = relay::crypto::blake3_hash(chunk.data);
    auto record = python_record(body_of(command(payload::ArtifactChunk{chunk})), kAdmin);
    // Guards the resize below, which would cut off the end of a record that was already longer
    // than `size`.
    EXPECT_LE(record.size(), size);
    // FlatBuffers reaches its tables by offsets from the front, and the signature covers the body
    // alone, so zeros added at the end change the length of the record but not its meaning.
    record.resize(size, 0);
    return record;
}

// The form in which validate_incoming is given its sender; it has to be turned back into a key
// before the administrator table can be searched.
std::string text_of(const relay::crypto::IdentityKey& key) {
    return key.text();
}

// Some records here break more than one rule, and the expected kind then fixes the order of the
// checks: a stranger's record for another host is refused for its transport, and a manifest record
// for another host is refused for its domain. Changing that order in the intake fails this test.
TEST(ManagementIntake, RecordsSignedByPythonGetTheirFirstRefusal) {
    const auto settings = administrator_table();
    auto wrong_host = command(payload::InfoRequest{});
    wrong_host.host_identity = kOtherHost.public_key().bytes();
    auto manifest_domain_wrong_host = command(payload::ArtifactManifest{sample_manifest(kSigning)});
    manifest_domain_wrong_host.domain = ManagementDomain::SignedManifest;
    manifest_domain_wrong_host.request_id = filled(7);
    manifest_domain_wrong_host.request_sequence = 0;
    manifest_domain_wrong_host.host_identity = kOtherHost.public_key().bytes();
    auto bad_signature = python_record(body_of(command(payload::InfoRequest{})), kAdmin);
    // The accessor points into the record's own buffer, so subtracting the start of the buffer
    // gives the signature's offset. The next line flips the lowest bit of its byte 10, leaving the
    // body and the layout as they were.
    const auto* signature = fb::GetSignedManagementRecord(bad_signature.data())->signature();
    bad_signature[static_cast<std::size_t>(signature->data() - bad_signature.data()) + 10] ^= 1;
    // A manifest for the right host, but naming the other administrator's
    // transport: it did not come through the sender.
    auto foreign_manifest = command(payload::ArtifactManifest{sample_manifest(kSigning)}, kAdmin2);
    foreign_manifest.domain = ManagementDomain::SignedManifest;
    foreign_manifest.request_id = filled(7);
    foreign_manifest.request_sequence = 0;
    // The manifest's own signature by kSigning is good and the outer command is kAdmin's. The one
    // difference is the transport identity, which has a fixed size, so the record keeps the length
    // that begin_update_around needs.
    const auto foreign_begin = begin_update_around(python_record(body_of(foreign_manifest), kSigning));

    struct Case {
        const char* name;
        std::string sender;
        std::vector<std::uint8_t> record;
        // Empty when the record has to be accepted.
        std::optional<Kind> refusal;
    };
    // The last two rows hold the same chunk with one byte more of padding: 65,536 bytes is still
    // accepted, 65,537 is Oversized. The manifest rows change the named key and the signing key in
    // turn, to show that the transport key cannot stand in for the signing key of the same
    // administrator.
    const std::vector<Case> cases{
        {"an administrator's request", text_of(kAdmin), python_record(body_of(command(payload::InfoRequest{})), kAdmin),
         std::nullopt},
        {"signed by an administrator, through another administrator", text_of(kAdmin2),
         python_record(body_of(command(payload::InfoRequest{})), kAdmin), Kind::UnauthorizedTransport},
        {"through a peer that is no administrator", text_of(kStranger),
         python_record(body_of(command(payload::InfoRequest{}, kStranger)), kStranger), Kind::UnauthorizedTransport},
        {"sender text that is no identity", "not an identity",
         python_record(body_of(command(payload::InfoRequest{})), kAdmin), Kind::InvalidIdentity},
        {"sender text padded", text_of(kAdmin) + "=", python_record(body_of(command(payload::InfoRequest{})), kAdmin),
         Kind::InvalidIdentity},
        {"a manifest record on its own", text_of(kAdmin), manifest_record(kSigning, kSigning), Kind::InvalidDomain},
        {"domain is checked before the target", text_of(kAdmin),
         python_record(body_of(manifest_domain_wrong_host), kSigning), Kind::InvalidDomain},
        {"another target host", text_of(kAdmin), python_record(body_of(wrong_host), kAdmin), Kind::WrongTarget},
        {"another host, from a stranger: the table comes first", text_of(kStranger),
         python_record(body_of(wrong_host), kAdmin), Kind::UnauthorizedTransport},
        {"a flipped signature bit", text_of(kAdmin), bad_signature, Kind::InvalidSignature},
        {"BeginUpdate with the manifest signed by the signing key", text_of(kAdmin), begin_update(kSigning, kSigning),
         std::nullopt},
        {"BeginUpdate, manifest naming and signed by the transport key", text_of(kAdmin), begin_update(kAdmin, kAdmin),
         Kind::UnauthorizedSigner},
        {"BeginUpdate, manifest naming the signing key but signed by the transport key", text_of(kAdmin),
         begin_update(kSigning, kAdmin), Kind::UnauthorizedSigner},
        {"BeginUpdate, manifest of another administrator's signing key", text_of(kAdmin),
         begin_update(kSigning2, kSigning2), Kind::UnauthorizedSigner},
        {"BeginUpdate, manifest through another transport", text_of(kAdmin), foreign_begin, Kind::WrongTarget},
        {"65,536 bytes", text_of(kAdmin), chunk_record_of_size(65'536), std::nullopt},
        {"65,537 bytes", text_of(kAdmin), chunk_record_of_size(65'537), Kind::Oversized},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto accepted = validate_incoming(settings, c.sender, c.record);
        if (!c.refusal) {
            ASSERT_TRUE(accepted) << to_string(accepted.error());
            // The accepted rows all come through kAdmin, so one expectation serves them: the
            // intake has to find that administrator's row and hand on the signing key paired with
            // it.
            EXPECT_EQ(accepted->sender, kAdmin.public_key().bytes());
            EXPECT_EQ(accepted->administrator.signing_identity, kSigning.public_key().bytes());
            // The nested manifest is handed over exactly when the payload is a BeginUpdate; for an
            // InfoRequest or a chunk the field stays empty.
            EXPECT_EQ(accepted->manifest.has_value(),
                      std::holds_alternative<payload::BeginUpdate>(accepted->record.request.payload));
            continue;
        }
        // Has to stop the test, since reading error() from an accepted result is undefined.
        ASSERT_FALSE(accepted);
        EXPECT_EQ(accepted.error().kind, *c.refusal) << to_string(accepted.error());
    }
}

// Compares whole texts where the test above compares kinds. Three of these texts come back in the
// answer test below as the reasons for a refused send, so a change of wording touches both.
TEST(ManagementIntake, RefusalTextsAreTheChannelsOwn) {
    const auto settings = administrator_table();
    const std::vector<std::pair<std::vector<std::uint8_t>, std::string>> cases{
        {manifest_record(kSigning, kSigning), "management record uses an invalid domain"},
        {begin_update(kAdmin, kAdmin), "management signing identity is not authorized"},
        {chunk_record_of_size(65'537), "management record exceeds its encoded limit"},
    };
    for (const auto& [record, text] : cases) {
        const auto accepted = validate_incoming(settings, kAdmin.text(), record);
        ASSERT_FALSE(accepted);
        EXPECT_EQ(to_string(accepted.error()), text);
    }
    // The record is good and signed by kAdmin; passing it in under kAdmin2, who is an
    // administrator too, is enough to have it refused.
    const auto through_other =
        validate_incoming(settings, kAdmin2.text(), python_record(body_of(command(payload::InfoRequest{})), kAdmin));
    ASSERT_FALSE(through_other);
    EXPECT_EQ(to_string(through_other.error()), "management transport identity is not authorized");
    auto wrong_host = command(payload::InfoRequest{});
    wrong_host.host_identity = kOtherHost.public_key().bytes();
    const auto elsewhere = validate_incoming(settings, kAdmin.text(), python_record(body_of(wrong_host), kAdmin));
    ASSERT_FALSE(elsewhere);
    EXPECT_EQ(to_string(elsewhere.error()), "management record targets another host");
}

// The state a host needs to sign answers with `key`.
ManagementHostState host_state(const relay::crypto::IdentityKey& key) {
    ManagementHostState host{administrator_table(), key, "/nonexistent"};
    // The table always names kHost, so the identity is replaced to agree with the key. Without
    // this, a state made for kOtherHost would name one host and sign as another.
    host.settings.host_identity = key.public_key().bytes();
    return host;
}

// Checks our signing from both sides: Python verifies the raw signature over the body, then our
// own reader decodes the record and its fields are compared with the request.
TEST(ManagementAnswer, PythonVerifiesEveryAnswerWeSign) {
    const auto host = host_state(kHost);
    const auto request = command(payload::InfoRequest{});
    const std::vector<ManagementPayloadRecord> answers{
        payload::HostInfo{HostInfoRecord{.release_version = {0, 2, 31}, .helper_available = true}},
        payload::UpdateAck{UpdateAckRecord{.transfer_id = filled(7), .next_sequence = 2, .state = 3}},
        payload::Reject{12},
    };
    for (const auto& answer : answers) {
        auto record = sign_management_response(host, request, answer, filled(42));
        ASSERT_TRUE(record) << to_string(record.error());
        const auto* outer = fb::GetSignedManagementRecord(record->data());
        // Both spans look into `record`, which therefore has to stay alive and unchanged until
        // Python has run.
        const std::span<const std::uint8_t> body(outer->body()->data(), outer->body()->size());
        const std::span<const std::uint8_t> signature(outer->signature()->data(), outer->signature()->size());
        EXPECT_TRUE(python_verifies(kHost.public_key().bytes(), signature, body));
        // The same signature under another key has to fail, or a verifier that called everything
        // valid would pass the line above.
        EXPECT_FALSE(python_verifies(kAdmin.public_key().bytes(), signature, body));

        auto back = read_signed_management_record(*record);
        ASSERT_TRUE(back) << to_string(back.error());
        EXPECT_EQ(back->request.host_identity, kHost.public_key().bytes());
        // In an answer both identity fields name the host, unlike a request, where this one names
        // the administrator's transport.
        EXPECT_EQ(back->request.transport_identity, kHost.public_key().bytes());
        EXPECT_EQ(back->request.request_id, request.request_id);
        EXPECT_EQ(back->request.request_sequence, request.request_sequence);
        // The nonce is the one passed to the signing call, filled(42), and not the filled(6) that
        // the request carried; id and sequence are taken from the request.
        EXPECT_EQ(back->request.boot_nonce, filled(42));
        EXPECT_EQ(back->request.domain, ManagementDomain::SignedCommand);
        EXPECT_EQ(back->request.payload, answer);
    }
    // InfoRequest is a question, not an answer, so the signer has to refuse it even though every
    // other input is good.
    auto not_an_answer = sign_management_response(host, request, payload::InfoRequest{}, filled(42));
    ASSERT_FALSE(not_an_answer);
    EXPECT_EQ(not_an_answer.error().kind, Kind::InvalidPayload);
    auto broken = host;
    // Looks for 32 bytes that are no public key by trying filled(2), filled(3) and so on. Roughly
    // half of all such values do not decode to a point on the curve, so the search ends after a
    // few steps.
    for (std::uint8_t n = 2;; ++n) {
        broken.settings.host_identity = filled(n);
        if (!relay::crypto::parse_public_key_bytes(broken.settings.host_identity)) break;
    }
    auto invalid = sign_management_response(broken, request, payload::Reject{1}, filled(42));
    ASSERT_FALSE(invalid);
    EXPECT_EQ(invalid.error().kind, Kind::InvalidIdentity);
}

// Stands in for the network: keeps what it was asked to send, and can be told to fail.
class RecordingTransport final : public ManagementAnswerTransport {
public:
    // The arguments are taken by value so that they live in the coroutine's frame and do not
    // depend on the caller's variables when the body runs.
    runtime::Task<std::expected<void, std::string>> send_answer(std::string peer,
                                                                std::vector<std::uint8_t> record) override {
        // Recorded before the failure is looked at, so `sent` lists attempts, including those that
        // then fail.
        sent.emplace_back(std::move(peer), std::move(record));
        if (failure) co_return std::unexpected(*failure);
        co_return std::expected<void, std::string>{};
    }
    std::vector<std::pair<std::string, std::vector<std::uint8_t>>> sent;
    // When set, a send ends with this text as its error.
    std::optional<std::string> failure;
};

// A correctly signed answer is not enough: before sending, it is compared with the accepted
// request, and a mismatch has to be refused without touching the transport.
TEST(ManagementAnswer, SendReChecksTheAddressingAndSendsOnlyToTheRequester) {
    const auto settings = administrator_table();
    auto accepted =
        validate_incoming(settings, kAdmin.text(), python_record(body_of(command(payload::InfoRequest{})), kAdmin));
    ASSERT_TRUE(accepted);
    const auto host = host_state(kHost);
    const auto nonce = filled(42);
    // This copy and the next differ from the accepted request in one field each. Answers signed
    // for them are genuine, so the refusal has to come from comparing that field.
    auto other_request = accepted->record.request;
    other_request.request_id = filled(99);
    auto later_request = accepted->record.request;
    later_request.request_sequence += 1;

    const auto good = sign_management_response(host, accepted->record.request, payload::Reject{3}, nonce);
    ASSERT_TRUE(good);
    // Signed by kOtherHost under its own identity, so the signature matches the host it names; it
    // is just not the host that is sending.
    const auto by_other_host =
        sign_management_response(host_state(kOtherHost), accepted->record.request, payload::Reject{3}, nonce);
    ASSERT_TRUE(by_other_host);
    // Looks like an answer in its identities, id and sequence, but asks a question. It also
    // carries boot nonce filled(6) instead of filled(42), and the refusal expected is for the
    // payload, so the payload has to be checked before the nonce.
    const auto request_as_answer = python_record(body_of(command(payload::InfoRequest{}, kHost)), kHost);
    struct Case {
        const char* name;
        std::vector<std::uint8_t> answer;
        // Empty when the answer has to be sent; otherwise the exact error text.
        std::optional<std::string> refusal;
    };
    const std::vector<Case> cases{
        {"addressed to the requester", *good, std::nullopt},
        {"for another request id", *sign_management_response(host, other_request, payload::Reject{3}, nonce),
         "management transport identity is not authorized"},
        {"for another sequence", *sign_management_response(host, later_request, payload::Reject{3}, nonce),
         "management transport identity is not authorized"},
        {"with another boot nonce",
         *sign_management_response(host, accepted->record.request, payload::Reject{3}, filled(43)),
         "management transport identity is not authorized"},
        {"from another host", *by_other_host, "management record targets another host"},
        {"a request payload", request_as_answer, "management record uses an invalid payload"},
        {"a manifest record", manifest_record(kSigning, kSigning), "management record uses an invalid domain"},
        {"not a record", {1, 2, 3}, "management record is malformed"},
    };
    runtime::Runtime rt(runtime::Runtime::current_thread());
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Made anew for each case, so the counts below belong to that case alone.
        RecordingTransport transport;
        auto task = send_management_response(transport, kHost.public_key().bytes(), *accepted, nonce, c.answer);
        auto result = rt.block_on(std::move(task));
        // There are two results here: the outer one says that the task ran to its end, the inner
        // one whether the answer was sent.
        ASSERT_TRUE(result);
        if (!c.refusal) {
            EXPECT_TRUE(*result);
            ASSERT_EQ(transport.sent.size(), 1u);
            // The peer is the administrator the request came from, taken from the accepted
            // message, since send_management_response is given no other address.
            EXPECT_EQ(transport.sent[0].first, kAdmin.text());
            EXPECT_EQ(transport.sent[0].second, c.answer);
            continue;
        }
        ASSERT_FALSE(*result);
        EXPECT_EQ(result->error(), *c.refusal);
        // A refusal has to happen before the transport is called, not after.
        EXPECT_TRUE(transport.sent.empty());
    }
    RecordingTransport failing;
    // The answer itself is good this time, so the error can come from the transport alone, and its
    // text has to reach the caller unchanged.
    failing.failure = "management transport is unavailable: no relay";
    auto task = send_management_response(failing, kHost.public_key().bytes(), *accepted, nonce, *good);
    auto result = rt.block_on(std::move(task));
    ASSERT_TRUE(result);
    ASSERT_FALSE(*result);
    EXPECT_EQ(result->error(), "management transport is unavailable: no relay");
}

TEST(ManagementTransferMatch, EachMismatchHasItsRejection) {
    using enum ManagementRejection;
    // This clock moves only when told to, so the deadlines below can be hit to the second.
    const auto clock = runtime::ManualClock::create();
    const auto manifest = manifest_record(kSigning, kSigning);
    // The digest covers the whole signed manifest record, signature included, not just the
    // manifest inside it.
    const Bytes32 digest = relay::crypto::blake3_hash(manifest);
    // The challenge deadline, at 60 seconds, comes before the idle one at 300, so the table below
    // meets it first.
    UpdateTransferRecord transfer{.transfer_id = filled(7),
                                  .administrator = kAdmin.public_key().bytes(),
                                  .manifest_bytes = manifest,
                                  .idle_deadline = clock->now() + std::chrono::seconds(300),
                                  .challenge_deadline = clock->now() + std::chrono::seconds(60)};
    const auto admin = kAdmin.public_key().bytes();
    struct Case {
        const char* name;
        // Null stands for a host that holds no transfer, which has its own rejection, Restarted,
        // apart from TransferUnknown.
        UpdateTransferRecord* transfer;
        Bytes32 transport;
        Bytes32 transfer_id;
        Bytes32 digest;
        // Added to the clock's present time for the call; the clock itself stays still during the
        // table.
        std::chrono::seconds later;
        std::optional<ManagementRejection> rejection;
    };
    // A deadline counts as passed at the moment it is reached: 59 seconds still matches, 60 is
    // ChallengeExpired. The last row breaks two rules at once and fixes their order, administrator
    // before deadline.
    const std::vector<Case> cases{
        {"the transfer in progress", &transfer, admin, filled(7), digest, std::chrono::seconds(59), std::nullopt},
        {"no transfer since the restart", nullptr, admin, filled(7), digest, std::chrono::seconds(0), Restarted},
        {"another administrator", &transfer, kAdmin2.public_key().bytes(), filled(7), digest, std::chrono::seconds(0),
         UnauthorizedTransport},
        {"another transfer id", &transfer, admin, filled(8), digest, std::chrono::seconds(0), TransferUnknown},
        {"another manifest", &transfer, admin, filled(7), filled(1), std::chrono::seconds(0), ManifestConflict},
        {"challenge deadline reached, idle still ahead", &transfer, admin, filled(7), digest, std::chrono::seconds(60),
         ChallengeExpired},
        {"both deadlines past", &transfer, admin, filled(7), digest, std::chrono::seconds(301), ChallengeExpired},
        {"the administrator is checked before the deadline", &transfer, kAdmin2.public_key().bytes(), filled(7), digest,
         std::chrono::seconds(301), UnauthorizedTransport},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto matched =
            management_request_matches_record(c.transfer, c.transport, c.transfer_id, c.digest, clock->now() + c.later);
        if (!c.rejection) {
            ASSERT_TRUE(matched);
            // Compares addresses: the match has to refer to the caller's own transfer, so that
            // later changes reach it and not a copy.
            EXPECT_EQ(&matched->get(), &transfer);
            continue;
        }
        ASSERT_FALSE(matched);
        EXPECT_EQ(matched.error(), *c.rejection) << debug_form(matched.error());
    }
    // The deadlines now change places, with the challenge at 600 seconds and idle at 30. Moving
    // the clock by 30 lands exactly on the idle one, which gives the same rejection as the
    // challenge.
    transfer.challenge_deadline = clock->now() + std::chrono::seconds(600);
    transfer.idle_deadline = clock->now() + std::chrono::seconds(30);
    clock->advance(std::chrono::seconds(30));
    const auto idle = management_request_matches_record(&transfer, admin, filled(7), digest, clock->now());
    ASSERT_FALSE(idle);
    EXPECT_EQ(idle.error(), ChallengeExpired);
}

// The loop's wait: every source is reported, and with several ready none
// is starved.
TEST(ManagementEvents, EachSourceIsReportedAndNoneStarves) {
    const auto settings = administrator_table();
    const auto clock = runtime::ManualClock::create();
    runtime::Runtime rt(runtime::Runtime::current_thread());
    // Signed once and sent many times, since each signature starts a Python process.
    const auto request = python_record(body_of(command(payload::InfoRequest{})), kAdmin);

    auto [sender, receiver] = runtime::mpsc::channel<IncomingManagementMessage>(8);
    runtime::CancellationToken shutdown;
    // Runs a single wait to its end on the test's runtime. If the task itself fails, the test is
    // marked as failed and ChannelClosed is returned, just to have a value.
    auto next = [&](std::optional<runtime::Instant> deadline) {
        auto task = next_management_event({shutdown, *clock, deadline, receiver, settings});
        auto result = rt.block_on(std::move(task));
        EXPECT_TRUE(result);
        return result ? std::move(*result) : ManagementEvent{management_event::ChannelClosed{}};
    };

    ASSERT_TRUE(sender.try_send({kAdmin.text(), request}));
    auto accepted = next(std::nullopt);
    ASSERT_TRUE(std::holds_alternative<management_event::Accepted>(accepted));
    // The same good record from a peer outside the table: it comes out as a Rejected event with
    // its sender and reason, and the wait does not fail.
    ASSERT_TRUE(sender.try_send({kStranger.text(), request}));
    auto rejected = next(std::nullopt);
    ASSERT_TRUE(std::holds_alternative<management_event::Rejected>(rejected));
    EXPECT_EQ(std::get<management_event::Rejected>(rejected).sender, kStranger.text());
    EXPECT_EQ(std::get<management_event::Rejected>(rejected).error.kind, Kind::UnauthorizedTransport);
    // A deadline equal to the present time has already elapsed. The channel is empty by now, so no
    // message competes with it.
    EXPECT_TRUE(std::holds_alternative<management_event::DeadlineElapsed>(next(clock->now())));

    // Shutdown, an elapsed deadline and a waiting message all ready: over
    // many waits each is reported. A message taken is not lost.
    shutdown.cancel();
    // Counts in the order shutdown, deadline, message.
    std::array<int, 3> seen{};
    std::size_t sent = 0;
    for (int i = 0; i < 120; ++i) {
        // Tops the channel up to one waiting message, so that all three sources are ready at every
        // one of the 120 waits.
        if (receiver.size() == 0) {
            ASSERT_TRUE(sender.try_send({kAdmin.text(), request}));
            ++sent;
        }
        const auto event = next(clock->now());
        if (std::holds_alternative<management_event::Shutdown>(event)) ++seen[0];
        if (std::holds_alternative<management_event::DeadlineElapsed>(event)) ++seen[1];
        if (std::holds_alternative<management_event::Accepted>(event)) ++seen[2];
    }
    // With a fixed order of preference, the first source would win every time and the other two
    // counts would stay at 0.
    EXPECT_GT(seen[0], 0);
    EXPECT_GT(seen[1], 0);
    EXPECT_GT(seen[2], 0);
    // Rules out other outcomes: a Rejected or ChannelClosed event would be counted nowhere and
    // leave the sum short.
    EXPECT_EQ(seen[0] + seen[1] + seen[2], 120);
    // Every message sent was either reported or is still queued. With 40 reported and one waiting,
    // 41 must have been sent; a wait that took a message and then reported the shutdown instead
    // would break this.
    EXPECT_EQ(sent, static_cast<std::size_t>(seen[2]) + receiver.size());
    // The loop may have ended just after taking the message, so one is put back for the closing
    // check.
    if (receiver.size() == 0) {
        ASSERT_TRUE(sender.try_send({kAdmin.text(), request}));
    }

    // A new token, because `shutdown` stays cancelled and would compete with the channel. With no
    // deadline either, the channel is the one source left.
    runtime::CancellationToken running;
    { auto drop = std::move(sender); }
    auto task = next_management_event({running, *clock, std::nullopt, receiver, settings});
    // The waiting message comes first, then the end of the channel.
    auto first = rt.block_on(std::move(task));
    ASSERT_TRUE(first);
    EXPECT_TRUE(std::holds_alternative<management_event::Accepted>(*first));
    // The queue is empty and its sender gone, so the second wait has to report the end of the
    // channel.
    auto closing = next_management_event({running, *clock, std::nullopt, receiver, settings});
    auto closed = rt.block_on(std::move(closing));
    ASSERT_TRUE(closed);
    EXPECT_TRUE(std::holds_alternative<management_event::ChannelClosed>(*closed));
}

// A wait that found nothing ready parks on all its sources and is woken by
// whichever fires: the deadline (moved to by the manual clock), a message,
// the shutdown, or the last sender going.
TEST(ManagementEvents, AParkedWaitIsWokenByEachSource) {
    const auto settings = administrator_table();
    const auto request = python_record(body_of(command(payload::InfoRequest{})), kAdmin);
    enum class Fire { Deadline, Message, Shutdown, SendersGone };
    for (const auto fire : {Fire::Deadline, Fire::Message, Fire::Shutdown, Fire::SendersGone}) {
        SCOPED_TRACE(static_cast<int>(fire));
        // Clock, runtime, channel and token are made anew for each source, so a source fired in
        // one round cannot wake the next.
        const auto clock = runtime::ManualClock::create();
        runtime::Runtime rt(runtime::Runtime::current_thread());
        auto channel = runtime::mpsc::channel<IncomingManagementMessage>(8);
        // Held in an optional so that the last round can destroy the sender in the middle of the
        // test and so close the channel.
        auto sender = std::make_optional(std::move(channel.first));
        auto& receiver = channel.second;
        runtime::CancellationToken shutdown;
        const auto deadline = clock->now() + std::chrono::seconds(300);
        auto waiting = rt.spawn(next_management_event({shutdown, *clock, deadline, receiver, settings}));
        // Lets the spawned wait run until it has parked. If the source fired before that, it would
        // be found ready at once and the waking would go untested.
        rt.run_until_idle();
        ASSERT_FALSE(waiting.is_finished());
        // The deadline is the one source that sleeps on the clock, so a count of 1 shows that the
        // wait has registered it.
        ASSERT_EQ(clock->sleepers(), 1u);
        switch (fire) {
            case Fire::Deadline:
                // One second short of the 300 must not wake the wait; the one added below reaches
                // the deadline exactly.
                clock->advance(std::chrono::seconds(299));
                rt.run_until_idle();
                ASSERT_FALSE(waiting.is_finished());
                clock->advance(std::chrono::seconds(1));
                break;
            case Fire::Message: ASSERT_TRUE(sender->try_send({kAdmin.text(), request})); break;
            case Fire::Shutdown: shutdown.cancel(); break;
            case Fire::SendersGone: sender.reset(); break;
        }
        auto joined = rt.block_on(waiting.join());
        // The first check is for block_on, the second for the joined task, which is why the event
        // is read through two dereferences.
        ASSERT_TRUE(joined);
        ASSERT_TRUE(*joined);
        const auto& event = **joined;
        switch (fire) {
            case Fire::Deadline: EXPECT_TRUE(std::holds_alternative<management_event::DeadlineElapsed>(event)); break;
            case Fire::Message: EXPECT_TRUE(std::holds_alternative<management_event::Accepted>(event)); break;
            case Fire::Shutdown: EXPECT_TRUE(std::holds_alternative<management_event::Shutdown>(event)); break;
            case Fire::SendersGone: EXPECT_TRUE(std::holds_alternative<management_event::ChannelClosed>(event)); break;
        }
        // The losing waits are gone: no sleeper is left behind.
        EXPECT_EQ(clock->sleepers(), 0u);
    }
}

}  // namespace
}  // namespace korvane::mesh_vpn::management
