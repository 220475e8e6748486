// The name this computer proposes for itself when it pairs with a Home, and
// the default of the window's device-name field: the computer's host name
// exactly as the kernel reports it (no trimming, no change of case) when it
// passes the shared display-name rule and is not "localhost", else the
// fixed "Linux computer". A host name is never shortened or cleaned up to
// make it pass: it is used as it is, or not at all.
#pragma once

#include <string>
#include <string_view>

namespace korvane::mesh_vpn::pairing {

inline constexpr std::string_view kFallbackDeviceName = "Linux computer";

// Reads the host name (of the calling thread's UTS namespace) and applies
// `device_name_from_host_name`; the fallback when it cannot be read. Never
// fails.
std::string default_device_name();

// The rule on host-name bytes already read: invalid UTF-8 sequences become
// U+FFFD, then exactly "localhost" or a text that is not a valid display
// name gives the fallback, and any other text is the name.
std::string device_name_from_host_name(std::string_view host_name);

}  // namespace korvane::mesh_vpn::pairing
