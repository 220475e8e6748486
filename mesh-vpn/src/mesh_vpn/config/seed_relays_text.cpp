// The shipped seed relay list. A deployment build builds in its own
// document in its place (KORVANE_SEED_RELAYS_FILE), compiled from a
// generated source; the shipped one is still here for its tests.
#include "mesh_vpn/config/seed_relays.hpp"

namespace korvane::mesh_vpn::config {

std::string_view shipped_seed_relays_text() {
    return R"seed_relays(# Seed relays: the relays a client contacts first to join the relay network.
#
# One [[relay]] table per relay:
#   address  host name or IP address, ":" and the port (required)
#   name     a friendly name (optional)
#   region   the relay's region or location (optional)
#
# This build ships relays on loopback addresses, served by a local relay.

[[relay]]
address = "127.0.0.1:8888"
name = "local-relay-1"
region = "loopback"

[[relay]]
address = "127.0.0.2:8888"
name = "local-relay-2"
region = "loopback"

[[relay]]
address = "127.0.0.3:8888"
name = "local-relay-3"
region = "loopback"

[[relay]]
address = "127.0.0.4:8888"
name = "local-relay-4"
region = "loopback"

[[relay]]
address = "127.0.0.5:8888"
name = "local-relay-5"
region = "loopback"

[[relay]]
address = "127.0.0.6:8888"
name = "local-relay-6"
region = "loopback"
)seed_relays";
}

#ifndef KORVANE_DEPLOYMENT_SEED_RELAYS
std::string_view embedded_seed_relays_text() {
    return shipped_seed_relays_text();
}
#endif

}  // namespace korvane::mesh_vpn::config
