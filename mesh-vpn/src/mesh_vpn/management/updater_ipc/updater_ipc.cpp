/*
 * Exchanges hand-off records with the updater through files and checks a candidate build by
 * running it. Status reads go through a checked directory handle and the record decoder, and the
 * inbox writes share one helper. The directory watch and the self-test loop the same way: arm the
 * descriptor, try the call, and sleep on a wake only when there is nothing yet. Only
 * read_updater_status moves its file work to the blocking pool; the writes and
 * prepare_staging_folder block their caller.
 */
#include "mesh_vpn/management/updater_ipc/updater_ipc.hpp"

#include <fcntl.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <optional>

#include "mesh_vpn/management/handoff_file.hpp"
#include "mesh_vpn/native_home/linux/resolver/child_process.hpp"
#include "platform/runtime/notify.hpp"
#include "platform/runtime/runtime.hpp"

namespace korvane::mesh_vpn::management::updater_ipc {

namespace {

using errors::IoCause;
using errors::IoError;
using native_home::linux::resolver::ChildProcess;
using native_home::linux::resolver::ChildSetup;
using native_home::linux::resolver::Watched;
using platform::io::OwnedFd;
using platform::runtime::Notify;
using platform::runtime::Task;

constexpr std::string_view kSelfTestFailed = "candidate self-test failed";
constexpr std::string_view kSelfTestMismatch = "candidate self-test does not match manifest";

// An error of ours with a system error kind (permission denied, timed out).
IoError described(std::errc kind, std::string_view text) {
    return {std::make_error_code(kind), std::make_shared<const IoCause>(IoCause{IoCause::Invalid{std::string(text)}})};
}

std::unexpected<IoError> failure(std::string_view text) {
    return std::unexpected(IoError::invalid(std::string(text)));
}

// A signal that interrupts the read is no result, so the read starts again. Other failures come
// back as -1 with errno untouched, which callers test for EAGAIN.
ssize_t read_retrying(int fd, std::uint8_t* into, std::size_t size) {
    for (;;) {
        const ssize_t got = ::read(fd, into, size);
        if (got >= 0 || errno != EINTR) return got;
    }
}

std::expected<LifecycleRecord, IoError> decode(std::span<const std::uint8_t> bytes) {
    auto record = read_update_handoff(bytes);
    if (!record) return failure(to_string(record.error()));
    return std::move(*record);
}

// A "record.pending" that a failed write of this user left behind.
void remove_leftover_pending(const std::filesystem::path& inbox) {
    const auto pending = inbox / kPendingFileName;
    struct stat status {};
    // lstat looks at the name itself, so a link is not taken for the file it points to and stays
    // where it is. A missing file ends here too.
    if (::lstat(pending.c_str(), &status) != 0) return;
    if (S_ISREG(status.st_mode) && status.st_uid == ::geteuid()) (void)::unlink(pending.c_str());
}

std::expected<void, IoError> write_inbox_record(const std::filesystem::path& inbox, std::string_view name,
                                                const LifecycleRecord& record) {
    remove_leftover_pending(inbox);
    return persist_update_handoff(inbox, name, record);
}

}  // namespace

std::expected<LifecycleRecord, IoError> read_update_status_file(const apply::UpdateDirectory& directory,
                                                                std::string_view name) {
    auto file = apply::open_update_file(directory, name);
    if (!file) return std::unexpected(std::move(file.error()));
    // Opened non-blocking (a FIFO cannot pass the checks, but nothing here
    // may hang): a regular file reads to its end regardless.
    std::vector<std::uint8_t> bytes(kUpdateHandoffLimit);
    std::size_t filled = 0;
    for (;;) {
        // The buffer grows by one byte once 4,096 are filled, and that byte tells a full record
        // from an oversized file. A file of exactly 4,096 bytes reads 0 next and ends there; one
        // of 5,000 bytes stops at 4,097 and goes to the decoder at that length.
        if (filled == bytes.size()) {
            if (bytes.size() > kUpdateHandoffLimit) break;
            bytes.resize(kUpdateHandoffLimit + 1);
        }
        const ssize_t got = read_retrying(file->get(), bytes.data() + filled, bytes.size() - filled);
        if (got < 0) return std::unexpected(IoError::from_errno(errno));
        if (got == 0) break;
        filled += static_cast<std::size_t>(got);
    }
    file->reset();
    bytes.resize(filled);
    return decode(bytes);
}

Task<std::expected<LifecycleRecord, IoError>> read_updater_status() {
    auto job = platform::runtime::spawn_blocking([]() -> std::expected<LifecycleRecord, IoError> {
        auto directory = apply::open_update_directory(std::filesystem::path(kUpdateDirectory), 0);
        if (!directory) return std::unexpected(std::move(directory.error()));
        return read_update_status_file(*directory, kStatusFileName);
    });
    auto joined = co_await job.join();
    // Two layers of result: the outer one says whether the job ran to its end, the inner one is
    // what the read gave.
    if (!joined) co_return failure("updater status read failed: " + joined.error().message());
    co_return std::move(*joined);
}

std::expected<void, IoError> write_apply_request(const LifecycleRecord& record, const std::filesystem::path& inbox) {
    return write_inbox_record(inbox, kRequestFileName, record);
}

std::expected<void, IoError> write_health_receipt(const LifecycleRecord& record, const std::filesystem::path& inbox) {
    return write_inbox_record(inbox, kHealthFileName, record);
}

std::expected<void, IoError> write_challenge_request(const std::filesystem::path& inbox) {
    return write_inbox_record(inbox, kRequestFileName, lifecycle::ChallengeRequest{});
}

std::expected<std::filesystem::path, IoError> prepare_staging_folder(const std::filesystem::path& folder) {
    if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) return std::unexpected(IoError::from_errno(errno));
    struct stat status {};
    if (::lstat(folder.c_str(), &status) != 0) return std::unexpected(IoError::from_errno(errno));
    if (!S_ISDIR(status.st_mode) || status.st_uid != ::geteuid())
        return failure("staging folder is not a folder of this user");
    // mkdir's mode is reduced by the umask (0277 would leave 0500), and an existing folder may
    // have another mode, so it is set outright.
    if (::chmod(folder.c_str(), 0700) != 0) return std::unexpected(IoError::from_errno(errno));
    return folder;
}

// ---- Directory watch ---------------------------------------------------------

struct UpdateDirectoryWatch::State {
    // Declared before the descriptor, which is built with it. Members are destroyed in reverse
    // order, so the wake also outlives the descriptor.
    Notify wake;
    Watched descriptor;

    explicit State(int fd) : descriptor(fd, wake) {}
};

UpdateDirectoryWatch::UpdateDirectoryWatch(std::unique_ptr<State> state) : state_(std::move(state)) {}
UpdateDirectoryWatch::UpdateDirectoryWatch(UpdateDirectoryWatch&&) noexcept = default;
UpdateDirectoryWatch& UpdateDirectoryWatch::operator=(UpdateDirectoryWatch&&) noexcept = default;
// Defined here, where State is complete: unique_ptr needs the full type to delete it. A watch that
// was moved from holds no state, so state() must not be called on it.
UpdateDirectoryWatch::~UpdateDirectoryWatch() = default;

std::expected<UpdateDirectoryWatch, IoError> watch_update_directory(const std::filesystem::path& path) {
    // Non-blocking mode is what lets the wait loop see EAGAIN and sleep instead of holding up its
    // thread.
    OwnedFd fd(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
    if (!fd) return std::unexpected(IoError::from_errno(errno));
    // A file counts when its writer closes it or when it is renamed into the folder, not when it
    // is created, so the start of a write gives no event. The last two flags make the call fail on
    // a path that is no folder or is a link.
    constexpr std::uint32_t kEvents =
        IN_CLOSE_WRITE | IN_MOVED_TO | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR | IN_DONT_FOLLOW;
    if (::inotify_add_watch(fd.get(), path.c_str(), kEvents) < 0) return std::unexpected(IoError::from_errno(errno));
    return UpdateDirectoryWatch(std::make_unique<UpdateDirectoryWatch::State>(fd.release()));
}

Task<std::expected<void, IoError>> wait_update_directory_event(UpdateDirectoryWatch& watch) {
    auto& state = watch.state();
    // On the heap: a large buffer in the coroutine frame makes g++ 12 warn
    // about the frame's own allocation.
    std::vector<std::uint8_t> events(kWatchReadSize);
    for (;;) {
        // Armed before the read, so an event between the two is not missed.
        state.descriptor.arm();
        const ssize_t got = read_retrying(state.descriptor.fd(), events.data(), events.size());
        // One read may take several events at once, and they count as one wake. Any left in the
        // queue make the next call return at once.
        if (got >= 0) co_return std::expected<void, IoError>{};
        if (errno != EAGAIN) co_return std::unexpected(IoError::from_errno(errno));
        co_await state.wake.notified();
    }
}

// ---- Candidate self-test -----------------------------------------------------

namespace {

// One run of a candidate: dropping it before the child was reaped kills the
// child's process group and reaps it.
struct SelfTestRun {
    // Both descriptors signal this one wake; it comes first so that it is destroyed after them.
    Notify wake;
    ChildProcess child;
    std::optional<Watched> out;
    std::optional<Watched> exit;
    std::vector<std::uint8_t> output;
    siginfo_t status{};
};

// Standard output to its end, at most one byte over the limit, then the
// child's exit.
Task<std::expected<void, IoError>> collect_self_test(SelfTestRun& run) {
    std::vector<std::uint8_t> chunk(kUpdateHandoffLimit + 1);
    for (;;) {
        run.out->arm();
        // With 4,000 bytes collected there is room for 97 more. Room never reaches 0 here, because
        // the loop stops at 4,097, so a read of 0 can only mean the end of the output.
        const std::size_t room = kUpdateHandoffLimit + 1 - run.output.size();
        const ssize_t got = read_retrying(run.out->fd(), chunk.data(), room);
        if (got < 0) {
            if (errno != EAGAIN) co_return std::unexpected(IoError::from_errno(errno));
            co_await run.wake.notified();
            continue;
        }
        run.output.insert(run.output.end(), chunk.begin(), chunk.begin() + got);
        if (got == 0 || run.output.size() > kUpdateHandoffLimit) break;
    }
    run.out->close();
    if (run.output.size() > kUpdateHandoffLimit) co_return failure(kSelfTestFailed);
    for (;;) {
        run.exit->arm();
        siginfo_t info{};
        // With WNOHANG the call also succeeds while the child still runs, and then leaves si_pid
        // 0; info is zeroed in each round for that test.
        if (::waitid(P_PID, static_cast<id_t>(run.child.pid), &info, WEXITED | WNOHANG) != 0) {
            if (errno == EINTR) continue;
            co_return std::unexpected(IoError::from_errno(errno));
        }
        if (info.si_pid != 0) {
            // Once the child has been waited for, its process id may be reused, so the run must
            // not signal it when it is dropped.
            run.child.reaped = true;
            run.status = info;
            run.exit->close();
            co_return std::expected<void, IoError>{};
        }
        co_await run.wake.notified();
    }
}

}  // namespace

Task<std::expected<ReleaseVersion, IoError>> run_candidate_self_test(std::filesystem::path candidate,
                                                                     ReleaseVersion expected, SelfTestTool tool) {
    if (::geteuid() == 0)
        co_return std::unexpected(
            described(std::errc::permission_denied, "staged executable self-test requires an unprivileged host"));
    // On the heap: the frame would otherwise hold the run directly.
    auto owned = std::make_unique<SelfTestRun>();
    SelfTestRun& run = *owned;
    auto child =
        native_home::linux::resolver::start_isolated_child(candidate.string(), {"--self-test"}, ChildSetup{{}, true});
    if (!child) co_return std::unexpected(IoError::from_errno(child.error().number));
    run.child = std::move(*child);
    if (!run.child.out) co_return failure("self-test stdout unavailable");
    auto exit_fd = native_home::linux::resolver::open_exit_descriptor(run.child.pid);
    if (!exit_fd) co_return std::unexpected(IoError::from_errno(exit_fd.error()));
    run.exit.emplace(exit_fd->release(), run.wake);
    run.out.emplace(run.child.out.release(), run.wake);

    auto work = collect_self_test(run);
    // The limit covers both the output and the exit, so a child that closes its output and keeps
    // running is stopped as well.
    auto limited = platform::runtime::timeout(*tool.clock, tool.limit, std::move(work));
    auto collected = co_await std::move(limited);
    if (!collected) {
        run.child.stop();
        co_return std::unexpected(described(std::errc::timed_out, "candidate self-test timed out"));
    }
    // The outer result was the time limit; this one is the collection's own error. Returning here
    // drops the run, which kills a child not yet reaped.
    if (!*collected) co_return std::unexpected(std::move(collected->error()));
    // A child ended by a signal has another si_code, and si_status is then the signal number, so
    // both are tested.
    if (run.status.si_code != CLD_EXITED || run.status.si_status != 0) co_return failure(kSelfTestFailed);
    auto record = decode(run.output);
    if (!record) co_return std::unexpected(std::move(record.error()));
    const auto* probe = std::get_if<lifecycle::ExecutableProbe>(&*record);
    if (probe == nullptr || probe->management_version != 1 || probe->platform != 1 ||
        probe->release_version != expected)
        co_return failure(kSelfTestMismatch);
    co_return probe->release_version;
}

// The two 1s are the management version and platform that run_candidate_self_test requires.
std::vector<std::uint8_t> self_test_probe(const ReleaseVersion& own_version) {
    // A probe of fixed size always encodes.
    return encode_update_handoff(lifecycle::ExecutableProbe{own_version, 1, 1}).value();
}

}  // namespace korvane::mesh_vpn::management::updater_ipc
