#include "relay/config/monitoring_settings.hpp"

#include <fmt/format.h>
#include <algorithm>
#include <cmath>

namespace korvane::relay::config {

namespace {

constexpr std::size_t max_endpoint_bytes = 2048;
constexpr std::size_t max_label_bytes = 128;
constexpr std::uint64_t min_export_interval = 10;
constexpr std::uint64_t max_export_interval = 3600;
constexpr std::uint64_t max_export_timeout = 30;

std::string_view authority_of(std::string_view rest) {
    return rest.substr(0, rest.find_first_of("/?#"));
}

bool starts_with_host(std::string_view authority, std::string_view host) {
    return authority == host ||
           (authority.starts_with(host) && authority.size() > host.size() && authority[host.size()] == ':');
}

bool label_byte(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
           c == '-';
}

}  // namespace

OtlpConfig default_otlp_config() {
    return OtlpConfig{};
}

bool endpoint_authority_is_valid(std::string_view rest) {
    const std::string_view authority = authority_of(rest);
    return !authority.empty() && authority.find_first_of("@\t\n\f\r ") == std::string_view::npos;
}

bool is_https_endpoint(std::string_view text) {
    constexpr std::string_view scheme = "https://";
    return text.starts_with(scheme) && endpoint_authority_is_valid(text.substr(scheme.size()));
}

bool is_loopback_http_endpoint(std::string_view text) {
    constexpr std::string_view scheme = "http://";
    if (!text.starts_with(scheme)) {
        return false;
    }
    const std::string_view rest = text.substr(scheme.size());
    if (!endpoint_authority_is_valid(rest)) {
        return false;
    }
    const std::string_view authority = authority_of(rest);
    return starts_with_host(authority, "localhost") || starts_with_host(authority, "127.0.0.1") ||
           starts_with_host(authority, "[::1]");
}

CheckResult check_otlp_endpoint(const std::string& endpoint) {
    if (endpoint.size() > max_endpoint_bytes) {
        return std::unexpected(fmt::format("OTLP endpoint exceeds {} bytes", max_endpoint_bytes));
    }
    if (!is_https_endpoint(endpoint) && !is_loopback_http_endpoint(endpoint)) {
        return std::unexpected<std::string>("OTLP endpoint must use HTTPS; HTTP is allowed only for loopback");
    }
    return {};
}

CheckResult check_otlp_resource_label(const std::string& label) {
    // Only ASCII label bytes are allowed, so a label with white space at
    // either end fails the same test.
    if (label.empty() || !std::all_of(label.begin(), label.end(), label_byte)) {
        return std::unexpected<std::string>(
            "OTLP resource labels may contain only ASCII letters, digits, '.', '_' and '-'");
    }
    if (label.size() > max_label_bytes) {
        return std::unexpected(fmt::format("OTLP resource label exceeds {} bytes", max_label_bytes));
    }
    return {};
}

CheckResult check_trace_sample_ratio(const double& ratio) {
    if (!std::isfinite(ratio) || ratio < 0.0 || ratio > 1.0) {
        return std::unexpected<std::string>("OTLP trace sample ratio must be between 0 and 1");
    }
    return {};
}

CheckResult check_export_interval(const std::uint64_t& seconds) {
    if (seconds < min_export_interval || seconds > max_export_interval) {
        return std::unexpected(fmt::format("OTLP export interval must be between {} and {} seconds",
                                           min_export_interval, max_export_interval));
    }
    return {};
}

CheckResult check_export_timeout(const std::uint64_t& seconds) {
    if (seconds < 1 || seconds > max_export_timeout) {
        return std::unexpected(fmt::format("OTLP export timeout must be between 1 and {} seconds", max_export_timeout));
    }
    return {};
}

}  // namespace korvane::relay::config
