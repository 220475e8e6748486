// korvane-vpn-helper: the privileged service that owns the TUN device,
// routes, policy routing, the DNS firewall and per-link DNS.
#include <cstdio>

int main() {
    (void)std::fputs("korvane-vpn-helper: the helper service is not available in this build yet\n", stderr);
    return 1;
}
