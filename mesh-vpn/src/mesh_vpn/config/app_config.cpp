/*
 * Converts an AppConfig to and from its document text through the records library, guided by the
 * RecordTraits of the types.
 */
#include "mesh_vpn/config/app_config.hpp"

namespace korvane::mesh_vpn::config {

std::expected<AppConfig, records::ParseError> parse_app_config(std::string_view text) {
    return records::read_record_document<AppConfig>(text);
}

std::expected<std::string, records::WriteError> serialize_app_config(const AppConfig& config) {
    return records::write_record_document(config);
}

}  // namespace korvane::mesh_vpn::config
