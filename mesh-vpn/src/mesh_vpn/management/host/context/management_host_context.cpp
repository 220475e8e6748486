#include "mesh_vpn/management/host/context/management_host_context.hpp"

#include <charconv>

#include "platform/runtime/runtime.hpp"

// Where g++ 12 inlines a coroutine's frame handling, it takes Asio's
// recycling frame allocator for a mismatched new and delete.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace korvane::mesh_vpn::management {

namespace rt = platform::runtime;

std::optional<ReleaseVersion> parse_release_version(std::string_view text) {
    std::array<std::uint32_t, 3> parts{};
    const char* at = text.data();
    const char* const end = text.data() + text.size();
    for (std::size_t i = 0; i < parts.size(); ++i) {
        if (i > 0) {
            if (at == end || *at != '.') return std::nullopt;
            ++at;
        }
        // Digits only: from_chars would also take a sign.
        if (at == end || *at < '0' || *at > '9') return std::nullopt;
        const auto [next, error] = std::from_chars(at, end, parts[i]);
        if (error != std::errc{}) return std::nullopt;
        at = next;
    }
    if (at != end) return std::nullopt;
    return ReleaseVersion{parts[0], parts[1], parts[2]};
}

rt::Task<std::expected<LifecycleRecord, errors::IoError>> read_updater_status_at(UpdaterPaths paths) {
    auto job = rt::spawn_blocking([paths = std::move(paths)]() -> std::expected<LifecycleRecord, errors::IoError> {
        auto directory = apply::open_update_directory(paths.update_directory, paths.status_owner);
        if (!directory) return std::unexpected(std::move(directory.error()));
        return updater_ipc::read_update_status_file(*directory, updater_ipc::kStatusFileName);
    });
    auto joined = co_await job.join();
    if (!joined) co_return std::unexpected(errors::IoError::invalid("updater status read failed"));
    co_return std::move(*joined);
}

rt::Task<std::expected<ReleaseVersion, errors::IoError>> run_self_test(const ManagementHostEnvironment& env,
                                                                       std::filesystem::path candidate,
                                                                       ReleaseVersion expected) {
    if (env.self_test) {
        auto testing = env.self_test(std::move(candidate), expected);
        co_return co_await std::move(testing);
    }
    auto testing = updater_ipc::run_candidate_self_test(
        std::move(candidate), expected, updater_ipc::SelfTestTool{env.clock, updater_ipc::kSelfTestLimit});
    co_return co_await std::move(testing);
}

}  // namespace korvane::mesh_vpn::management
