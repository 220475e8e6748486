// The updater hand-off as it runs in production: in a private mount
// namespace a root-owned 0755 tmpfs sits under /var/lib, with the update
// directory in it and the inbox owned by the unprivileged host user
// (65534), as whom the host side runs. The status read against unsafe
// folders and files, the inbox writes with a leftover pending file, the
// directory watch woken by a rename, and the candidate self-test with the
// real korvane-host and with stand-ins that misbehave.
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <functional>
#include <thread>

#include "mesh_vpn/management/apply/staging.hpp"
#include "mesh_vpn/management/updater_ipc/updater_ipc.hpp"
#include "platform/runtime/runtime.hpp"
#include "support/read_file.hpp"
#include "support/update_artifacts.hpp"

namespace {

using korvane::mesh_vpn::errors::IoError;
using korvane::mesh_vpn::management::LifecycleRecord;
using korvane::mesh_vpn::management::ReleaseVersion;
using korvane::platform::runtime::ManualClock;
using korvane::platform::runtime::Runtime;
namespace apply = korvane::mesh_vpn::management::apply;
namespace ipc = korvane::mesh_vpn::management::updater_ipc;
namespace lifecycle = korvane::mesh_vpn::management::lifecycle;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr uid_t kHostUser = 65534;
const fs::path kUpdate = std::string(ipc::kUpdateDirectory);
const fs::path kInbox = std::string(ipc::kInbox);
const std::string kProgram = std::string(KORVANE_BINARY_DIR) + "/mesh-vpn/korvane-host";

using Bytes = std::vector<std::uint8_t>;

void write_bytes(const fs::path& path, const Bytes& bytes, mode_t mode = 0644) {
    // Removing first gives a new file, so owner, mode and extra links of an old one do not carry
    // over, and a symbolic link is replaced rather than written through. The chmod afterwards sets
    // the mode whatever the umask is.
    fs::remove(path);
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    ::chmod(path.c_str(), mode);
}

Bytes encoded(const LifecycleRecord& record) {
    // A record the encoder refuses makes value() throw, which in_handoff_tree turns into a test
    // failure.
    return korvane::mesh_vpn::management::encode_update_handoff(record).value();
}

std::string text_of(const IoError& error) {
    return korvane::mesh_vpn::errors::to_string(error);
}

// Runs `body` in a forked child with a private mount namespace holding the
// hand-off tree; the child's failures fail the calling test. Empty when it
// ran, else why not.
std::string in_handoff_tree(const std::function<void()>& body) {
    if (::geteuid() != 0) return "a private mount namespace needs root";
    // Output still buffered at the fork would exist in both processes and be printed twice.
    std::fflush(nullptr);
    const pid_t child = ::fork();
    if (child < 0) return std::string("fork: ") + std::strerror(errno);
    if (child == 0) {
        // Exit code 77 means that the tree could not be set up. The parent turns it into a skip,
        // apart from 1 for failed checks.
        if (::unshare(CLONE_NEWNS) != 0) ::_exit(77);
        // The new namespace may still share mount events with the old one. Making the mounts
        // private first keeps the tmpfs below from appearing on the machine's real /var/lib.
        if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) ::_exit(77);
        if (::mount("korvane-update-test", "/var/lib", "tmpfs", MS_NOSUID | MS_NODEV, "mode=0755") != 0) ::_exit(77);
        try {
            fs::create_directory(kUpdate);
            ::chmod(kUpdate.c_str(), 0755);
            fs::create_directory(kInbox);
            ::chmod(kInbox.c_str(), 0755);
            // Only the inbox goes to the host user; the update directory above it stays with root.
            if (::chown(kInbox.c_str(), kHostUser, kHostUser) != 0) ::_exit(77);
            // Failures recorded before the fork are copied into the child. In that case the body
            // is not run and the child ends with 1.
            if (!::testing::Test::HasFailure()) body();
        } catch (const std::exception& error) {
            ADD_FAILURE() << "the test body threw: " << error.what();
        }
        // _exit runs no exit handlers and flushes nothing, so messages of failed checks have to be
        // written out by hand.
        std::fflush(nullptr);
        ::_exit(::testing::Test::HasFailure() ? 1 : 0);
    }
    int status = 0;
    // A signal may interrupt the wait, in which case it is repeated.
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    if (WIFEXITED(status) && WEXITSTATUS(status) == 77) return "the private mount namespace could not be made";
    // The child's failures live in its own memory, so only the exit code can carry them over. A
    // crash in the body, which gives no normal exit, counts as a failure too.
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) ADD_FAILURE() << "the test body in the namespace failed";
    return {};
}

// The host's user for the scope (the saved uid stays root, so the test can
// set up again afterwards).
struct AsHostUser {
    AsHostUser() {
        // The group changes first, because without root's privileges the process could no longer
        // take on a new group id.
        EXPECT_EQ(::setresgid(kHostUser, kHostUser, 0), 0);
        EXPECT_EQ(::setresuid(kHostUser, kHostUser, 0), 0);
    }
    ~AsHostUser() {
        // The saved uid of 0 permits the way back. The user is restored before the group, in
        // reverse order of the constructor.
        EXPECT_EQ(::setresuid(0, 0, 0), 0);
        EXPECT_EQ(::setresgid(0, 0, 0), 0);
    }
};

// Variadic: the body's commas reach the macro as separate arguments.
#define RUN_IN_HANDOFF_TREE(...)                              \
    do {                                                      \
        const std::string why = in_handoff_tree(__VA_ARGS__); \
        if (!why.empty()) GTEST_SKIP() << why;                \
    } while (false)

// Flattens the nested result into one string for comparison: the outer layer says whether the job
// ran, the next whether the read succeeded, and the innermost is the record. Status generation 9
// becomes "status 9".
std::string status_outcome() {
    Runtime runtime(Runtime::current_thread());
    auto joined = runtime.block_on(ipc::read_updater_status());
    // Each layer is tested before the next is opened, since reading the value of a failed result
    // is not allowed.
    if (!joined) return "job failed";
    if (!*joined) return "error: " + text_of(joined->error());
    const auto* status = std::get_if<lifecycle::RootStatus>(&**joined);
    return status ? "status " + std::to_string(status->generation) : "another record";
}

// One way of disturbing a valid setup and the text status_outcome must then give. With an empty
// `expected`, the text is taken from the system for `error_number`, so it does not depend on the
// wording of the C library.
struct StatusCase {
    const char* name;
    std::function<void()> arrange;  // run as root after a valid status file is in place
    std::string expected;           // "" for the system error text of `error_number`
    int error_number = 0;
};

TEST(UpdaterStatus, IsTrustedOnlyThroughRootOwnedFoldersAndFiles) {
    RUN_IN_HANDOFF_TREE([] {
        const fs::path status = kUpdate / "status.rlqx";
        Bytes exact = encoded(lifecycle::RootStatus{.generation = 9});
        // Padded with zeros to the largest size still accepted; the next case adds one byte to the
        // same record.
        exact.resize(4'096, 0);
        // Each entry breaks one condition and leaves the rest valid, so its error points to a
        // single check. Owner and mode count for the folders as well as the file, including
        // /var/lib above the update directory. The file must also be a regular one with a single
        // link and no set-user-ID bit.
        const std::vector<StatusCase> cases = {
            {"valid", [] {}, "status 9"},
            {"exactly_4096_bytes", [&] { write_bytes(status, exact); }, "status 9"},
            {"4097_bytes",
             [&] {
                 Bytes over = exact;
                 over.push_back(0);
                 write_bytes(status, over);
             },
             "error: management record exceeds its encoded limit"},
            {"group_writable_folder", [] { ::chmod(kUpdate.c_str(), 0775); },
             "error: unsafe update directory ownership or permissions"},
            {"world_writable_folder_above", [] { ::chmod("/var/lib", 0757); },
             "error: unsafe update directory ownership or permissions"},
            {"folder_not_owned_by_root", [] { (void)::chown(kUpdate.c_str(), kHostUser, 0); },
             "error: unsafe update directory ownership or permissions"},
            {"linked_folder",
             [] {
                 // The real folder keeps its contents, owner and mode, so following the link would
                 // reach a perfectly good status. The walk must stop at the link itself.
                 fs::rename(kUpdate, "/var/lib/real-update");
                 fs::create_directory_symlink("/var/lib/real-update", kUpdate);
             },
             "", ENOTDIR},
            {"linked_status_file",
             [&] {
                 // Here the link is the last component and its target is again a valid file, so
                 // the error comes from the refusal to follow links.
                 fs::rename(status, "/var/lib/korvane-host-update/status.real");
                 fs::create_symlink("status.real", status);
             },
             "", ELOOP},
            {"two_links", [&] { fs::create_hard_link(status, kUpdate / "status.copy"); },
             "error: unsafe update file ownership or permissions"},
            {"group_writable_file", [&] { ::chmod(status.c_str(), 0664); },
             "error: unsafe update file ownership or permissions"},
            {"set_user_id_file", [&] { ::chmod(status.c_str(), 04644); },
             "error: unsafe update file ownership or permissions"},
            {"file_of_the_host_user", [&] { (void)::chown(status.c_str(), kHostUser, kHostUser); },
             "error: unsafe update file ownership or permissions"},
            {"a_folder_in_its_place",
             [&] {
                 // The folder is empty and owned by root, so its file type is what gets it
                 // refused.
                 fs::remove(status);
                 fs::create_directory(status);
             },
             "error: unsafe update file ownership or permissions"},
            {"missing", [&] { fs::remove(status); }, "", ENOENT},
            {"not_a_record", [&] { write_bytes(status, Bytes(100, 7)); }, "not RLQX"},
        };
        for (const auto& c : cases) {
            SCOPED_TRACE(c.name);
            // A fresh tree for each case.
            fs::remove_all("/var/lib/real-update");
            // The link has to go before the paths below it are used, as its target was deleted in
            // the line above.
            if (fs::is_symlink(kUpdate)) fs::remove(kUpdate);  // a link from an earlier case
            // An earlier case may have left a folder under this name, which remove_all deals with
            // as well as a file.
            fs::remove_all(kUpdate / "status.rlqx");
            fs::remove(kUpdate / "status.real");
            // A second name left over here would not matter for the new file, but creating the
            // hard link again would fail.
            fs::remove(kUpdate / "status.copy");
            fs::create_directories(kUpdate);
            ::chmod("/var/lib", 0755);
            ::chmod(kUpdate.c_str(), 0755);
            (void)::chown(kUpdate.c_str(), 0, 0);
            // Written while still root, so the file belongs to root with mode 0644, the state each
            // case starts from.
            write_bytes(status, encoded(lifecycle::RootStatus{.generation = 9}));
            c.arrange();
            std::string got;
            {
                // Only the read runs as the host's user. Leaving this scope brings root back,
                // which the next round needs for its setup.
                AsHostUser host;
                got = status_outcome();
            }
            if (c.expected.empty()) {
                EXPECT_EQ(got, "error: " + std::string(std::strerror(c.error_number)));
            } else if (c.expected == "not RLQX") {
                // The wording of the reader's error is left open. It must merely not be the
                // ownership error, which shows that the file passed those checks and its contents
                // were judged.
                EXPECT_TRUE(got.starts_with("error: ")) << got;
                EXPECT_NE(got, "error: unsafe update file ownership or permissions");
            } else {
                EXPECT_EQ(got, c.expected);
            }
        }
    });
}

TEST(UpdaterStatus, TheWalkRefusesRelativeAndDottedPaths) {
    // The second path would lead to the same folder if resolved. It is refused for its form, since
    // dotted components are not worked out but rejected.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"var/lib", "update directory must be absolute"},
        {"/var/../var/lib", "invalid update directory component"},
        {"/var/./lib", "invalid update directory component"},
    };
    for (const auto& [path, expected] : cases) {
        auto opened = apply::open_update_directory(path, 0);
        ASSERT_FALSE(opened.has_value()) << path;
        EXPECT_EQ(text_of(opened.error()), expected) << path;
    }
    // Any folder that passes the walk will do here; the names are refused for their form, whether
    // or not such a file exists.
    auto root_owned = apply::open_update_directory("/usr/bin", 0);
    ASSERT_TRUE(root_owned.has_value());
    for (const char* name : {"", ".", "..", "a/b"}) {
        auto file = apply::open_update_file(*root_owned, name);
        ASSERT_FALSE(file.has_value()) << name;
        EXPECT_EQ(text_of(file.error()), "update filename must be a single fixed component") << name;
    }
}

TEST(UpdaterInbox, WritesRecordsAndALeftoverPendingFileNoLongerBlocksThem) {
    RUN_IN_HANDOFF_TREE([] {
        const fs::path pending = kInbox / "record.pending";
        const LifecycleRecord apply_request = lifecycle::ChallengeRequest{};
        {
            // As the host's user, the leftover file belongs to the writer, which is the condition
            // for clearing it away.
            AsHostUser host;
            // A failed earlier write of the host left its pending file.
            std::ofstream(pending) << "torn";
            ASSERT_TRUE(ipc::write_challenge_request().has_value());
            EXPECT_FALSE(fs::exists(pending));
            const auto request = korvane::test_support::read_file(kInbox / "request.rlqx");
            // Compared byte for byte with a fresh encoding, so no remains of "torn" can be in the
            // file.
            EXPECT_EQ(Bytes(request.begin(), request.end()), encoded(lifecycle::ChallengeRequest{}));

            // The writer takes a record of another kind as well. A probe differs from the
            // challenge request, so a record landing in the wrong file would be seen.
            const LifecycleRecord probe = lifecycle::ExecutableProbe{{1, 2, 3}, 1, 1};
            std::ofstream(pending) << "torn";
            ASSERT_TRUE(ipc::write_health_receipt(probe).has_value());
            const auto health = korvane::test_support::read_file(kInbox / "health.rlqx");
            EXPECT_EQ(Bytes(health.begin(), health.end()), encoded(probe));
            EXPECT_FALSE(fs::exists(pending));
            struct stat status {};
            ASSERT_EQ(::stat((kInbox / "health.rlqx").c_str(), &status), 0);
            // The record is readable and writable by its owner alone, although the test sets no
            // umask of its own here.
            EXPECT_EQ(status.st_mode & 0777, 0600u);
            EXPECT_EQ(status.st_uid, kHostUser);
        }
        // A pending file that is not the host's own (another user's, or a
        // link) is left alone and the write fails with the request intact.
        std::ofstream(pending) << "someone else's";
        {
            AsHostUser host;
            // The pending file now belongs to root. The host owns the inbox and could remove the
            // file by the folder's permissions, so file_exists shows that the writer declines to
            // do so.
            auto refused = ipc::write_apply_request(lifecycle::ExecutableProbe{{9, 9, 9}, 1, 1});
            ASSERT_FALSE(refused.has_value());
            EXPECT_EQ(refused.error().code, std::errc::file_exists);
        }
        EXPECT_EQ(korvane::test_support::read_file(pending), "someone else's");
        fs::remove(pending);
        // The link's target does not exist. A writer that followed it would try to create a file
        // outside the inbox.
        fs::create_symlink("/var/lib/elsewhere", pending);
        {
            AsHostUser host;
            EXPECT_FALSE(ipc::write_apply_request(apply_request).has_value());
        }
        // Still a link, so it was neither replaced nor removed.
        EXPECT_TRUE(fs::is_symlink(pending));
        const auto request = korvane::test_support::read_file(kInbox / "request.rlqx");
        // The request written first is still in place. The refused probe with version 9.9.9 has
        // different bytes and would show here.
        EXPECT_EQ(Bytes(request.begin(), request.end()), encoded(lifecycle::ChallengeRequest{}));
    });
}

TEST(UpdaterWatch, RenamingTheStatusIntoPlaceWakesTheWait) {
    RUN_IN_HANDOFF_TREE([] {
        Runtime runtime(Runtime::current_thread());
        // The coroutine starts from a temporary lambda, which lives until block_on returns. It
        // captures nothing, so no reference can go stale.
        auto outcome = runtime.block_on([]() -> korvane::platform::runtime::Task<std::string> {
            auto watch = ipc::watch_update_directory(kUpdate);
            if (!watch) co_return "watch: " + text_of(watch.error());
            // Written outside the watched folder, so only the rename is seen.
            write_bytes("/var/lib/status.new", encoded(lifecycle::RootStatus{.generation = 1}));
            // Spawned rather than awaited, because this coroutine must go on to do the rename
            // while the wait is pending.
            auto wait = korvane::platform::runtime::spawn(ipc::wait_update_directory_event(*watch));
            // The runtime has one thread, so the spawned wait runs only when this coroutine gives
            // way. The two yields let it begin waiting before the rename.
            co_await korvane::platform::runtime::yield_now();
            co_await korvane::platform::runtime::yield_now();
            // Without this check, a wait that returned at once would pass as one woken by the
            // rename.
            if (wait.is_finished()) co_return "woke before the rename";
            // Both paths lie on the same tmpfs, so the file moves in a single step and appears in
            // the watched folder complete.
            fs::rename("/var/lib/status.new", kUpdate / "status.rlqx");
            auto woke = co_await wait.join();
            if (!woke || !*woke) co_return "wait failed";
            co_return "woke";
        }());
        ASSERT_TRUE(outcome.has_value());
        EXPECT_EQ(*outcome, "woke");
        // No watch on a missing folder or through a link.
        EXPECT_FALSE(ipc::watch_update_directory("/var/lib/not-there").has_value());
        // The link points to the very folder that was watched successfully above, so only its
        // being a link can cause the refusal.
        fs::create_directory_symlink(kUpdate, "/var/lib/update-link");
        EXPECT_FALSE(ipc::watch_update_directory("/var/lib/update-link").has_value());
    });
}

// ---- Candidate self-test ------------------------------------------------------

constexpr ReleaseVersion kExpected{0, 2, 31};

// Gives either "passed" with the version from the probe, such as "passed 0.2.31", or the error
// text alone. The tool argument is left at its default by the callers here.
std::string self_test_outcome(const fs::path& candidate, ipc::SelfTestTool tool = {}) {
    Runtime runtime(Runtime::multi_thread(1, "self-test"));
    auto joined = runtime.block_on(ipc::run_candidate_self_test(candidate, kExpected, std::move(tool)));
    if (!joined) return "job failed";
    if (!*joined) return text_of(joined->error());
    const auto& v = **joined;
    return "passed " + std::to_string(v.major) + "." + std::to_string(v.minor) + "." + std::to_string(v.patch);
}

// A stand-in candidate in the staging folder: a shell script that runs
// `body` (absolute program paths: the candidate gets no environment).
fs::path stand_in(const fs::path& folder, const std::string& body) {
    const fs::path path = folder / "korvane-host.candidate";
    // The earlier candidate is removed and not overwritten, so the real program staged before is
    // replaced by a new file.
    fs::remove(path);
    // The stream is a temporary and closes at the end of this statement. Linux refuses to execute
    // a file that is still open for writing.
    std::ofstream(path) << "#!/bin/sh\n" << body << "\n";
    ::chmod(path.c_str(), 0755);
    return path;
}

TEST(CandidateSelfTest, TheRealProgramPassesAndStandInsFail) {
    RUN_IN_HANDOFF_TREE([] {
        // The built program, staged below the way an update stages it. The
        // sanitizer build is over a gigabyte, so one copy of it is held at
        // a time, and none once it is staged (the staged one is in memory
        // too, on the tmpfs), beside tests running in parallel.
        Bytes payload;
        {
            std::error_code error;
            // Read while still root, since the build folder need not be open to the host's user.
            payload.resize(fs::file_size(kProgram, error));
            ASSERT_FALSE(error) << error.message();
            ASSERT_FALSE(payload.empty());
            std::ifstream in(kProgram, std::ios::binary);
            ASSERT_TRUE(in.read(reinterpret_cast<char*>(payload.data()), static_cast<std::streamsize>(payload.size())));
        }
        AsHostUser host;
        // With umask 077, a folder requested with mode 0777 would come out as 0700. The mask
        // belongs to the whole process and is put back right after the call.
        const mode_t previous = ::umask(077);
        auto staging = ipc::prepare_staging_folder();
        ::umask(previous);
        ASSERT_TRUE(staging.has_value()) << text_of(staging.error());
        struct stat status {};
        ASSERT_EQ(::stat(staging->c_str(), &status), 0);
        // The mask 07777 includes the set-ID and sticky bits, so these must be clear as well.
        EXPECT_EQ(status.st_mode & 07777, 0700u);
        EXPECT_EQ(status.st_uid, kHostUser);

        {
            // The inner scope frees the compressed copy as soon as the candidate is unpacked. The
            // manifest is built from both byte sequences, so the payload must last until then.
            const Bytes archive = korvane::test_support::gzip_member(payload, 1);
            write_bytes(*staging / "update.gz", archive, 0600);
            const auto unpacked =
                apply::unpack_candidate_job(*staging, korvane::test_support::manifest_for(archive, payload));
            ASSERT_TRUE(unpacked.has_value()) << debug_form(unpacked.error());
        }
        // Swapping with an empty vector releases the memory at once, whereas clear() would keep
        // the capacity.
        Bytes().swap(payload);
        fs::remove(*staging / "update.gz");
        EXPECT_EQ(self_test_outcome(*staging / "korvane-host.candidate"), "passed 0.2.31");

        // Each stand-in prints its own probe file.
        int probes = 0;
        // The counter gives each probe a file of its own. The files are all written while the case
        // table is built, before the first script runs, so a shared name would leave only the last
        // record.
        auto probe_file = [&](const LifecycleRecord& record) {
            const fs::path file = *staging / ("probe-" + std::to_string(++probes));
            write_bytes(file, encoded(record));
            return "/bin/cat '" + file.string() + "'";
        };
        const LifecycleRecord good = lifecycle::ExecutableProbe{kExpected, 1, 1};
        // The good probe passes, which shows that the scripts as such are acceptable. After that
        // come output of 4,097 bytes, a good probe followed by exit code 1 or by death from a
        // signal, and well-formed records with another management version, another release or
        // another kind.
        const std::vector<std::pair<std::string, std::string>> cases = {
            {probe_file(good), "passed 0.2.31"},
            {"/usr/bin/head -c 4097 /dev/zero", "candidate self-test failed"},
            {probe_file(good) + "; exit 1", "candidate self-test failed"},
            {probe_file(good) + "; kill -9 $$", "candidate self-test failed"},
            {probe_file(lifecycle::ExecutableProbe{kExpected, 1, 2}), "candidate self-test does not match manifest"},
            {probe_file(lifecycle::ExecutableProbe{{0, 2, 30}, 1, 1}), "candidate self-test does not match manifest"},
            {probe_file(lifecycle::ChallengeRequest{}), "candidate self-test does not match manifest"},
        };
        for (const auto& [body, expected] : cases) {
            EXPECT_EQ(self_test_outcome(stand_in(*staging, body)), expected) << body;
        }
        // Output that is no record gives the reader's text.
        const auto garbage = self_test_outcome(stand_in(*staging, "echo hello"));
        // The exact text is left open. It must be neither a success nor one of the self-test's own
        // messages.
        EXPECT_FALSE(garbage.starts_with("passed") || garbage.starts_with("candidate")) << garbage;
    });
}

TEST(CandidateSelfTest, ACandidateStillRunningAtTheLimitIsKilled) {
    RUN_IN_HANDOFF_TREE([] {
        AsHostUser host;
        auto staging = ipc::prepare_staging_folder();
        ASSERT_TRUE(staging.has_value());
        const fs::path pid_file = *staging / "pid";
        // The shell writes its process id and then becomes the sleep through exec, so the id in
        // the file is that of the process to be killed.
        const auto candidate = stand_in(*staging, "echo $$ > '" + pid_file.string() + "'\nexec /bin/sleep 11");
        // The limit runs on this hand-driven clock, so the test does not have to wait for it in
        // real time.
        auto clock = ManualClock::create();
        Runtime runtime(Runtime::multi_thread(1, "self-test"));
        // The runtime's worker thread carries the run forward while this thread polls below, for
        // at most 500 rounds of 10 ms, about 5 seconds.
        auto run = runtime.spawn(ipc::run_candidate_self_test(candidate, kExpected, ipc::SelfTestTool{clock}));
        // Real time, bounded, until the run waits on its limit and the
        // stand-in has started.
        for (int i = 0; i < 500 && (clock->sleepers() == 0 || korvane::test_support::read_file(pid_file).empty()); ++i)
            std::this_thread::sleep_for(10ms);
        // Moving the clock before the run waits on it would leave the limit starting from a later
        // time, so this must hold first.
        ASSERT_EQ(clock->sleepers(), 1u);
        // At 9,999 ms the run must still be waiting; one more millisecond completes the 10 seconds
        // and ends it.
        clock->advance(9999ms);
        EXPECT_EQ(clock->sleepers(), 1u);
        clock->advance(1ms);
        auto joined = runtime.block_on(run.join());
        ASSERT_TRUE(joined.has_value() && joined->has_value());
        ASSERT_FALSE(**joined);
        EXPECT_EQ(text_of((*joined)->error()), "candidate self-test timed out");
        EXPECT_EQ((*joined)->error().code, std::errc::timed_out);
        const pid_t child = std::stoi(korvane::test_support::read_file(pid_file));
        // Signal 0 is not delivered but only tests whether the process exists. ESRCH requires that
        // the child was also waited for, as a killed process not yet collected still counts as
        // existing.
        EXPECT_NE(::kill(child, 0), 0);
        EXPECT_EQ(errno, ESRCH);
    });
}

TEST(CandidateSelfTest, IsRefusedToRoot) {
    // The condition is about being root, as opposed to the other self-test cases, which change to
    // the host's user first. No mount namespace is needed because the call ends before touching
    // the file system tree.
    if (::geteuid() != 0) GTEST_SKIP() << "needs root";
    // Nothing is started: the path does not even exist.
    Runtime runtime(Runtime::current_thread());
    auto joined = runtime.block_on(ipc::run_candidate_self_test("/nonexistent/candidate", kExpected));
    ASSERT_TRUE(joined.has_value());
    ASSERT_FALSE(joined->has_value());
    // A missing file would give a different error, so this text shows that the user is checked
    // before the candidate.
    EXPECT_EQ(text_of(joined->error()), "staged executable self-test requires an unprivileged host");
    EXPECT_EQ(joined->error().code, std::errc::permission_denied);
}

}  // namespace
