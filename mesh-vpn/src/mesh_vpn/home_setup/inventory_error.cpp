#include "mesh_vpn/home_setup/inventory_error.hpp"

#include "platform/diagnostic/debug_form.hpp"

#include <array>

namespace korvane::mesh_vpn::home_setup {

namespace {

struct KindText {
    std::string_view name;
    std::string_view text;
};

// For the two kinds with a text, the text is the prefix of the display.
constexpr std::array<KindText, 13> inventory_entries = {{
    {"InventoryFailed", "network inventory failed: "},
    {"TooManyInterfaces", "too many physical network interfaces were discovered"},
    {"AddressBoundExceeded", "network interface inventory exceeded its address bound"},
    {"NetworkBoundExceeded", "network interface inventory exceeded its connected-network bound"},
    {"ResolverBoundExceeded", "resolver inventory exceeded its bound"},
    {"SelectedInterfaceIneligible", "the selected interface is absent or no longer eligible"},
    {"SelectedInterfaceChanged", "the selected interface identity changed"},
    {"SelectedNetworksChanged", "the selected interface connected networks changed"},
    {"ApprovedNetworksPending", "the selected interface has not yet connected every approved network"},
    {"LoopbackResolverConsentRequired", "loopback resolver use requires explicit consent"},
    {"ResolverUnanswered", "the home DNS resolver did not answer over UDP"},
    {"ZeroProbeTimeout", "resolver probe timeout must be nonzero"},
    {"InvalidPolicy", "Home policy is invalid: "},
}};

bool carries_text(HomeInventoryError::Kind kind) {
    return kind == HomeInventoryError::Kind::InventoryFailed || kind == HomeInventoryError::Kind::InvalidPolicy;
}

const KindText& entry(const HomeInventoryError& error) {
    return inventory_entries.at(static_cast<std::size_t>(error.kind));
}

}  // namespace

void home_inventory_error_display(const HomeInventoryError& error, std::string& out) {
    out += entry(error).text;
    if (carries_text(error.kind)) {
        out += error.text;
    }
}

std::string to_string(const HomeInventoryError& error) {
    std::string out;
    home_inventory_error_display(error, out);
    return out;
}

std::string debug_form(const HomeInventoryError& error) {
    if (carries_text(error.kind)) {
        return platform::diag::tuple(entry(error).name, platform::diag::quoted(error.text));
    }
    return std::string(entry(error).name);
}

}  // namespace korvane::mesh_vpn::home_setup
