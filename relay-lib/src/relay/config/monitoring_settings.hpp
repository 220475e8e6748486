// The monitoring settings of the relay network configuration and their OTLP
// export settings. Nothing in this program exports; the settings are read,
// checked as they are read, and carried for relays.
#pragma once

#include "relay/config/builtin_defaults.hpp"

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace korvane::relay::config {

struct OtlpConfig {
    bool enabled = true;
    std::optional<std::string> endpoint = default_otlp_metrics_endpoint();
    bool logs_enabled = true;
    std::optional<std::string> logs_endpoint = default_otlp_logs_endpoint();
    bool traces_enabled = true;
    std::optional<std::string> traces_endpoint = default_otlp_traces_endpoint();
    double trace_sample_ratio = 0.01;
    std::uint64_t export_interval_seconds = 30;
    std::uint64_t export_timeout_seconds = 5;
    std::optional<std::string> instance_id;
    std::optional<std::string> site;
    std::optional<std::string> region;

    friend bool operator==(const OtlpConfig&, const OtlpConfig&) = default;
};

// The export settings used when `[monitoring.otlp]` is absent: the three
// default endpoints and every other key at its default.
OtlpConfig default_otlp_config();

struct StatsConfig {
    bool enabled = true;
    std::string host;
    std::uint16_t port = 8008;
    bool json_metrics_only = false;
    bool autostart = false;
    std::vector<std::string> metrics_whitelist;
    std::vector<std::string> admin_public_keys = default_administrator_identities();
    OtlpConfig otlp = default_otlp_config();

    friend bool operator==(const StatsConfig&, const StatsConfig&) = default;
};

// The parts of an endpoint after its scheme: a non-empty authority (up to
// the first "/", "?" or "#") without "@" or white space.
bool endpoint_authority_is_valid(std::string_view rest);
bool is_https_endpoint(std::string_view text);
// Plain HTTP to localhost, 127.0.0.1 or [::1], with or without a port.
bool is_loopback_http_endpoint(std::string_view text);

// Checks run on a value as it is read; each returns the failure's text.
using CheckResult = std::expected<void, std::string>;
CheckResult check_otlp_endpoint(const std::string& endpoint);
CheckResult check_otlp_resource_label(const std::string& label);
CheckResult check_trace_sample_ratio(const double& ratio);
CheckResult check_export_interval(const std::uint64_t& seconds);
CheckResult check_export_timeout(const std::uint64_t& seconds);

}  // namespace korvane::relay::config
