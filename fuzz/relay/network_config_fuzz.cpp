// The relay network configuration as TOML text, through the record layer
// and the configuration's own checks.
#include "harness/fuzz_seeds.hpp"
#include "relay/config/builtin_network_text.hpp"
#include "relay/config/network_config_reader.hpp"

namespace korvane::fuzz {

std::vector<Input> seeds() {
    return {bytes_of(korvane::relay::config::builtin_network_config_text())};
}

}  // namespace korvane::fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    (void)korvane::relay::config::load_network_config_text(text);
    return 0;
}
