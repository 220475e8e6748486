#include "mesh_vpn/config/seed_relays.hpp"

#include <algorithm>

#include "mesh_vpn/errors/service_error.hpp"
#include "mesh_vpn/text/text_rules.hpp"

namespace korvane::mesh_vpn::config {

using errors::config_error;

std::expected<std::vector<std::string>, errors::ServiceError> load_seed_relays() {
    return load_seed_relays_from(embedded_seed_relays_text());
}

std::expected<std::vector<std::string>, errors::ServiceError> load_seed_relays_from(std::string_view text) {
    auto config = platform::records::read_record_document<SeedRelayConfig>(text);
    if (!config) return config_error("cannot parse embedded seed_relays.toml: " + config.error().text());
    return seed_relay_addresses(std::move(*config));
}

std::expected<std::vector<std::string>, errors::ServiceError> seed_relay_addresses(SeedRelayConfig config) {
    std::vector<std::string> addresses;
    addresses.reserve(config.relay.size());
    for (auto& relay : config.relay)
        addresses.push_back(std::move(relay.address));
    if (addresses.empty()) return config_error("seed_relays.toml must contain at least one relay");
    for (auto it = addresses.begin(); it != addresses.end(); ++it) {
        if (text::trim_white_space(*it).empty() || it->find(':') == std::string::npos)
            return config_error("invalid seed relay address: " + *it);
        if (std::find(addresses.begin(), it, *it) != it) return config_error("duplicate seed relay address: " + *it);
    }
    return addresses;
}

}  // namespace korvane::mesh_vpn::config
