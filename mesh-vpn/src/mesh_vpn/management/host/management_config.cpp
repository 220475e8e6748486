#include "mesh_vpn/management/host/management_config.hpp"

#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

namespace korvane::mesh_vpn::management {

std::expected<config::ManagementSettings, errors::IoError> read_management_config(
    const apply::UpdateDirectory& folder) {
    auto file = apply::open_update_file(folder, kHostPolicyName);
    if (!file) return std::unexpected(std::move(file.error()));
    // One byte more than a file may hold, so the text check sees an
    // oversized file without reading all of it.
    std::string text(config::kManagementFileReadLimit, '\0');
    std::size_t filled = 0;
    while (filled < text.size()) {
        const ssize_t got = ::read(file->get(), text.data() + filled, text.size() - filled);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) return std::unexpected(errors::IoError::from_errno(errno));
        if (got == 0) break;
        filled += static_cast<std::size_t>(got);
    }
    text.resize(filled);
    return config::read_management_config_text(text);
}

std::expected<config::ManagementSettings, errors::IoError> load_management_config(const std::filesystem::path& folder) {
    auto opened = apply::open_update_directory(folder, 0);
    if (!opened) return std::unexpected(std::move(opened.error()));
    return read_management_config(*opened);
}

}  // namespace korvane::mesh_vpn::management
