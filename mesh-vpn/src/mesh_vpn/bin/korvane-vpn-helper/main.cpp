// korvane-vpn-helper: the privileged service that owns the TUN device,
// routes, policy routing, the DNS firewall and per-link DNS.
#include "mesh_vpn/bin/korvane-vpn-helper/helper_main.hpp"

int main(int argc, char** argv) {
    return korvane::mesh_vpn::bin::helper_main(argc, argv);
}
