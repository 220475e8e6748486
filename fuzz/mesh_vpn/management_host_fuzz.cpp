// The management host's handling of an administrator's requests, with an
// update transfer in progress: the input is a run of request bodies (each
// a two-byte length, then the body), which the harness signs with the
// administrator's key, as a sender that holds it would, and puts through
// the intake, the session check and the handler, in order. The transfer's
// counters must stay within its manifest, the staged files inside the
// staging folder, and every answer must be one the host can sign and send
// back to the requester.
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "harness/fuzz_seeds.hpp"
#include "management/test_keys.hpp"
#include "mesh_vpn/management/host/management_host.hpp"
#include "mesh_vpn/management/management_payload.hpp"
#include "mesh_vpn/management/signed_record.hpp"
#include "platform/runtime/runtime.hpp"
#include "relay/crypto/blake3_hasher.hpp"

// Where g++ 12 inlines a coroutine's frame handling, it takes Asio's
// recycling frame allocator for a mismatched new and delete.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace {

namespace fs = std::filesystem;
namespace rt = korvane::platform::runtime;
using namespace korvane::mesh_vpn;
using namespace korvane::mesh_vpn::management;
using namespace korvane::mesh_vpn::management::testing;
using Bytes = std::vector<std::uint8_t>;

// The size the manifest gives for the unpacked executable. The compressed size in manifest() is
// the same number but is written out separately, and the seeds cut their last chunk from that one.
constexpr std::size_t kExecutableSize = 60'000;
// One nonce ties the harness together: the session table hands it out, request_with() puts it in
// every body it builds, and answers are signed and checked with it.
const Bytes32 kBootNonce = filled(6);

// Returned by value, because it is needed twice: once for the host's starting state and again on
// every settings reload, which therefore yields the same administrator.
config::ManagementSettings table() {
    config::ManagementSettings s;
    s.host_identity = kHost.public_key().bytes();
    s.administrators.push_back({kSigning.public_key().bytes(), kAdmin.public_key().bytes()});
    // Both maps lead to index 0, the entry pushed just above. A second administrator would need
    // index 1 in both.
    s.by_transport[kAdmin.public_key().bytes()] = 0;
    s.by_signing[kSigning.public_key().bytes()] = 0;
    return s;
}

// A transfer of two chunks. The seeds send zeros, which the manifest's
// archive digest does not promise, so their last chunk fails the unpack.
ArtifactManifestRecord manifest() {
    ArtifactManifestRecord m = sample_manifest();
    m.desired_version = {0, 2, 32};
    m.expected_version = {0, 2, 31};
    // Two chunks cover 60,000 bytes while kArtifactChunkBytes is at least 30,000 and below 60,000.
    // seeds() builds its pair of chunks on the same assumption, so change the size and the count
    // together.
    m.compressed_size = 60'000;
    m.uncompressed_size = kExecutableSize;
    m.total_chunks = 2;
    return m;
}

// Fills in a signed command from the administrator to this host. The caller picks the sequence,
// and manifest_record() and serve() then change the fields in which their requests differ.
ManagementRequestRecord request_with(ManagementPayloadRecord payload, std::uint64_t sequence) {
    return ManagementRequestRecord{.host_identity = kHost.public_key().bytes(),
                                   .transport_identity = kAdmin.public_key().bytes(),
                                   .request_id = filled(5),
                                   .payload = std::move(payload),
                                   .request_sequence = sequence,
                                   .boot_nonce = kBootNonce,
                                   .domain = ManagementDomain::SignedCommand};
}

// Built and signed once per process, then shared by the seeds and by every run. It is signed with
// kSigning, the administrator's signing key, while ordinary commands are signed with kAdmin. A
// signing failure aborts, since these inputs are fixed.
const VerifiedManagementRecord& manifest_record() {
    static const VerifiedManagementRecord record = [] {
        auto request = request_with(payload::ArtifactManifest{manifest()}, 0);
        request.domain = ManagementDomain::SignedManifest;
        request.request_id = manifest().transfer_id;
        auto signed_record = sign_management_request(request, kSigning);
        if (!signed_record) std::abort();
        return *signed_record;
    }();
    return record;
}

// Taken over the encoded request body, not over the signed record around it. The transfer under
// test keeps those same body bytes as its manifest_bytes, and the seed chunks and update commands
// carry this digest.
Bytes32 manifest_digest() {
    return korvane::relay::crypto::blake3_hash(manifest_record().body_bytes);
}

Bytes body_of(const ManagementRequestRecord& request) {
    auto body = encode_management_request(request);
    if (!body) std::abort();
    return *body;
}

// The record a sender holding the administrator's key makes of `body`:
// an unreadable body is sent as it is, unsigned.
Bytes signed_record_of(std::span<const std::uint8_t> body) {
    // Signing always uses kAdmin, whatever domain the body claims. A body that decodes but cannot
    // be signed also goes out raw, so every body gives the intake something to judge.
    auto request = decode_management_request(body);
    if (!request) return Bytes(body.begin(), body.end());
    auto signed_record = sign_management_request(*request, kAdmin);
    if (!signed_record) return Bytes(body.begin(), body.end());
    return signed_record->record_bytes;
}

// A fresh directory for one run, with the two subfolders the final scan allows. The destructor
// removes it on a normal return; an abort skips destructors, so a failing run leaves its files on
// disk.
struct Folder {
    fs::path root;
    Folder() {
        // mkdtemp replaces the six X characters in place, so the pattern has to be a writable
        // string and is copied to root only afterwards.
        std::string pattern = (fs::temp_directory_path() / "korvane-host-fuzz-XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr) std::abort();
        root = pattern;
        fs::create_directory(root / "staging");
        fs::create_directory(root / "inbox");
    }
    ~Folder() {
        // The error_code overload keeps a failed removal from throwing out of the destructor.
        std::error_code ignored;
        fs::remove_all(root, ignored);
    }
};

// Checks one handled request: the answer's kind fits the question, the answer can be signed and
// addressed back, and a transfer still held has counters in range.
void check_answer(const ManagementHostContext& context, const AcceptedManagementRequest& request,
                  const ManagementResponse& response) {
    const auto& asked = request.record.request.payload;
    if (response) {
        const bool info = std::holds_alternative<payload::HostInfo>(*response);
        const bool ack = std::holds_alternative<payload::UpdateAck>(*response);
        // HostInfo must come exactly when InfoRequest was asked, and any other success must be an
        // UpdateAck. An InfoRequest answered with an UpdateAck aborts, because info is false while
        // the question was for info.
        if (info != std::holds_alternative<payload::InfoRequest>(asked) || (!info && !ack)) std::abort();
    }
    // A refusal travels as its enum value plus one, so the error with value 0 is sent as code 1.
    ManagementPayloadRecord answer =
        response ? *response
                 : ManagementPayloadRecord{
                       payload::Reject{static_cast<std::uint8_t>(static_cast<std::uint8_t>(response.error()) + 1)}};
    auto signed_answer = sign_management_response(context.host, request.record.request, answer, kBootNonce);
    if (!signed_answer) std::abort();
    if (!check_answer_addressing(context.host.settings.host_identity, request, kBootNonce, *signed_answer))
        std::abort();
    if (const auto& transfer = context.transfer) {
        // Both bounds are inclusive: after the last chunk, 60,000 of 60,000 bytes and a next
        // sequence of 2 out of 2 are valid, while 3 aborts.
        if (transfer->received_bytes > transfer->manifest.compressed_size ||
            transfer->next_sequence > transfer->manifest.total_chunks)
            std::abort();
    }
}

// A candidate that reports the version it was asked for.
rt::Task<std::expected<ReleaseVersion, errors::IoError>> passing_self_test(fs::path, ReleaseVersion expected) {
    // The candidate's path goes unused and nothing is executed.
    co_return expected;
}

// Holds a reference to the context and a view of the fuzzer's bytes across suspensions. Both stay
// alive because the caller blocks until this task ends.
rt::Task<void> serve(ManagementHostContext& context, std::span<const std::uint8_t> input) {
    // A copy, so the intake judges every body by the starting table whatever a handler does to the
    // context's settings.
    const auto settings = context.host.settings;
    // The session is open; the bodies follow it.
    auto opening = request_with(payload::InfoRequest{}, 0);
    // The opening request carries no boot nonce and has sequence 0, which is why the seeds count
    // from 1. It only has to yield a decision; which one is not examined.
    opening.boot_nonce.reset();
    auto opened = sign_management_request(opening, kAdmin);
    if (!opened || !check_management_session(context.sessions, *opened)) std::abort();
    while (input.size() >= 2) {
        // The length is big-endian and cut to what remains: bytes 01 02 ask for 258, but with 10
        // bytes left the body is 10 long. Each round consumes at least two bytes, so the loop
        // ends.
        const std::size_t length = std::min<std::size_t>(std::size_t{input[0]} << 8 | input[1], input.size() - 2);
        const Bytes record = signed_record_of(input.subspan(2, length));
        input = input.subspan(2 + length);
        auto accepted = validate_incoming(settings, kAdmin.text(), record);
        if (!accepted) continue;
        auto decision = check_management_session(context.sessions, accepted->record);
        // A refused body ends just its own turn; later bodies still run against the same session
        // and transfer.
        if (!decision || !std::holds_alternative<SessionAccept>(*decision)) continue;
        auto handling = handle_management_request(context, *accepted, kBootNonce);
        const ManagementResponse response = co_await std::move(handling);
        check_answer(context, *accepted, response);
    }
}

}  // namespace

namespace korvane::fuzz {

std::vector<Input> seeds() {
    const Bytes32 id = manifest().transfer_id;
    const Bytes32 digest = manifest_digest();
    ArtifactChunkRecord first{.transfer_id = id, .manifest_digest = digest, .sequence = 0, .offset = 0};
    first.data.assign(kArtifactChunkBytes, 0);
    first.chunk_blake3 = relay::crypto::blake3_hash(first.data);
    ArtifactChunkRecord last{
        .transfer_id = id, .manifest_digest = digest, .sequence = 1, .offset = kArtifactChunkBytes};
    last.data.assign(60'000 - kArtifactChunkBytes, 0);
    last.chunk_blake3 = relay::crypto::blake3_hash(last.data);
    // The runs cover a repeated chunk followed by a resume, a full transfer with a commit, an
    // abort followed by an info request, and a commit with a wrong digest followed by a new begin
    // while a transfer is held.
    const std::vector<ManagementPayloadRecord> runs[] = {
        {payload::ArtifactChunk{first}, payload::ArtifactChunk{first}, payload::ResumeUpdate{{id, digest}}},
        {payload::ArtifactChunk{first}, payload::ArtifactChunk{last}, payload::CommitUpdate{{id, digest}}},
        {payload::ResumeUpdate{{id, digest}}, payload::AbortUpdate{{id, digest}}, payload::InfoRequest{}},
        {payload::CommitUpdate{{id, filled(1)}}, payload::BeginUpdate{manifest_record().record_bytes}},
    };
    std::vector<Input> out;
    for (const auto& run : runs) {
        Input input;
        // Numbering restarts for each run, because each input meets a new context and session
        // table.
        std::uint64_t sequence = 0;
        for (const auto& payload : run) {
            const Bytes body = body_of(request_with(payload, ++sequence));
            // Same two-byte framing as serve() reads. A body over 65,535 bytes would lose the top
            // of its length and be split in the wrong place.
            input.push_back(static_cast<std::uint8_t>(body.size() >> 8));
            input.push_back(static_cast<std::uint8_t>(body.size()));
            input.insert(input.end(), body.begin(), body.end());
        }
        out.push_back(std::move(input));
    }
    return out;
}

}  // namespace korvane::fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // Declared first so that it is destroyed last, after the context has closed the archive inside
    // it.
    Folder folder;
    const fs::path staging = folder.root / "staging";
    const int archive = ::open((staging / "update.gz").c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (archive < 0) std::abort();
    auto clock = rt::ManualClock::create();
    const auto now = clock->now();
    // The transfer starts as if its manifest had just been taken: no bytes, chunk 0 next, both
    // deadlines ahead. The parsed manifest, the record and the body bytes must describe the same
    // manifest.
    ManagementHostContext context{
        .host = ManagementHostState{table(), kHost, folder.root},
        .update_dir = staging,
        .transfer = UpdateTransfer{.manifest_record = manifest_record(),
                                   .manifest = manifest(),
                                   .record = UpdateTransferRecord{.transfer_id = manifest().transfer_id,
                                                                  .administrator = kAdmin.public_key().bytes(),
                                                                  .manifest_bytes = manifest_record().body_bytes,
                                                                  .idle_deadline = now + kTransferIdleLimit,
                                                                  .challenge_deadline = now + kChallengeLimit},
                                   .update_dir = staging,
                                   .archive = korvane::platform::io::OwnedFd(archive),
                                   .received_bytes = 0,
                                   .next_sequence = 0,
                                   .verified = false,
                                   .state = UpdateState::Receiving},
        .last_outcome = std::nullopt,
        .sessions = ManagementSessionTable([] { return kBootNonce; }),
        .env = ManagementHostEnvironment{},
    };
    // This must be the clock the deadlines were counted from. Nothing in this harness moves it
    // forward.
    context.env.clock = clock;
    // Nothing of the updater exists: its side only ever fails here.
    context.env.updater = UpdaterPaths{folder.root / "no-update-directory", folder.root / "inbox", 0};
    context.env.challenge_answer_wait = std::chrono::seconds(0);
    context.env.reload_settings = [] { return std::expected<config::ManagementSettings, errors::IoError>(table()); };
    context.env.self_test = passing_self_test;

    rt::Runtime runtime(rt::Runtime::current_thread());
    (void)runtime.block_on(serve(context, std::span<const std::uint8_t>(data, size)));
    for (const auto& entry : fs::recursive_directory_iterator(folder.root)) {
        // Relative paths are computed with symbolic links resolved, so a link leading out of the
        // folder fails too. The slash in the prefixes matters: a sibling named "staging2" aborts.
        const auto relative = fs::relative(entry.path(), folder.root).string();
        if (relative != "staging" && relative != "inbox" && !relative.starts_with("staging/") &&
            !relative.starts_with("inbox/"))
            std::abort();
    }
    return 0;
}
