// Where g++ 12 inlines a coroutine's frame handling, it takes Asio's
// recycling frame allocator for a mismatched new and delete.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "mesh_vpn/management/host/management_host.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <thread>

#include "management/test_keys.hpp"
#include "mesh_vpn/management/management_payload.hpp"
#include "mesh_vpn/management/signed_record.hpp"
#include "mesh_vpn/management/update_handoff.hpp"
#include "platform/logging/test_sink.hpp"
#include "platform/runtime/runtime.hpp"
#include "relay/crypto/blake3_hasher.hpp"
#include "support/update_artifacts.hpp"

namespace korvane::mesh_vpn::management {
namespace {

namespace fs = std::filesystem;
namespace rt = platform::runtime;
using namespace testing;
using R = ManagementRejection;
using Bytes = std::vector<std::uint8_t>;
using std::chrono::seconds;

const relay::crypto::IdentityKey kAdmin2 = seeded_key(4);
const relay::crypto::IdentityKey kSigning2 = seeded_key(5);

// kRunning must equal the version the host reports as its own, which the first test checks. kNext
// has to be higher, or the host refuses the update as a downgrade.
constexpr ReleaseVersion kNext{0, 2, 32};
constexpr ReleaseVersion kRunning{0, 2, 31};
const Bytes32 kChallenge = filled(0x31);
constexpr std::uint64_t kGeneration = 7;

config::ManagementSettings administrator_table() {
    config::ManagementSettings settings;
    settings.host_identity = kHost.public_key().bytes();
    for (const auto& [signing, transport] : {std::pair{&kSigning, &kAdmin}, std::pair{&kSigning2, &kAdmin2}}) {
        // The two maps lead from a key to the administrator's index in the list. The size is taken
        // before push_back, so the first pair gets 0 and the second 1; appending first would shift
        // both by one.
        settings.by_transport[transport->public_key().bytes()] = settings.administrators.size();
        settings.by_signing[signing->public_key().bytes()] = settings.administrators.size();
        settings.administrators.push_back({signing->public_key().bytes(), transport->public_key().bytes()});
    }
    return settings;
}

// The status of an updater that is ready for an update: phase 1 with a challenge. The generation
// and the challenge are the ones an Artifact puts into its manifest, so a transfer started against
// this status is accepted.
lifecycle::RootStatus waiting_status(std::uint32_t remaining = 1'000) {
    return lifecycle::RootStatus{.generation = kGeneration,
                                 .state = 1,
                                 .challenge = kChallenge,
                                 .challenge_remaining_seconds = remaining,
                                 .transfer_id = std::nullopt,
                                 .health_nonce = std::nullopt,
                                 .rejection = std::nullopt};
}

// Deterministic bytes that do not compress, so the archive spans chunks.
Bytes noise(std::size_t size, std::uint32_t seed) {
    Bytes out(size);
    for (auto& byte : out) {
        // A linear congruential generator whose 32-bit product is meant to wrap. The byte comes
        // from the top bits, because the low bits of such a generator repeat after short periods.
        seed = seed * 1664525u + 1013904223u;
        byte = static_cast<std::uint8_t>(seed >> 24);
    }
    return out;
}

// The hand-off tree below the build folder, root-owned and closed to
// others as the updater keeps it: update directory, inbox, staging folder.
struct HandoffTree {
    fs::path root;
    fs::path update;
    fs::path inbox;
    fs::path staging;

    HandoffTree() {
        std::string pattern = std::string(KORVANE_BINARY_DIR) + "/management-host-XXXXXX";
        // Nothing has been created when this throws, which matters because the destructor does not
        // run for an object whose constructor failed.
        if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp");
        root = pattern;
        ::chmod(root.c_str(), 0755);
        update = root / "update";
        inbox = update / "inbox";
        staging = inbox / "staging";
        // New folders get their mode through the umask, so the modes are set explicitly below,
        // with the staging folder closed to everyone but its owner.
        fs::create_directory(update);
        fs::create_directory(inbox);
        fs::create_directory(staging);
        ::chmod(update.c_str(), 0755);
        ::chmod(inbox.c_str(), 0755);
        ::chmod(staging.c_str(), 0700);
    }
    ~HandoffTree() {
        // With an error code, remove_all reports a failure here instead of throwing out of the
        // destructor.
        std::error_code ignored;
        fs::remove_all(root, ignored);
    }

    // Written the way the updater writes it: whole, then renamed into place.
    void write_status(const LifecycleRecord& record) const {
        const auto bytes = encode_update_handoff(record);
        if (!bytes) throw std::runtime_error("status encode");
        // The temporary file lies in the same folder as the status, since a rename is atomic only
        // within one file system.
        const fs::path temporary = update / ".status.tmp";
        {
            // The inner block closes the stream, so all bytes are in the file before it is
            // renamed.
            std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
            out.write(reinterpret_cast<const char*>(bytes->data()), static_cast<std::streamsize>(bytes->size()));
        }
        ::chmod(temporary.c_str(), 0644);
        // Replaces an earlier status in one step: a host reading at that moment sees the old
        // record or the new one, not a part of either.
        fs::rename(temporary, update / updater_ipc::kStatusFileName);
    }

    // A missing file and one that does not decode both give nullopt, so a caller that meets a
    // half-written record just treats it as not there yet.
    std::optional<LifecycleRecord> inbox_record(std::string_view name) const {
        std::ifstream in(inbox / name, std::ios::binary);
        if (!in) return std::nullopt;
        const Bytes bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        auto record = read_update_handoff(bytes);
        if (!record) return std::nullopt;
        return *record;
    }

    bool staged(std::string_view name) const { return fs::exists(staging / name); }
};

// The updater's side of a challenge request: it rewrites its status when a
// request arrives in the inbox (and leaves an apply request for the test).
struct UpdaterStandIn {
    // Guards answer, which the test thread replaces while the task on the runtime reads it. The
    // flag and the counter are atomic and need no lock.
    std::mutex mutex;
    std::optional<lifecycle::RootStatus> answer = waiting_status();
    std::atomic<bool> watching{false};
    std::atomic<int> challenges{0};
};

// The shared pointer is taken by value and so lives in the coroutine frame. The tree is a
// reference and must outlive the task, which the order of the fixture's members ensures.
rt::Task<void> answer_challenges(const HandoffTree& tree, std::shared_ptr<UpdaterStandIn> updater) {
    auto watch = updater_ipc::watch_update_directory(tree.inbox);
    if (!watch) co_return;
    // Set after the watch exists, because SetUp waits for it. A request written before the watch
    // was in place could go unnoticed.
    updater->watching = true;
    for (;;) {
        auto waiting = updater_ipc::wait_update_directory_event(*watch);
        auto woke = co_await std::move(waiting);
        if (!woke) co_return;
        const auto request = tree.inbox_record(updater_ipc::kRequestFileName);
        // An event says just that something in the inbox changed. Other files, such as a health
        // receipt, and apply requests are left alone for the test to look at.
        if (!request || !std::holds_alternative<lifecycle::ChallengeRequest>(*request)) continue;
        // If the removal itself raises an event, the next round finds no request and goes on
        // waiting.
        fs::remove(tree.inbox / updater_ipc::kRequestFileName);
        ++updater->challenges;
        std::optional<lifecycle::RootStatus> answer;
        {
            // The answer is copied under the lock and written after the lock is released, so a
            // test that changes it does not wait for the file.
            std::lock_guard lock(updater->mutex);
            answer = updater->answer;
        }
        // Without an answer the updater stays silent, but the request has still been counted and
        // removed.
        if (answer) tree.write_status(*answer);
    }
}

// Hands each answer to the test; a stalled send waits until it is dropped.
class AnswerRecorder final : public ManagementAnswerTransport {
public:
    explicit AnswerRecorder(rt::mpsc::UnboundedSender<Bytes> out) : out_(std::move(out)) {}
    rt::Task<std::expected<void, std::string>> send_answer(std::string peer, Bytes record) override {
        // Recorded before a possible stall, so it also names the peer of an answer that was never
        // delivered. There is no lock: the test reads the list after the host's task has ended.
        peers.push_back(std::move(peer));
        // The exchange clears the flag, so one send stalls and the following ones go through.
        if (stall_next.exchange(false)) {
            // The token is local and nothing cancels it, so the send stays suspended until the
            // host drops it.
            rt::CancellationToken never;
            co_await never.cancelled();
        }
        (void)out_.send(std::move(record));
        co_return std::expected<void, std::string>{};
    }
    std::atomic<bool> stall_next{false};
    std::vector<std::string> peers;

private:
    rt::mpsc::UnboundedSender<Bytes> out_;
};

// The decoded answer of the host.
struct Answer {
    // The signed record as it was sent, kept so that a repeated answer can be compared byte for
    // byte.
    Bytes bytes;
    ManagementRequestRecord body;

    // std::get throws std::bad_variant_access when the payload is of another kind, such as a
    // rejection, and the exception then fails the test.
    const UpdateAckRecord& ack() const { return std::get<payload::UpdateAck>(body.payload).ack; }
    const HostInfoRecord& info() const { return std::get<payload::HostInfo>(body.payload).info; }
    std::optional<R> rejection() const {
        const auto* reject = std::get_if<payload::Reject>(&body.payload);
        if (reject == nullptr) return std::nullopt;
        // The record carries the enum value plus one, so it is taken off again. A code of 1 stands
        // for the enumerator with value 0.
        return static_cast<R>(reject->rejection - 1);
    }
};

struct HostRun {
    std::shared_ptr<rt::ManualClock> clock;
    rt::mpsc::Sender<IncomingManagementMessage> requests;
    std::shared_ptr<AnswerRecorder> transport;
    rt::mpsc::Receiver<Bytes> answers;
    // A copy of the token given to the host; cancelling this one is how stop_host asks it to end.
    rt::CancellationToken shutdown;
    rt::JoinHandle<std::expected<void, errors::ServiceError>> task;
};

// One administrator's side of a session.
struct Administrator {
    const relay::crypto::IdentityKey* transport = &kAdmin;
    const relay::crypto::IdentityKey* signing = &kSigning;
    std::uint8_t next_request_id = 1;
    Bytes32 request_id{};
    std::optional<Bytes32> boot_nonce;
    std::uint64_t sequence = 0;

    // An opening record starts a new session with a new request id, sequence 0 and no boot nonce.
    // Later records keep the id and count the sequence up, 1, 2 and so on. Each call uses up a
    // number, so records should be delivered in the order they were made.
    Bytes record(ManagementPayloadRecord payload, bool opening = false) {
        if (opening) {
            request_id = filled(next_request_id++);
            sequence = 0;
        } else {
            ++sequence;
        }
        ManagementRequestRecord request{.host_identity = kHost.public_key().bytes(),
                                        .transport_identity = transport->public_key().bytes(),
                                        .request_id = request_id,
                                        .payload = std::move(payload),
                                        .request_sequence = sequence,
                                        .boot_nonce = opening ? std::nullopt : boot_nonce,
                                        .domain = ManagementDomain::SignedCommand};
        // Commands are signed with the transport key, whereas manifest_record uses the signing
        // key. An administrator needs both to start an update.
        auto signed_record = sign_management_request(request, *transport);
        EXPECT_TRUE(signed_record) << to_string(signed_record.error());
        // A failed signature has been reported by the EXPECT above; the empty record lets the test
        // go on to its own checks.
        return signed_record ? signed_record->record_bytes : Bytes{};
    }

    // The manifest is a signed record of its own, which travels inside BeginUpdate. It uses the
    // transfer id as request id and a fixed sequence of 0, so building one does not use up a
    // number of the session.
    Bytes manifest_record(const ArtifactManifestRecord& manifest, std::optional<Bytes32> nonce) const {
        ManagementRequestRecord request{.host_identity = kHost.public_key().bytes(),
                                        .transport_identity = transport->public_key().bytes(),
                                        .request_id = manifest.transfer_id,
                                        .payload = payload::ArtifactManifest{manifest},
                                        .request_sequence = 0,
                                        .boot_nonce = nonce,
                                        .domain = ManagementDomain::SignedManifest};
        auto signed_record = sign_management_request(request, *signing);
        EXPECT_TRUE(signed_record) << to_string(signed_record.error());
        return signed_record ? signed_record->record_bytes : Bytes{};
    }
};

// A staged build: the executable bytes, their archive and its manifest.
struct Artifact {
    Bytes executable;
    Bytes archive;
    ArtifactManifestRecord manifest;

    // The id seeds the noise and fills the transfer id, so artifacts with different ids have
    // different content and count as different transfers.
    explicit Artifact(std::size_t size, std::uint8_t id = 0x40) {
        executable = noise(size, id);
        archive = test_support::gzip_member(executable);
        manifest = test_support::manifest_for(archive, executable);
        manifest.transfer_id = filled(id);
        manifest.admin_signing_identity = kSigning.public_key().bytes();
        manifest.helper_challenge = kChallenge;
        manifest.helper_generation = kGeneration;
        manifest.desired_version = kNext;
        manifest.expected_version = kRunning;
        manifest.platform = 1;
        manifest.chunk_size = kArtifactChunkBytes;
        // Rounds up so that a remainder gets its own chunk. With a chunk size of c, an archive of
        // 2c + 1 bytes gives 3c / c = 3, and one of exactly 2c gives 2.
        manifest.total_chunks =
            static_cast<std::uint32_t>((archive.size() + kArtifactChunkBytes - 1) / kArtifactChunkBytes);
    }

    // Covers the body inside the signed record and not the whole record. This is the digest that
    // chunks, resume, commit and abort use to name their manifest.
    Bytes32 digest(const Bytes& manifest_record) const {
        auto read = read_signed_management_record(manifest_record);
        return relay::crypto::blake3_hash(read->body_bytes);
    }

    ArtifactChunkRecord chunk(std::uint32_t sequence, const Bytes32& manifest_digest) const {
        // The sequence is widened before the multiplication. It must be below total_chunks, or the
        // start would lie past the end of the archive.
        const std::size_t start = std::size_t{sequence} * kArtifactChunkBytes;
        // The last chunk ends with the archive and is usually shorter than the others.
        const std::size_t end = std::min(archive.size(), start + kArtifactChunkBytes);
        ArtifactChunkRecord chunk{.transfer_id = manifest.transfer_id,
                                  .manifest_digest = manifest_digest,
                                  .sequence = sequence,
                                  .offset = start,
                                  .data = Bytes(archive.begin() + static_cast<std::ptrdiff_t>(start),
                                                archive.begin() + static_cast<std::ptrdiff_t>(end))};
        // Taken over the data alone, so it has to be computed again whenever a test changes the
        // data.
        chunk.chunk_blake3 = relay::crypto::blake3_hash(chunk.data);
        return chunk;
    }
};

class ManagementHostTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (::geteuid() != 0) GTEST_SKIP() << "the updater's status is trusted only in a root-owned tree";
        updater_task = runtime.spawn(answer_challenges(tree, updater));
        // Real time, because the manual clock moves just when a test advances it and could not end
        // this wait.
        const auto until = std::chrono::steady_clock::now() + seconds(10);
        while (!updater->watching && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        ASSERT_TRUE(updater->watching);
        // Written before a test starts the host, which looks at the updater's status when it
        // starts.
        tree.write_status(waiting_status());
    }

    // GoogleTest also calls this when SetUp skipped the test or failed, when neither the host nor
    // the updater task need exist; hence both checks.
    void TearDown() override {
        if (host) stop_host();
        // The updater task loops for as long as its watch works, so it has to be aborted.
        if (updater_task) updater_task->abort();
    }

    ManagementHostContext context() {
        ManagementHostContext context{
            .host = ManagementHostState{administrator_table(), kHost, tree.root},
            .update_dir = tree.staging,
            .transfer = std::nullopt,
            .last_outcome = std::nullopt,
            .sessions = ManagementSessionTable{},
            .env = ManagementHostEnvironment{},
        };
        // The host's deadlines run on the manual clock, so a test can pass minutes of waiting
        // without delay.
        context.env.clock = clock;
        context.env.updater = UpdaterPaths{tree.update, tree.inbox, 0};
        context.env.reload_settings = [this]() -> std::expected<config::ManagementSettings, errors::IoError> {
            // Looked up at each reload, so a test can make the policy unreadable while the host
            // runs. The call comes from a runtime thread, which is why the flag is atomic.
            if (!policy_readable) return std::unexpected(errors::IoError::invalid("VPN management disabled"));
            return administrator_table();
        };
        // The candidate must be exactly the build that was sent; the real
        // self-test (a child process of the host's unprivileged user) has
        // tests of its own.
        context.env.self_test =
            [this](fs::path candidate,
                   ReleaseVersion expected) -> rt::Task<std::expected<ReleaseVersion, errors::IoError>> {
            std::ifstream in(candidate, std::ios::binary);
            const Bytes bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
            struct stat status {};
            const bool runnable = ::stat(candidate.c_str(), &status) == 0 && (status.st_mode & 07777) == 0755;
            // A test that sends the last chunk has to set expected_candidate first, or the
            // self-test fails. The mode must be exactly 0755, so the staged file has to be ready
            // to run.
            if (!runnable || bytes != expected_candidate || expected != kNext)
                co_return std::unexpected(errors::IoError::invalid("candidate self-test failed"));
            co_return expected;
        };
        // A fixed digest in place of the test program's own, which the health receipt must carry
        // unchanged.
        context.env.hash_executable = [] { return apply::StagingResult<Bytes32>{filled(0x77)}; };
        return context;
    }

    void start_host() { start_host(context()); }
    void start_host(ManagementHostContext ready) {
        auto [tx, rx] = rt::mpsc::channel<IncomingManagementMessage>(8);
        // Answers go through a channel without a limit, so handing one over does not hold up the
        // host when a test has not read it yet.
        auto [answers_tx, answers_rx] = rt::mpsc::unbounded_channel<Bytes>();
        auto transport = std::make_shared<AnswerRecorder>(std::move(answers_tx));
        rt::CancellationToken shutdown;
        // The host gets its own copies of the transport pointer and the token; the fixture keeps
        // the others to stall a send, read the peers and end the host.
        auto task =
            runtime.spawn(run_management_host(ManagementHostRun{std::move(ready), std::move(rx), transport, shutdown}));
        host.emplace(HostRun{clock, std::move(tx), transport, std::move(answers_rx), shutdown, std::move(task)});
    }

    // Unpacks three layers: whether block_on finished, whether the task was joined, and what the
    // host returned. The first two become an error here, so the caller sees one result.
    std::expected<void, errors::ServiceError> stop_host() {
        host->shutdown.cancel();
        auto ended = runtime.block_on(host->task.join());
        // Clears the host before returning, so TearDown does not try to stop it a second time.
        host.reset();
        if (!ended || !*ended)
            return std::unexpected(errors::ServiceError{errors::ServiceError::State{"host task failed"}});
        return **ended;
    }

    // A host ended without its shutdown, as a crash would end it.
    void kill_host() {
        // The token is not cancelled, so the host does not get to its orderly shutdown and its
        // staged files stay on disk.
        host->task.abort();
        (void)runtime.block_on(host->task.join());
        host.reset();
    }

    // The peer named here is what the transport reports as the sender. It is independent of the
    // key that signed the record, so the caller has to pass a matching pair.
    void deliver(const Bytes& record, const relay::crypto::IdentityKey& from = kAdmin) {
        auto sent = runtime.block_on(host->requests.send(IncomingManagementMessage{from.text(), record}));
        ASSERT_TRUE(sent && *sent);
    }

    std::optional<Answer> next_answer(std::chrono::milliseconds limit = std::chrono::milliseconds(10'000)) {
        // This clock hides the fixture's manual one on purpose of the limit: it has to pass in
        // real time even if no test advances the clock.
        auto clock = rt::system_clock();
        auto received = runtime.block_on(rt::timeout(*clock, limit, host->answers.receive()));
        // Empty when the runtime failed, when the limit passed or when the host closed its
        // channel; the caller cannot tell these apart.
        if (!received || !*received || !**received) return std::nullopt;
        auto bytes = std::move(***received);
        auto read = read_signed_management_record(bytes);
        EXPECT_TRUE(read) << to_string(read.error());
        if (!read) return std::nullopt;
        return Answer{bytes, read->request};
    }

    // Takes the next answer in the queue as the one to this record, so no earlier answer may be
    // left unread.
    Answer exchange(const Bytes& record, const relay::crypto::IdentityKey& from = kAdmin) {
        deliver(record, from);
        auto answer = next_answer();
        if (!answer) {
            // Reports the failure without ending the test, since ASSERT macros cannot be used in a
            // function that returns a value.
            ADD_FAILURE() << "no answer";
            return Answer{};
        }
        return *answer;
    }

    Answer open(Administrator& admin) {
        auto answer = exchange(admin.record(payload::InfoRequest{}, true), *admin.transport);
        // Later records and the manifest must carry this nonce; opening again replaces it.
        admin.boot_nonce = answer.body.boot_nonce;
        return answer;
    }

    // A started transfer; its signed manifest and digest.
    struct Begun {
        Bytes manifest_record;
        Bytes32 digest;
        Answer answer;
    };
    Begun begin(Administrator& admin, const Artifact& artifact) {
        Begun begun;
        // The manifest and the command around it carry the nonce of the same session, so the
        // administrator must have opened one before.
        begun.manifest_record = admin.manifest_record(artifact.manifest, admin.boot_nonce);
        begun.digest = artifact.digest(begun.manifest_record);
        begun.answer = exchange(admin.record(payload::BeginUpdate{begun.manifest_record}), *admin.transport);
        return begun;
    }

    Answer send_chunk(Administrator& admin, const ArtifactChunkRecord& chunk) {
        return exchange(admin.record(payload::ArtifactChunk{chunk}), *admin.transport);
    }

    static void wait_for_log(const platform::logging::TestSink& sink, std::string_view message, std::size_t count) {
        const auto until = std::chrono::steady_clock::now() + seconds(10);
        // The host logs from another thread, so the count is polled. The exact comparison
        // afterwards also catches a message that came too often.
        while (sink.count(kManagementHostLogTarget, message) < count && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        EXPECT_EQ(sink.count(kManagementHostLogTarget, message), count) << message;
    }

    // Waits until the host sleeps on no deadline of the manual clock (it
    // has handled what the last advance made due).
    void settle(std::size_t sleepers = 0) {
        const auto until = std::chrono::steady_clock::now() + seconds(10);
        // To be called before the clock is advanced as well: a deadline that the host sets after
        // the advance would count from the later time and not become due.
        while (clock->sleepers() != sleepers && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        EXPECT_EQ(clock->sleepers(), sleepers);
    }

    void set_updater_answer(std::optional<lifecycle::RootStatus> status) {
        std::lock_guard lock(updater->mutex);
        updater->answer = std::move(status);
    }

    // Members are destroyed from last to first. The tree stands before the runtime, so the folders
    // and the object itself outlive the tasks that refer to them.
    HandoffTree tree;
    // Two workers run the host and the updater while the test thread waits in block_on or polls.
    rt::Runtime runtime{rt::Runtime::multi_thread(2, "mgmt-host-test")};
    std::shared_ptr<rt::ManualClock> clock = rt::ManualClock::create();
    std::shared_ptr<UpdaterStandIn> updater = std::make_shared<UpdaterStandIn>();
    std::optional<rt::JoinHandle<void>> updater_task;
    std::optional<HostRun> host;
    std::atomic<bool> policy_readable{true};
    Bytes expected_candidate;
};

TEST_F(ManagementHostTest, HostInformationOpensTheSessionWithTheUpdatersChallenge) {
    start_host();
    Administrator admin;
    const auto answer = open(admin);
    ASSERT_TRUE(answer.body.boot_nonce.has_value());
    const auto& info = answer.info();
    EXPECT_EQ(info.release_version, kRunning);
    EXPECT_TRUE(info.helper_available);
    EXPECT_EQ(info.apply_challenge, kChallenge);
    EXPECT_EQ(info.helper_generation, kGeneration);
    EXPECT_EQ(info.challenge_remaining_seconds, 1'000u);
    EXPECT_EQ(info.update_state, 3) << "the updater's phase 1 maps to 3";
    EXPECT_FALSE(info.last_terminal.has_value());
    // Opening one session asks the updater for a challenge exactly once.
    EXPECT_EQ(updater->challenges, 1);
    // Signed by the host for the requester and its request.
    EXPECT_EQ(answer.body.host_identity, kHost.public_key().bytes());
    EXPECT_EQ(answer.body.request_id, admin.request_id);

    // An updater that stays silent: after the wait the helper is unavailable.
    set_updater_answer(std::nullopt);
    // Delivered without waiting for the answer, which cannot come before the clock is advanced
    // below.
    deliver(admin.record(payload::InfoRequest{}, true));
    // One sleeper means that the host has sent its request and now waits for the updater;
    // advancing earlier would miss that wait.
    settle(1);
    clock->advance(kChallengeAnswerWait);
    const auto silent = next_answer();
    ASSERT_TRUE(silent);
    EXPECT_FALSE(silent->info().helper_available);
    EXPECT_FALSE(silent->info().apply_challenge.has_value());
    EXPECT_EQ(silent->info().update_state, 0);
}

TEST_F(ManagementHostTest, AFullTransferIsStagedCommittedAndKeptForTheUpdaterAtShutdown) {
    start_host();
    Administrator admin;
    open(admin);
    const Artifact artifact(110'000);
    expected_candidate = artifact.executable;
    // The rows below need a first, a middle and a last chunk, so the size of the noise has to give
    // exactly three.
    ASSERT_EQ(artifact.manifest.total_chunks, 3u);
    auto begun = begin(admin, artifact);
    ASSERT_FALSE(begun.answer.rejection()) << debug_form(*begun.answer.rejection());
    EXPECT_EQ(begun.answer.ack().state, 1);
    EXPECT_EQ(begun.answer.ack().manifest_digest, begun.digest);
    EXPECT_TRUE(tree.staged(apply::kUpdateArchiveName));
    EXPECT_FALSE(fs::exists(tree.update / apply::kUpdateArchiveName)) << "never in the updater's folder";

    // The chunk rows in order; each row's answer, then the counters.
    struct Row {
        const char* name;
        std::function<ArtifactChunkRecord()> chunk;
        std::optional<R> rejection;
        std::uint32_t next_sequence;
        std::uint8_t state;
    };
    // Builds the chunk when its row runs. The digest is computed after the change, so a rejection
    // comes from the changed field and not from a chunk digest that no longer fits.
    auto with = [&](std::uint32_t sequence, auto change) {
        return [&artifact, &begun, sequence, change] {
            auto chunk = artifact.chunk(sequence, begun.digest);
            change(chunk);
            chunk.chunk_blake3 = relay::crypto::blake3_hash(chunk.data);
            return chunk;
        };
    };
    auto plain = [&](std::uint32_t sequence) { return with(sequence, [](ArtifactChunkRecord&) {}); };
    // A refused chunk leaves the counters as they were, and a chunk sent again is acknowledged
    // without being counted twice. State 1 means receiving; the last chunk moves it to 3.
    const std::vector<Row> rows{
        {"a gap before the first chunk", plain(1), R::OutOfOrder, 0, 1},
        {"an offset off the chunk grid", with(0, [](ArtifactChunkRecord& c) { c.offset = 1; }), R::InvalidOffset, 0, 1},
        {"the first chunk", plain(0), std::nullopt, 1, 1},
        {"the first chunk again", plain(0), std::nullopt, 1, 1},
        {"a gap after it", plain(2), R::OutOfOrder, 1, 1},
        {"the second chunk", plain(1), std::nullopt, 2, 1},
        {"a last chunk of full length", with(2, [&](ArtifactChunkRecord& c) { c.data.resize(kArtifactChunkBytes, 0); }),
         R::SizeMismatch, 2, 1},
        {"the last chunk unpacks and stages", plain(2), std::nullopt, 3, 3},
        {"the last chunk again", plain(2), std::nullopt, 3, 3},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        const auto answer = send_chunk(admin, row.chunk());
        EXPECT_EQ(answer.rejection(), row.rejection);
        // Resuming reports the counters without moving them, so it can be asked after each row.
        const auto resumed =
            exchange(admin.record(payload::ResumeUpdate{{artifact.manifest.transfer_id, begun.digest}}));
        ASSERT_FALSE(resumed.rejection());
        EXPECT_EQ(resumed.ack().next_sequence, row.next_sequence);
        EXPECT_EQ(
            resumed.ack().received_bytes,
            std::min<std::uint64_t>(std::uint64_t{row.next_sequence} * kArtifactChunkBytes, artifact.archive.size()));
        EXPECT_EQ(resumed.ack().state, row.state);
    }
    EXPECT_TRUE(tree.staged(apply::kCandidateName));

    const UpdateTransferRef ref{artifact.manifest.transfer_id, begun.digest};
    const auto committed = exchange(admin.record(payload::CommitUpdate{ref}));
    ASSERT_FALSE(committed.rejection()) << debug_form(*committed.rejection());
    EXPECT_EQ(committed.ack().state, 4);
    const auto request = tree.inbox_record(updater_ipc::kRequestFileName);
    ASSERT_TRUE(request.has_value());
    ASSERT_TRUE(std::holds_alternative<lifecycle::ApplyRequest>(*request));
    // The updater gets the manifest as the administrator signed it, byte for byte, so it can check
    // the signature itself.
    EXPECT_EQ(std::get<lifecycle::ApplyRequest>(*request).signed_manifest, begun.manifest_record);
    // Once the apply request is handed over, the transfer can no longer be taken back.
    EXPECT_EQ(exchange(admin.record(payload::AbortUpdate{ref})).rejection(), R::Busy);

    // stop_host destroys the HostRun, so the recorder is kept alive here for the check of the
    // peers.
    const auto transport = host->transport;
    ASSERT_TRUE(stop_host());
    // After a commit the shutdown leaves both files, because the updater still needs them.
    EXPECT_TRUE(tree.staged(apply::kUpdateArchiveName));
    EXPECT_TRUE(tree.staged(apply::kCandidateName));
    // Every answer went to the requester.
    EXPECT_THAT(transport->peers, ::testing::Each(kAdmin.text()));
    EXPECT_FALSE(transport->peers.empty());
}

TEST_F(ManagementHostTest, AWrongFinalDigestFailsTheTransferAndAbortRemovesItsFiles) {
    start_host();
    Administrator admin;
    open(admin);
    Artifact artifact(60'000);
    expected_candidate = artifact.executable;
    // Changed before the manifest is signed, so the signature is valid and each chunk's own digest
    // still fits. The error shows when the last chunk completes the archive.
    artifact.manifest.compressed_blake3 = filled(0x99);
    auto begun = begin(admin, artifact);
    ASSERT_FALSE(begun.answer.rejection());
    const UpdateTransferRef ref{artifact.manifest.transfer_id, begun.digest};
    EXPECT_FALSE(send_chunk(admin, artifact.chunk(0, begun.digest)).rejection());
    EXPECT_EQ(send_chunk(admin, artifact.chunk(1, begun.digest)).rejection(), R::ArtifactHashMismatch);
    // The failed transfer stays known in state 8 and refuses further chunks and a commit. Aborting
    // it is what clears it away.
    EXPECT_EQ(exchange(admin.record(payload::ResumeUpdate{ref})).ack().state, 8);
    EXPECT_EQ(send_chunk(admin, artifact.chunk(1, begun.digest)).rejection(), R::Busy);
    EXPECT_EQ(exchange(admin.record(payload::CommitUpdate{ref})).rejection(), R::Busy);

    const auto aborted = exchange(admin.record(payload::AbortUpdate{ref}));
    ASSERT_FALSE(aborted.rejection());
    EXPECT_EQ(aborted.ack().state, 9);
    EXPECT_FALSE(tree.staged(apply::kUpdateArchiveName));
    EXPECT_FALSE(tree.staged(apply::kCandidateName));
    // Opening again starts a new session, so the outcome belongs to the host and not to the
    // session that ran the transfer.
    const auto info = open(admin).info();
    ASSERT_TRUE(info.last_terminal.has_value());
    EXPECT_EQ(info.last_terminal->transfer_id, artifact.manifest.transfer_id);
    EXPECT_EQ(info.last_terminal->state, 9);
    EXPECT_EQ(info.update_state, 9);
    // After the abort the host no longer knows the transfer, and it answers Restarted as it would
    // for one from before a restart.
    EXPECT_EQ(exchange(admin.record(payload::ResumeUpdate{ref})).rejection(), R::Restarted);
}

TEST_F(ManagementHostTest, BeginUpdateRefusalsLeaveNoTransfer) {
    struct Case {
        const char* name;
        std::function<void(ArtifactManifestRecord&)> manifest;
        std::function<void()> arrange;
        R rejection;
    };
    const std::vector<Case> cases{
        {"expecting the previous version",
         [](auto& m) {
             m.expected_version = {0, 2, 30};
         },
         [] {}, R::VersionConflict},
        {"a build of the running version",
         [](auto& m) {
             m.desired_version = kRunning;
             // The expected version is wrong here too, yet the answer is DowngradeRejected, so
             // that check comes before the one for a version conflict.
             m.expected_version = {0, 2, 30};
         },
         [] {}, R::DowngradeRejected},
        {"an updater status without a challenge", [](auto&) {},
         [this] {
             auto status = waiting_status(0);
             // The updater is present and its status is readable, but without a challenge no
             // transfer can be tied to it.
             status.challenge.reset();
             tree.write_status(status);
         },
         R::HelperUnavailable},
        {"no updater status", [](auto&) {}, [this] { fs::remove(tree.update / updater_ipc::kStatusFileName); },
         R::HelperUnavailable},
        {"a manifest for another challenge", [](auto& m) { m.helper_challenge = filled(0x32); }, [] {},
         R::ChallengeExpired},
        {"another updater generation", [](auto& m) { m.helper_generation = kGeneration + 1; }, [] {},
         R::ChallengeExpired},
        {"a leftover archive", [](auto&) {},
         [this] { std::ofstream(tree.staging / apply::kUpdateArchiveName) << "left over"; }, R::StorageFailure},
        {"a host policy that no longer reads", [](auto&) {}, [this] { policy_readable = false; },
         R::ManagementDisabled},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        start_host();
        policy_readable = true;
        // Puts back the status that an earlier case may have changed or removed.
        tree.write_status(waiting_status());
        Administrator admin;
        open(admin);
        c.arrange();
        Artifact artifact(1'000);
        c.manifest(artifact.manifest);
        const auto begun = begin(admin, artifact);
        EXPECT_EQ(begun.answer.rejection(), c.rejection);
        const UpdateTransferRef ref{artifact.manifest.transfer_id, begun.digest};
        // Restarted is the answer for an unknown transfer, so the refused begin has left none
        // behind.
        EXPECT_EQ(exchange(admin.record(payload::ResumeUpdate{ref})).rejection(), R::Restarted);
        ASSERT_TRUE(stop_host());
        std::error_code ignored;
        fs::remove(tree.staging / apply::kUpdateArchiveName, ignored);
    }
}

TEST_F(ManagementHostTest, DeadlinesEndTheTransferAndHostInformationReportsIt) {
    // Idle for 301 s with 1,000 s of challenge left, then a challenge of
    // 100 s, which comes before the idle limit.
    struct Case {
        std::uint32_t challenge_seconds;
        seconds still_open;
        seconds ended;
    };
    // The first case ends at 299 + 2 = 301 seconds by the idle limit, the second at 99 + 1 = 100
    // seconds, when its challenge runs out.
    for (const Case c : {Case{1'000, seconds(299), seconds(2)}, Case{100, seconds(99), seconds(1)}}) {
        SCOPED_TRACE(c.challenge_seconds);
        tree.write_status(waiting_status(c.challenge_seconds));
        set_updater_answer(waiting_status(c.challenge_seconds));
        start_host();
        Administrator admin;
        open(admin);
        const Artifact artifact(60'000, 0x50);
        auto begun = begin(admin, artifact);
        ASSERT_FALSE(begun.answer.rejection());
        const UpdateTransferRef ref{artifact.manifest.transfer_id, begun.digest};
        // The transfer's deadline has to be set before the clock moves, or it would count from the
        // advanced time.
        settle(1);
        clock->advance(c.still_open);
        // Asking at 299 seconds does not restart the idle limit, as two more seconds still end the
        // transfer in the first case.
        EXPECT_FALSE(exchange(admin.record(payload::ResumeUpdate{ref})).rejection());
        clock->advance(c.ended);
        // No sleeper is left once the host has woken and ended the transfer, so the files can be
        // checked without a race.
        settle(0);
        const auto info = open(admin).info();
        EXPECT_FALSE(tree.staged(apply::kUpdateArchiveName));
        ASSERT_TRUE(info.last_terminal.has_value());
        EXPECT_EQ(info.last_terminal->state, 8);
        // The outcome carries the rejection in its recorded form, one above the enum value.
        EXPECT_EQ(info.last_terminal->rejection, static_cast<std::uint8_t>(R::TimedOut) + 1);
        EXPECT_EQ(info.update_state, 8);
        EXPECT_EQ(exchange(admin.record(payload::ResumeUpdate{ref})).rejection(), R::Restarted);
        ASSERT_TRUE(stop_host());
    }
}

TEST_F(ManagementHostTest, ARestartedHostCleansUpAndAnswersFollowUpsWithRestarted) {
    start_host();
    Administrator admin;
    open(admin);
    const Artifact artifact(60'000);
    auto begun = begin(admin, artifact);
    ASSERT_FALSE(begun.answer.rejection());
    EXPECT_FALSE(send_chunk(admin, artifact.chunk(0, begun.digest)).rejection());
    // Stands for a hand-off file that was being written when the host crashed.
    std::ofstream(tree.inbox / updater_ipc::kPendingFileName) << "torn";
    kill_host();
    // The crash left the archive in place, so its absence further down is the work of the new
    // host's start.
    ASSERT_TRUE(tree.staged(apply::kUpdateArchiveName));

    start_host();
    const UpdateTransferRef ref{artifact.manifest.transfer_id, begun.digest};
    // The old boot is gone: without a session the follow-up is not answered.
    platform::logging::TestSink sink;
    deliver(admin.record(payload::ResumeUpdate{ref}));
    // Seeing the log line first means that the host is past its start, so the checks of the
    // removed files do not race with the cleaning.
    wait_for_log(sink, "management request rejected", 1);
    EXPECT_FALSE(next_answer(std::chrono::milliseconds(100)));
    EXPECT_FALSE(tree.staged(apply::kUpdateArchiveName));
    EXPECT_FALSE(fs::exists(tree.inbox / updater_ipc::kPendingFileName));
    open(admin);
    // With a new session the same question is answered, and it tells the administrator that the
    // transfer did not survive.
    EXPECT_EQ(exchange(admin.record(payload::ResumeUpdate{ref})).rejection(), R::Restarted);
}

TEST_F(ManagementHostTest, AReplayedBeginGetsTheCachedAnswerAndIsStaleAfterAReopen) {
    start_host();
    Administrator admin;
    open(admin);
    const Artifact artifact(1'000);
    const Bytes manifest = admin.manifest_record(artifact.manifest, admin.boot_nonce);
    // Built by hand and not through begin(), because the very same bytes have to be sent more than
    // once.
    const Bytes recorded = admin.record(payload::BeginUpdate{manifest});
    const auto first = exchange(recorded);
    ASSERT_FALSE(first.rejection());
    // The same record again: the same answer, byte for byte; handled a
    // second time it would have found its own transfer and been Busy.
    EXPECT_EQ(exchange(recorded).bytes, first.bytes);

    // An earlier sequence, or the same one with another body, is a replay.
    --admin.sequence;
    // The begin used sequence 1. Stepping back to 0 makes record() count up to 1 again, so the
    // number is the same but the body is not.
    EXPECT_EQ(exchange(admin.record(payload::InfoRequest{})).rejection(), R::ReplayRejected);
    open(admin);
    // The host is the same, but the record carries the nonce of the earlier opening, which the new
    // one has replaced. The cached answer is gone with it.
    EXPECT_EQ(exchange(recorded).rejection(), R::StaleBoot);
}

TEST_F(ManagementHostTest, AnAnswerNotSentInTenSecondsIsDroppedAndNotCached) {
    start_host();
    Administrator admin;
    open(admin);
    platform::logging::TestSink sink;
    // Set after the opening, whose answer must still get through, so that the stall hits the
    // resume.
    host->transport->stall_next = true;
    const Bytes record = admin.record(payload::ResumeUpdate{{filled(1), filled(2)}});
    deliver(record);
    settle(1);
    // Stops one second before the limit, where the send must still be waiting and nothing may be
    // logged.
    clock->advance(kAnswerSendLimit - seconds(1));
    EXPECT_EQ(sink.count(kManagementHostLogTarget, "management response deadline elapsed"), 0u);
    clock->advance(seconds(1));
    wait_for_log(sink, "management response deadline elapsed", 1);
    EXPECT_FALSE(next_answer(std::chrono::milliseconds(100)));
    // The repeat finds no answer kept for it.
    EXPECT_EQ(exchange(record).rejection(), R::Busy);
}

TEST_F(ManagementHostTest, TheStartConfirmsTheHealthOfAFreshInstall) {
    // Has to be in place before the host starts, since confirming a new install is part of the
    // start. Phase 3 comes with a transfer id and a health nonce but no challenge.
    tree.write_status(lifecycle::RootStatus{.generation = 9,
                                            .state = 3,
                                            .challenge = std::nullopt,
                                            .challenge_remaining_seconds = 0,
                                            .transfer_id = filled(0x61),
                                            .health_nonce = filled(0x62),
                                            .rejection = std::nullopt});
    start_host();
    Administrator admin;
    const auto info = open(admin).info();
    // The updater's phase 3 is reported as 5, as its phase 1 is reported as 3.
    EXPECT_EQ(info.update_state, 5);
    // The answer to the opening has arrived, so the start is over and the receipt must already be
    // in the inbox.
    const auto record = tree.inbox_record(updater_ipc::kHealthFileName);
    ASSERT_TRUE(record.has_value());
    const auto* receipt = std::get_if<lifecycle::SignedHostHealthReceipt>(&*record);
    ASSERT_NE(receipt, nullptr);
    EXPECT_EQ(receipt->transfer_id, filled(0x61));
    // The updater's nonce comes back unchanged, which ties the receipt to this one install.
    EXPECT_EQ(receipt->health_nonce, filled(0x62));
    EXPECT_EQ(receipt->host_identity, kHost.public_key().bytes());
    EXPECT_EQ(receipt->executable_blake3, filled(0x77));
    EXPECT_EQ(receipt->release_version, kRunning);
    // The signature covers the BLAKE3 digest of the body, not the body itself, and has to match
    // the host's identity key.
    EXPECT_TRUE(relay::crypto::verify_ed25519_signature(kHost.public_key(), receipt->signature,
                                                        relay::crypto::blake3_hash(receipt->body)));
}

TEST_F(ManagementHostTest, ALostRequestChannelEndsTheTaskAndRemovesStagedFiles) {
    start_host();
    Administrator admin;
    open(admin);
    const Artifact artifact(1'000);
    ASSERT_FALSE(begin(admin, artifact).answer.rejection());
    { auto dropped = std::move(host->requests); }
    // Destroying the moved-out sender closes the request channel. The host must then end by
    // itself, as its shutdown token has not been cancelled.
    auto ended = runtime.block_on(host->task.join());
    // The task has been joined, so the host is cleared to keep TearDown from stopping it again.
    host.reset();
    ASSERT_TRUE(ended && *ended);
    ASSERT_FALSE(**ended);
    const auto* state = std::get_if<errors::ServiceError::State>(&(**ended).error().kind);
    ASSERT_NE(state, nullptr);
    EXPECT_EQ(state->text, "management receiver closed");
    // This transfer was never committed, so its archive is removed, unlike the committed one that
    // a shutdown keeps.
    EXPECT_FALSE(tree.staged(apply::kUpdateArchiveName));
}

}  // namespace
}  // namespace korvane::mesh_vpn::management
