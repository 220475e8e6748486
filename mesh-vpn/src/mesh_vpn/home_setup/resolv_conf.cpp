#include "mesh_vpn/home_setup/resolv_conf.hpp"

#include "platform/text/utf8.hpp"
#include "platform/text/white_space.hpp"

namespace korvane::mesh_vpn::home_setup {

void visit_resolv_conf_nameservers(std::string_view text,
                                   const std::function<bool(const platform::records::IpAddress&)>& visit) {
    while (!text.empty()) {
        const std::size_t end = text.find('\n');
        std::string_view line = text.substr(0, end);
        text = end == std::string_view::npos ? std::string_view{} : text.substr(end + 1);
        if (line.ends_with('\r')) line.remove_suffix(1);
        if (!platform::text::is_valid_utf8(line)) continue;
        const auto fields = platform::text::split_white_space(line);
        if (fields.size() < 2 || fields[0] != "nameserver") continue;
        const auto address = platform::records::parse_ip_address(fields[1]);
        if (address && !visit(*address)) return;
    }
}

}  // namespace korvane::mesh_vpn::home_setup
