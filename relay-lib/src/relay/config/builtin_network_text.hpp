// The built-in relay network configuration text: the only source of the
// relay network settings. Its telemetry host lies under `.invalid`, and its
// administrator identities are public keys with no secret kept anywhere.
#pragma once

#include <string_view>

namespace korvane::relay::config {

std::string_view builtin_network_config_text();

}  // namespace korvane::relay::config
