// The status line of a Home connection: one text per connection state, as
// the window's connection card shows it.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace korvane::mesh_vpn::telemetry {

// States 0 ready, 1 connecting, 2 reconnecting, 3 disconnecting, 4 stopped;
// any other value reads as stopped. While reconnecting with `custom` set,
// `custom_text` is shown unchanged in place of the usual text.
std::string connection_status_text(std::uint8_t state, bool custom, std::string_view home_name,
                                   std::string_view custom_text);

}  // namespace korvane::mesh_vpn::telemetry
