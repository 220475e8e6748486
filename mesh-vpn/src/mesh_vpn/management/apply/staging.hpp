// Update staging: turning the compressed artifact an administrator sent
// ("update.gz") into the runnable candidate beside it
// ("korvane-host.candidate"), with every size and digest the verified
// artifact manifest promises checked, and the removal of staged files. Also
// the digest of the running executable for the health receipt. Every
// operation is blocking file work; the async forms run it as one job on the
// runtime's blocking pool. Each gives success or one ManagementRejection,
// never a partial result.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string_view>

#include "mesh_vpn/errors/io_error.hpp"
#include "mesh_vpn/management/management_records.hpp"
#include "mesh_vpn/management/management_rejection.hpp"
#include "platform/io/owned_fd.hpp"
#include "platform/runtime/runtime.hpp"

namespace korvane::mesh_vpn::management::apply {

inline constexpr std::string_view kUpdateArchiveName = "update.gz";
inline constexpr std::string_view kCandidateName = "korvane-host.candidate";
// The longest file `hash_file_exact` accepts (256 MiB).
inline constexpr std::uint64_t kHashLimit = 268'435'456;

template <class T>
using StagingResult = std::expected<T, ManagementRejection>;

// Hashes exactly `expected_length` bytes of `file` (BLAKE3) and checks that
// the file ends there. Always closes `file`. Over kHashLimit is Oversized
// without a look at the file; a size other than expected, an early end or a
// byte past the end is SizeMismatch; a stat or read failure StorageFailure.
StagingResult<Bytes32> hash_file_exact(platform::io::OwnedFd file, std::uint64_t expected_length);

// The digest of "/proc/self/exe" at its current size. Blocking.
StagingResult<Bytes32> hash_running_executable();

// Opens an archive read-only, never through a symbolic link at the last
// component; anything but a regular file is "update path is not a regular
// file".
std::expected<platform::io::OwnedFd, errors::IoError> open_update_archive(const std::filesystem::path& path);

// Checks the archive against the manifest, then decompresses its single
// gzip member into a new candidate (created exclusively, mode 0755 whatever
// the umask), hashing while writing, and syncs the candidate and its
// folder. On failure the candidate is left for `remove_staged_files`.
StagingResult<void> unpack_candidate(const std::filesystem::path& archive, const std::filesystem::path& candidate,
                                     const ArtifactManifestRecord& manifest);

// `unpack_candidate` on the fixed names in `update_directory`. Blocking.
StagingResult<void> unpack_candidate_job(const std::filesystem::path& update_directory,
                                         const ArtifactManifestRecord& manifest);

// Runs a blocking staging step on the pool and awaits it; a job that threw
// or was cancelled is StorageFailure. (The job is spawned outside the
// `co_await` expression: this compiler destroys temporaries of a coroutine
// call inside one twice.)
template <class F>
auto on_blocking_pool(F step) -> platform::runtime::Task<std::invoke_result_t<F&>> {
    auto job = platform::runtime::spawn_blocking(std::move(step));
    auto joined = co_await job.join();
    if (!joined) co_return std::unexpected(ManagementRejection::StorageFailure);
    co_return std::move(*joined);
}

// Removes one file on the blocking pool; a file that is not there counts as
// removed. Any other failure is StorageFailure.
platform::runtime::Task<StagingResult<void>> remove_file_if_present(std::filesystem::path path);

// Removes "update.gz", then "korvane-host.candidate", in `update_directory`;
// the first failure ends it.
platform::runtime::Task<StagingResult<void>> remove_staged_files(std::filesystem::path update_directory);

}  // namespace korvane::mesh_vpn::management::apply
