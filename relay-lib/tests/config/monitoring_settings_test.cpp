#include "relay/config/monitoring_settings.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace {

using namespace korvane::relay::config;

const std::string https_text = "OTLP endpoint must use HTTPS; HTTP is allowed only for loopback";
const std::string label_text = "OTLP resource labels may contain only ASCII letters, digits, '.', '_' and '-'";

std::string outcome(const std::expected<void, std::string>& result) {
    return result ? "" : result.error();
}

TEST(OtlpSettings, Endpoints) {
    const struct {
        std::string endpoint;
        std::string error;
    } rows[] = {
        {"https://telemetry.example/v1/metrics", ""},
        {"https://h", ""},
        {"https://", https_text},
        {"https:///metrics", https_text},
        {"http://localhost", ""},
        {"http://localhost:4318/v1/logs", ""},
        {"http://localhost:", ""},
        {"http://127.0.0.1:4318", ""},
        {"http://[::1]:4318/x", ""},
        {"http://[::1]", ""},
        {"http://localhost.example/x", https_text},
        {"http://127.0.0.2:4318", https_text},
        {"http://telemetry.example", https_text},
        {"HTTPS://telemetry.example", https_text},
        {"Https://telemetry.example", https_text},
        {"HTTP://localhost", https_text},
        {"https://user@telemetry.example", https_text},
        {"http://user@localhost", https_text},
        {"https://tele metry.example", https_text},
        {"https://tele\tmetry.example", https_text},
        {"https://host/path with space", ""},  // only the authority is examined
        {"https://host?q=@", ""},
        {"ftp://host", https_text},
        {"telemetry.example", https_text},
        {"https://" + std::string(2040, 'a'), ""},
        {"https://" + std::string(2041, 'a'), "OTLP endpoint exceeds 2048 bytes"},
        {"http://x" + std::string(2041, 'a'), "OTLP endpoint exceeds 2048 bytes"},
    };
    for (const auto& row : rows) {
        EXPECT_EQ(outcome(check_otlp_endpoint(row.endpoint)), row.error) << row.endpoint;
    }
}

TEST(OtlpSettings, ResourceLabels) {
    const struct {
        std::string label;
        std::string error;
    } rows[] = {
        {"relay-eu.1_a", ""},
        {std::string(128, 'x'), ""},
        {std::string(129, 'x'), "OTLP resource label exceeds 128 bytes"},
        {"", label_text},
        {" relay", label_text},
        {"relay ", label_text},
        {"re lay", label_text},
        {"re/lay", label_text},
        {"r\xC3\xA9lay", label_text},
        {std::string(129, 'x') + " ", label_text},  // the character test comes first
    };
    for (const auto& row : rows) {
        EXPECT_EQ(outcome(check_otlp_resource_label(row.label)), row.error) << row.label;
    }
}

TEST(OtlpSettings, RatioIntervalAndTimeout) {
    const std::string ratio_text = "OTLP trace sample ratio must be between 0 and 1";
    for (double ok : {0.0, -0.0, 1.0, 0.01}) {
        EXPECT_TRUE(check_trace_sample_ratio(ok)) << ok;
    }
    for (double bad : {std::nextafter(1.0, 2.0), -0.01, std::numeric_limits<double>::quiet_NaN(),
                       std::numeric_limits<double>::infinity(), -std::numeric_limits<double>::infinity()}) {
        EXPECT_EQ(outcome(check_trace_sample_ratio(bad)), ratio_text) << bad;
    }
    const std::string interval_text = "OTLP export interval must be between 10 and 3600 seconds";
    const std::string timeout_text = "OTLP export timeout must be between 1 and 30 seconds";
    for (std::uint64_t v : {10u, 3600u})
        EXPECT_TRUE(check_export_interval(v));
    for (std::uint64_t v : {9u, 3601u})
        EXPECT_EQ(outcome(check_export_interval(v)), interval_text);
    for (std::uint64_t v : {1u, 30u})
        EXPECT_TRUE(check_export_timeout(v));
    for (std::uint64_t v : {0u, 31u})
        EXPECT_EQ(outcome(check_export_timeout(v)), timeout_text);
}

TEST(OtlpSettings, DefaultRecordPassesItsOwnChecks) {
    const OtlpConfig config = default_otlp_config();
    for (const auto& endpoint : {config.endpoint, config.logs_endpoint, config.traces_endpoint}) {
        ASSERT_TRUE(endpoint.has_value());
        EXPECT_TRUE(check_otlp_endpoint(*endpoint)) << *endpoint;
        EXPECT_TRUE(endpoint->ends_with(".invalid/metrics") || endpoint->ends_with(".invalid/logs") ||
                    endpoint->ends_with(".invalid/traces"));
    }
    EXPECT_TRUE(config.enabled && config.logs_enabled && config.traces_enabled);
    EXPECT_EQ(config.trace_sample_ratio, 0.01);
    EXPECT_EQ(config.export_interval_seconds, 30u);
    EXPECT_EQ(config.export_timeout_seconds, 5u);
    EXPECT_FALSE(config.instance_id || config.site || config.region);
}

}  // namespace
