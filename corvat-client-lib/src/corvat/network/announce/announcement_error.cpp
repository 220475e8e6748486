#include "corvat/network/announce/announcement_error.hpp"

#include <fmt/format.h>
#include <array>

#include "platform/diagnostic/debug_form.hpp"
#include "relay/errors/kind_table.hpp"

namespace korvane::corvat::network::announce {

namespace {

constexpr std::array<relay::KindText, 3> kKinds = {{
    {"NotRegistered", "identity is not registered"},
    {"IdentityChanged", "identity changed during relay authentication"},
    {"RelayRefused", "relay {} did not confirm identity route: {}"},
}};

}  // namespace

std::string AnnouncementError::message() const {
    if (kind == Kind::RelayRefused) return fmt::format("relay {} did not confirm identity route: {}", relay, detail);
    return std::string(relay::kind_entry(kKinds, kind).text);
}

std::string AnnouncementError::debug_form() const {
    const std::string_view name = relay::kind_entry(kKinds, kind).name;
    if (kind != Kind::RelayRefused) return std::string(name);
    return fmt::format("{} {{ relay: {}, error: {} }}", name, platform::diag::quoted(relay),
                       platform::diag::quoted(detail));
}

}  // namespace korvane::corvat::network::announce
