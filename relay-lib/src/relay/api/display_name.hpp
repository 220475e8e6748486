// The one check of user-visible names (of a Home, a host or a device) before
// they travel to other devices: short, trimmed and printable, and nothing
// that looks like a credential assignment, a URL or a network address.
// Used by device sets, pairing frames, VPN messages and the pairing window.
#pragma once

#include <expected>
#include <string_view>

namespace korvane::relay::api {

inline constexpr std::size_t kDisplayNameMaxCharacters = 64;

enum class DisplayNameError : std::uint8_t { InvalidDisplayName };

std::expected<void, DisplayNameError> validate_display_name(std::string_view name);

// True when some token of the text (split at white space and "(),;[]"), or
// the part of a token before its first ":", is an IP address or network.
bool contains_network_address(std::string_view text);

// True when the whole text is one IPv4 address (optionally with a prefix
// length or a netmask) or one IPv6 address (optionally with a zone and a
// prefix length).
bool is_network_address_token(std::string_view token);

}  // namespace korvane::relay::api
