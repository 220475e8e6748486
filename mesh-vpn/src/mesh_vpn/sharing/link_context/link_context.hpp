// What a running sharing link owns, shared by its loop, its Home frame
// handling and its introduction requests. Everything here is touched only
// on the link's task.
#pragma once

// First, so that Asio configures itself as it does inside the runtime.
#include "platform/runtime/clock.hpp"

#include <atomic>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "mesh_vpn/errors/io_error.hpp"
#include "mesh_vpn/sharing/link_context/sharing_mesh.hpp"
#include "mesh_vpn/sharing/session/introduction_requests.hpp"
#include "mesh_vpn/sharing/session/sharing_state.hpp"
#include "platform/runtime/task_set.hpp"

namespace korvane::mesh_vpn::telemetry {
class StatusHub;
}

namespace korvane::mesh_vpn::sharing::link {

// The Home directory as the link last accepted it.
struct DirectoryState {
    std::uint64_t newest_generation = 0;
    std::shared_ptr<const SharingDirectory> current;
};

// A finished storage job: a save's transfer and final path (or error); a
// removal yields none.
struct SavedDownload {
    TransferId transfer{};
    std::expected<std::filesystem::path, errors::IoError> saved;
};
using StorageResult = std::optional<SavedDownload>;

struct LinkContext {
    explicit LinkContext(const platform::runtime::Handle& handle) : storage(handle), introduction_tasks(handle) {}

    std::string host_identity;
    std::string local_identity;
    std::shared_ptr<SharingState> sharing;
    std::shared_ptr<SharingMesh> mesh;
    std::shared_ptr<std::atomic<std::uint64_t>> directory_generation;
    IntroductionRequests introductions;
    platform::runtime::TaskSet<StorageResult> storage;
    platform::runtime::TaskSet<void> introduction_tasks;
    std::shared_ptr<telemetry::StatusHub> hub;
    std::shared_ptr<platform::runtime::Clock> clock;
    std::uint64_t session_generation = 0;
    DirectoryState directory;
};

}  // namespace korvane::mesh_vpn::sharing::link
