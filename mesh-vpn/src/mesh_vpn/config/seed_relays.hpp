// The seed relay list built into korvane-host: the relays the relay client
// contacts first when it joins the relay network. The list is deployment
// data; a build may replace the shipped one (KORVANE_SEED_RELAYS_FILE).
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "mesh_vpn/config/stored_records.hpp"
#include "mesh_vpn/errors/service_error.hpp"

namespace korvane::mesh_vpn::config {

// The TOML text of the built-in list.
std::string_view embedded_seed_relays_text();
// The list this source tree ships (loopback relays), which the built-in
// list is unless the build names another.
std::string_view shipped_seed_relays_text();

// The bootstrap list of the built-in text: relay addresses in document
// order, exactly as written. Parsed on every call.
std::expected<std::vector<std::string>, errors::ServiceError> load_seed_relays();

// The same for a given document text.
std::expected<std::vector<std::string>, errors::ServiceError> load_seed_relays_from(std::string_view text);

// At least one relay; every address has a ':' and is not blank; no address
// repeats another byte for byte.
std::expected<std::vector<std::string>, errors::ServiceError> seed_relay_addresses(SeedRelayConfig config);

}  // namespace korvane::mesh_vpn::config
