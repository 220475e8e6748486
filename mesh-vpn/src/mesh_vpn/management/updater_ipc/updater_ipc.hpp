// The hand-off with the external privileged updater, which installs staged
// builds: korvane-host never replaces itself. The two sides meet only
// through files in the root-owned update directory: the host drops its
// records into "inbox" (writable for the host's user) and stages candidates
// in "inbox/staging" (its own, mode 0700); the updater answers in
// "status.rlqx", which the host trusts only when it and every folder above
// it are root-owned and not shared-writable. Also the directory watch that
// tells the host when to look, and the self-test a staged candidate passes
// before the host asks for it to be applied. File work is blocking; the
// async forms run it on the runtime's blocking pool.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <string_view>
#include <vector>

#include "mesh_vpn/errors/io_error.hpp"
#include "mesh_vpn/management/apply/filesystem.hpp"
#include "mesh_vpn/management/update_handoff.hpp"
#include "platform/runtime/clock.hpp"
#include "platform/runtime/task.hpp"

namespace korvane::mesh_vpn::management::updater_ipc {

inline constexpr std::string_view kUpdateDirectory = "/var/lib/korvane-host-update";
inline constexpr std::string_view kInbox = "/var/lib/korvane-host-update/inbox";
inline constexpr std::string_view kStagingFolder = "/var/lib/korvane-host-update/inbox/staging";
inline constexpr std::string_view kStatusFileName = "status.rlqx";
inline constexpr std::string_view kRequestFileName = "request.rlqx";
inline constexpr std::string_view kHealthFileName = "health.rlqx";
inline constexpr std::string_view kPendingFileName = "record.pending";
inline constexpr std::size_t kWatchReadSize = 8'192;
inline constexpr std::chrono::seconds kSelfTestLimit{10};

// Reads `name` through `directory` (`open_update_file`), at most one byte
// over the hand-off limit, and decodes it; a record the reader refuses is
// an invalid-data error carrying the reader's text.
std::expected<LifecycleRecord, errors::IoError> read_update_status_file(const apply::UpdateDirectory& directory,
                                                                        std::string_view name);

// "status.rlqx" of the update directory, opened with owner uid 0, on the
// blocking pool. A job that failed or was cancelled is an invalid-data
// error naming it. A missing file is the open's own error.
platform::runtime::Task<std::expected<LifecycleRecord, errors::IoError>> read_updater_status();

// The inbox writes: the record, encoded, replaces "request.rlqx" or
// "health.rlqx" through "record.pending" (`persist_update_handoff`). The
// host is the only writer of "record.pending": a regular one of this
// process's user, left by a failed earlier write, is removed first.
// Blocking. `inbox` is the built-in one in production.
std::expected<void, errors::IoError> write_apply_request(const LifecycleRecord& record,
                                                         const std::filesystem::path& inbox = kInbox);
std::expected<void, errors::IoError> write_health_receipt(const LifecycleRecord& record,
                                                          const std::filesystem::path& inbox = kInbox);
// The constant challenge request, to "request.rlqx".
std::expected<void, errors::IoError> write_challenge_request(const std::filesystem::path& inbox = kInbox);

// Creates the host's staging folder (mode 0700 whatever the umask) or
// accepts one already there that is a folder of this user, and gives its
// path. Blocking.
std::expected<std::filesystem::path, errors::IoError> prepare_staging_folder(
    const std::filesystem::path& folder = kStagingFolder);

// An inotify watch on the update directory, registered with the runtime's
// reactor (built on a runtime thread).
class UpdateDirectoryWatch {
public:
    struct State;
    explicit UpdateDirectoryWatch(std::unique_ptr<State> state);
    UpdateDirectoryWatch(UpdateDirectoryWatch&&) noexcept;
    UpdateDirectoryWatch& operator=(UpdateDirectoryWatch&&) noexcept;
    ~UpdateDirectoryWatch();

    State& state() { return *state_; }

private:
    std::unique_ptr<State> state_;
};

// Watches `path` (a folder, not followed through a link) for files written
// or moved into it and for the folder's own removal or move.
std::expected<UpdateDirectoryWatch, errors::IoError> watch_update_directory(const std::filesystem::path& path);

// Waits for the next events and discards them: an event only means the
// status may have changed.
platform::runtime::Task<std::expected<void, errors::IoError>> wait_update_directory_event(UpdateDirectoryWatch& watch);

// Which clock and limit the self-test follows: tests put a manual clock here.
struct SelfTestTool {
    std::shared_ptr<platform::runtime::Clock> clock = platform::runtime::system_clock();
    platform::runtime::Duration limit = kSelfTestLimit;
};

// Runs the candidate with "--self-test" (never as root: "staged executable
// self-test requires an unprivileged host", permission denied), standard
// input and error on the null device, and gives the release version of its
// probe when it matches `expected`. Failures: "candidate self-test timed
// out" (timed out; the candidate is killed), "candidate self-test failed"
// (over 4,096 bytes of output or an unsuccessful end), the reader's text
// for output that is no hand-off record, and "candidate self-test does not
// match manifest" for another kind of record, a management version or
// platform other than 1 or another version.
platform::runtime::Task<std::expected<ReleaseVersion, errors::IoError>> run_candidate_self_test(
    std::filesystem::path candidate, ReleaseVersion expected, SelfTestTool tool = {});

// What a build run with "--self-test" writes to standard output: one probe
// with `own_version`, platform 1 and management version 1.
std::vector<std::uint8_t> self_test_probe(const ReleaseVersion& own_version);

}  // namespace korvane::mesh_vpn::management::updater_ipc
