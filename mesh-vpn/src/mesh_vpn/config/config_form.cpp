/*
 * Converts between the AppConfig record and ConfigForm, which holds the MTU, the whitelist and
 * other fields as editable text. app_config_form fills a form from a record; app_config_from_form
 * trims and parses the texts, rebuilds the record and returns it only if validate_gateway_config
 * accepts it.
 */
#include "mesh_vpn/config/config_form.hpp"

#include <fmt/format.h>

#include "mesh_vpn/config/app_config_checks.hpp"
#include "mesh_vpn/config/default_config.hpp"
#include "platform/text/white_space.hpp"

namespace korvane::mesh_vpn::config {

namespace {

using errors::config_error;
using platform::text::trim_white_space;

// These texts end up after "invalid MTU: " in the message of app_config_from_form.
constexpr std::string_view kEmptyNumber = "cannot parse integer from empty string";
constexpr std::string_view kInvalidDigit = "invalid digit found in string";
constexpr std::string_view kNumberTooLarge = "number too large to fit in target type";

// The non-empty lines of a text field, each without its surrounding white
// space.
std::vector<std::string> field_lines(std::string_view text) {
    std::vector<std::string> lines;
    while (!text.empty()) {
        const auto end = text.find('\n');
        // Without a further newline, `end` is npos and substr takes the whole rest, so the last
        // line is kept before the loop breaks. "a\n\n b" gives "a" and "b".
        const auto line = trim_white_space(text.substr(0, end));
        if (!line.empty()) lines.emplace_back(line);
        if (end == std::string_view::npos) break;
        text.remove_prefix(end + 1);
    }
    return lines;
}

}  // namespace

// Takes the record by value so that its members can be moved out. The gateway password is not
// carried into the form, while the Home access password is.
ConfigForm app_config_form(AppConfig config) {
    ConfigForm form;
    form.dns_servers = std::move(config.dns_servers);
    form.identity_path = config.identity_path.string();
    form.interface_name = std::move(config.interface_name);
    form.mtu = std::to_string(config.mtu);
    form.gateway_identity = config.gateway_identity.value_or("");
    // Newlines go between entries only, and field_lines splits the text back into the same list
    // form.
    for (std::size_t i = 0; i < config.whitelist.size(); ++i) {
        if (i != 0) form.whitelist += '\n';
        form.whitelist += config.whitelist[i];
    }
    form.routes = std::move(config.routes);
    form.no_password = !config.password_required;
    form.whitelist_enabled = config.whitelist_enabled;
    form.kernel_forwarding = config.host_forwarding == HostForwarding::kernel;
    form.mode = config.mode;
    form.host_access = config.host_access;
    form.management = std::move(config.management);
    form.home_client = config.home_client;
    form.home_host = std::move(config.home_host);
    form.kor_vane = std::move(config.kor_vane);
    form.home_access_password = std::move(config.home_access_password);
    return form;
}

// One leading '+' is allowed: "+1400" gives 1400, while "+", "++1" and "-1" are invalid digits.
// White space is refused too, so the caller trims first.
std::expected<std::uint16_t, std::string_view> parse_mtu_text(std::string_view text) {
    if (text.empty()) return std::unexpected(kEmptyNumber);
    if (text.front() == '+') {
        text.remove_prefix(1);
        // A sign alone is not a number.
        if (text.empty()) return std::unexpected(kInvalidDigit);
    }
    std::uint32_t value = 0;
    for (const char c : text) {
        if (c < '0' || c > '9') return std::unexpected(kInvalidDigit);
        value = value * 10 + static_cast<std::uint32_t>(c - '0');
        // Testing after each digit keeps the value at 65535 or less before the next
        // multiplication, so 32 bits cannot overflow. "65536" fails at its last digit, when 6553 *
        // 10 + 6 passes the limit.
        if (value > 0xffff) return std::unexpected(kNumberTooLarge);
    }
    return static_cast<std::uint16_t>(value);
}

std::expected<AppConfig, errors::ServiceError> app_config_from_form(const ConfigForm& form) {
    const auto identity_path = trim_white_space(form.identity_path);
    if (identity_path.empty()) return config_error(fmt::format("{} is required", "identity path"));
    AppConfig config;
    // A blank MTU field keeps this default. The allowed range is checked later, with the whole
    // record.
    config.mtu = default_app_config().mtu;
    if (const auto mtu_text = trim_white_space(form.mtu); !mtu_text.empty()) {
        const auto mtu = parse_mtu_text(mtu_text);
        if (!mtu) return config_error(fmt::format("invalid MTU: {}", mtu.error()));
        config.mtu = *mtu;
    }
    config.mode = form.mode;
    config.host_access = form.host_access;
    // Without kernel forwarding the setting stays absent instead of being set to userspace.
    if (form.kernel_forwarding) config.host_forwarding = HostForwarding::kernel;
    config.dns_servers = form.dns_servers;
    config.identity_path = std::string(identity_path);
    config.interface_name = std::string(trim_white_space(form.interface_name));
    // A blank field leaves the identity absent, so a client is told that it is required, not that
    // it is invalid.
    if (const auto gateway = trim_white_space(form.gateway_identity); !gateway.empty())
        config.gateway_identity = std::string(gateway);
    config.routes = form.routes;
    config.whitelist_enabled = form.whitelist_enabled;
    config.whitelist = field_lines(form.whitelist);
    config.password_required = !form.no_password;
    // Text left in the password field is ignored when no password is wanted; otherwise
    // validate_app_config would refuse it on a host that is not a classic gateway. Trimming comes
    // first, so the length limits apply to the trimmed text.
    if (!form.no_password) config.gateway_password = SecretText(trim_white_space(form.password.view()));
    config.management = form.management;
    config.home_client = form.home_client;
    config.home_host = form.home_host;
    config.kor_vane = form.kor_vane;
    config.home_access_password = form.home_access_password;
    // Uses the full start check, so a record that leaves here has also met the password and
    // allowed-device rules.
    if (auto valid = validate_gateway_config(config); !valid) return std::unexpected(std::move(valid.error()));
    return config;
}

}  // namespace korvane::mesh_vpn::config
