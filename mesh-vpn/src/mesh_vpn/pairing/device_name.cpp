#include "mesh_vpn/pairing/device_name.hpp"

#include "mesh_vpn/pairing/pairing_frame.hpp"
#include "platform/text/utf8.hpp"

#include <unistd.h>

#include <climits>
#include <cstring>
#include <vector>

namespace korvane::mesh_vpn::pairing {

namespace {

// The system's host-name maximum, without its terminator.
std::size_t host_name_max() {
    const long reported = ::sysconf(_SC_HOST_NAME_MAX);
    return reported > 0 ? static_cast<std::size_t>(reported) : static_cast<std::size_t>(HOST_NAME_MAX);
}

}  // namespace

std::string device_name_from_host_name(std::string_view host_name) {
    std::string text = platform::text::utf8_lossy(host_name);
    if (text == "localhost") return std::string(kFallbackDeviceName);
    // The refusal's text ("device name is invalid") is not shown: the
    // fallback takes the host name's place.
    if (!validate_device_name(text)) return std::string(kFallbackDeviceName);
    return text;
}

std::string default_device_name() {
    // Room for the longest name and its terminator, and one byte more so a
    // name that fills the buffer without a terminator is still bounded.
    std::vector<char> buffer(host_name_max() + 2, '\0');
    if (::gethostname(buffer.data(), buffer.size() - 1) != 0) return std::string(kFallbackDeviceName);
    const std::size_t length = ::strnlen(buffer.data(), buffer.size() - 1);
    return device_name_from_host_name(std::string_view(buffer.data(), length));
}

}  // namespace korvane::mesh_vpn::pairing
