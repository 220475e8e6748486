// Everything the management host task of a Home host owns while it runs:
// the host's settings and signing key, the staging folder, the update
// transfer in progress, the last transfer's outcome and the administrators'
// sessions, together with where it meets the external updater and the
// clock and tools it uses. The task is the only owner, so none of this is
// locked. The payload handlers (host information, the update transfer)
// take it by reference.
#pragma once

// First, so that Asio configures itself as it does inside the runtime.
#include "platform/runtime/clock.hpp"

#include <sys/types.h>

#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "mesh_vpn/config/management_settings.hpp"
#include "mesh_vpn/config/release_version.hpp"
#include "mesh_vpn/errors/io_error.hpp"
#include "mesh_vpn/management/apply/staging.hpp"
#include "mesh_vpn/management/host/context/update_transfer.hpp"
#include "mesh_vpn/management/host_state.hpp"
#include "mesh_vpn/management/management_records.hpp"
#include "mesh_vpn/management/management_rejection.hpp"
#include "mesh_vpn/management/sessions/management_sessions.hpp"
#include "mesh_vpn/management/updater_ipc/updater_ipc.hpp"
#include "platform/runtime/task.hpp"

namespace korvane::mesh_vpn::management {

inline constexpr std::string_view kManagementHostLogTarget = "mesh_vpn::management::host";
// An answer whose send has not finished by then is dropped.
inline constexpr std::chrono::seconds kAnswerSendLimit{10};
// How long host information waits for the updater to answer a challenge
// request.
inline constexpr std::chrono::seconds kChallengeAnswerWait{2};

// Where the host meets the external updater: the update directory (its
// status file, watched for changes), the inbox the host drops its records
// into, and the owner the status file and its folder must have. Built in
// for production; tests point them at a tree of their own.
struct UpdaterPaths {
    std::filesystem::path update_directory{updater_ipc::kUpdateDirectory};
    std::filesystem::path inbox{updater_ipc::kInbox};
    uid_t status_owner = 0;
};

// The candidate self-test: runs the staged executable and gives the
// version it reports, which must be the manifest's.
using CandidateSelfTest = std::function<platform::runtime::Task<std::expected<ReleaseVersion, errors::IoError>>(
    std::filesystem::path candidate, ReleaseVersion expected)>;

// The management settings read afresh from the host policy (blocking).
using ManagementSettingsReload = std::function<std::expected<config::ManagementSettings, errors::IoError>()>;

// The running executable's digest for the health receipt (blocking).
using ExecutableDigest = std::function<apply::StagingResult<Bytes32>()>;

// The tools and limits of the task; the defaults are production's except
// `reload_settings`, which the starter gives.
struct ManagementHostEnvironment {
    std::shared_ptr<platform::runtime::Clock> clock = platform::runtime::system_clock();
    UpdaterPaths updater;
    // This build's release version as text ("major.minor.patch").
    std::string own_version{config::kReleaseVersion};
    ManagementSettingsReload reload_settings;
    // Unset: the real self-test (`run_candidate_self_test`) on `clock`.
    CandidateSelfTest self_test;
    ExecutableDigest hash_executable = apply::hash_running_executable;
    platform::runtime::Duration answer_limit = kAnswerSendLimit;
    platform::runtime::Duration challenge_answer_wait = kChallengeAnswerWait;
};

struct ManagementHostContext {
    // The checked settings (host identity, administrators) and this
    // device's key, which signs answers and health receipts.
    ManagementHostState host;
    // The host-owned folder a transfer stages "update.gz" and the candidate
    // in.
    std::filesystem::path update_dir;
    std::optional<UpdateTransfer> transfer = std::nullopt;
    std::optional<TerminalOutcome> last_outcome = std::nullopt;
    ManagementSessionTable sessions;
    ManagementHostEnvironment env;
};

// What a payload handler answers: HostInfo or UpdateAck, or the code a
// Reject carries.
using ManagementResponse = std::expected<ManagementPayloadRecord, ManagementRejection>;

// This build's release version parsed as major.minor.patch (three u32).
std::optional<ReleaseVersion> parse_release_version(std::string_view text);

// The updater's "status.rlqx", trusted only through folders and a file of
// the expected owners, read on the blocking pool.
platform::runtime::Task<std::expected<LifecycleRecord, errors::IoError>> read_updater_status_at(UpdaterPaths paths);

// The environment's self-test, or the real one on its clock.
platform::runtime::Task<std::expected<ReleaseVersion, errors::IoError>> run_self_test(
    const ManagementHostEnvironment& env, std::filesystem::path candidate, ReleaseVersion expected);

}  // namespace korvane::mesh_vpn::management
