// The product's TOML documents through the record layer: the first byte
// picks the configuration file (read, adjusted and checked as at start,
// then written and read back), the seed relay list or the management
// settings.
#include <cstdlib>

#include "harness/fuzz_seeds.hpp"
#include "mesh_vpn/config/app_config.hpp"
#include "mesh_vpn/config/app_config_checks.hpp"
#include "mesh_vpn/config/default_config.hpp"
#include "mesh_vpn/config/management_settings.hpp"
#include "mesh_vpn/config/seed_relays.hpp"

namespace korvane::fuzz {

std::vector<Input> seeds() {
    using namespace korvane::mesh_vpn::config;
    // Puts the selector byte in front of the document, the layout the entry point takes apart
    // again; kinds 0, 1 and 2 are their own remainders, so each seed reaches its branch directly.
    const auto with = [](std::uint8_t kind, std::string_view text) {
        Input out{kind};
        out.insert(out.end(), text.begin(), text.end());
        return out;
    };
    return {
        with(0, *serialize_app_config(default_app_config())),
        with(0,
             "mode = \"client\"\nidentity_path = \"/k\"\ninterface_name = \"pirvola\"\nmtu = 1400\n"
             "routes = [\"10.0.0.0/8\"]\ngateway_identity = \"x\"\n"
             "[home_host]\ndisplay_name = \"Home\"\ngeneration = 1\napproved_networks = [\"192.168.1.0/24\"]\n"
             "selected_interface = { name = \"eth0\", hardware_address = [2, 0, 0, 0, 0, 1] }\n"),
        with(1, embedded_seed_relays_text()),
        with(2, "[management]\nhost_identity = \"x\"\nadministrators = []\n"),
    };
}

}  // namespace korvane::fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace korvane::mesh_vpn::config;
    // Must come first: without a selector byte, `size - 1` would wrap round to a huge length.
    if (size == 0) return 0;
    const std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
    // The remainder gives every byte value a branch: 7 % 3 is 1, so 7 picks the seed relays.
    switch (data[0] % 3) {
        case 0: {
            auto config = parse_app_config(text);
            if (!config) return 0;
            (void)validate_app_config(*config);
            // Runs whatever the checks returned, so a configuration they reject is written too.
            auto written = serialize_app_config(*config);
            // A refusal by the writer is accepted; only text it did produce has to parse again,
            // with no comparison of values.
            if (!written) return 0;
            auto back = parse_app_config(*written);
            if (!back) std::abort();
            return 0;
        }
        // Success and error count alike here and below.
        case 1: (void)load_seed_relays_from(text); return 0;
        default: (void)read_management_config_text(text); return 0;
    }
}
