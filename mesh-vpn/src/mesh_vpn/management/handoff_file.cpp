#include "mesh_vpn/management/handoff_file.hpp"

#include "mesh_vpn/storage/atomic_file.hpp"

namespace korvane::mesh_vpn::management {

std::expected<void, errors::IoError> persist_update_handoff(const std::filesystem::path& folder,
                                                            std::string_view final_name,
                                                            const LifecycleRecord& record) {
    auto bytes = encode_update_handoff(record);
    if (!bytes) return std::unexpected(errors::IoError::invalid(to_string(bytes.error())));
    return storage::persist_record_atomically(folder, final_name, *bytes);
}

}  // namespace korvane::mesh_vpn::management
