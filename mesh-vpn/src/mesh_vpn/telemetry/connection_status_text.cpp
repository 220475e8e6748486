#include "mesh_vpn/telemetry/connection_status_text.hpp"

namespace korvane::mesh_vpn::telemetry {

namespace {

// " · " with U+00B7 MIDDLE DOT.
std::string with_name(std::string_view lead, std::string_view home_name) {
    std::string text(lead);
    text += " \u00B7 ";
    text += home_name;
    return text;
}

}  // namespace

std::string connection_status_text(std::uint8_t state, bool custom, std::string_view home_name,
                                   std::string_view custom_text) {
    switch (state) {
        case 0: return with_name("Ready to connect", home_name);
        case 1: return with_name("Connecting", home_name);
        case 2: return custom ? std::string(custom_text) : with_name("Reconnecting", home_name);
        case 3: return with_name("Disconnecting", home_name);
        default: return "The connection stopped";
    }
}

}  // namespace korvane::mesh_vpn::telemetry
