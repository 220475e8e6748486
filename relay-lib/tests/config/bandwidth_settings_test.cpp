#include "relay/config/bandwidth_settings.hpp"
#include "relay/config/builtin_defaults.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>

namespace {

using namespace korvane::relay::config;

std::string outcome(const std::expected<std::uint64_t, std::string>& result) {
    return result ? std::to_string(*result) : result.error();
}

TEST(BandwidthSettings, MegabitConversion) {
    const std::string negative = "bandwidth rate must be finite and nonnegative Mbit/s";
    const std::string too_large = "bandwidth rate exceeds the representable bytes/s limit";
    const std::string too_small = "positive bandwidth rate must represent at least one byte/s";
    const struct {
        double megabits;
        std::string result;
    } rows[] = {
        {1000, "125000000"},
        {8, "1000000"},
        {0.5, "62500"},
        {0, "0"},
        {-0.0, "0"},
        {0.000004, "1"},  // 0.5 byte rounds up
        {0.000003, too_small},
        {std::numeric_limits<double>::denorm_min(), too_small},
        {-1, negative},
        {-std::numeric_limits<double>::denorm_min(), negative},
        {std::numeric_limits<double>::infinity(), negative},
        {std::numeric_limits<double>::quiet_NaN(), negative},
        // IEEE double arithmetic: the product rounds to the nearest double.
        {147573952589676.0, "18446744073709500416"},
        {147573952589677.0, too_large},
        {std::numeric_limits<double>::max(), too_large},
    };
    for (const auto& row : rows) {
        EXPECT_EQ(outcome(megabits_to_bytes_per_second(row.megabits)), row.result) << row.megabits;
    }
}

std::string capacity(BandwidthConfigInput input) {
    auto config = bandwidth_config_from_input(std::move(input));
    return config ? std::to_string(config->capacity_bytes_per_second) : config.error();
}

TEST(BandwidthSettings, CapacityFromInput) {
    auto with = [](std::optional<std::uint64_t> bytes, std::optional<MegabitsPerSecondInput> megabits) {
        BandwidthConfigInput input;
        input.capacity_bytes_per_second = bytes;
        input.capacity_mbit_per_second = megabits;
        return input;
    };
    const std::string both = "bandwidth capacity must specify either bytes/s or Mbit/s";
    EXPECT_EQ(capacity(with(std::nullopt, std::nullopt)), "125000000");
    EXPECT_EQ(capacity(with(0, std::nullopt)), "0");
    EXPECT_EQ(capacity(with(std::nullopt, std::uint64_t{1000})), "125000000");
    EXPECT_EQ(capacity(with(std::nullopt, 0.5)), "62500");
    EXPECT_EQ(capacity(with(std::nullopt, -1.0)), "bandwidth rate must be finite and nonnegative Mbit/s");
    EXPECT_EQ(capacity(with(std::nullopt, std::uint64_t{147573952589677})),
              "bandwidth rate exceeds the representable bytes/s limit");
    EXPECT_EQ(capacity(with(0, std::uint64_t{0})), both);
    EXPECT_EQ(capacity(with(125000000, 1000.0)), both);
}

TEST(BandwidthSettings, DefaultRecord) {
    const BandwidthConfig config = default_bandwidth_config();
    EXPECT_FALSE(config.enabled);
    EXPECT_FALSE(config.constant_capacity);
    EXPECT_EQ(config.capacity_bytes_per_second, 125000000u);
    EXPECT_EQ(config.host_capacity_percent, 90);
    EXPECT_FALSE(config.host_interface);
    EXPECT_EQ(config.allocation_interval_milliseconds, 1000u);
    EXPECT_EQ(config.identity_state_ttl_seconds, 300u);
    EXPECT_EQ(config.max_managed_identities, 65536u);
    EXPECT_EQ(config.default_priority, 1u);
    EXPECT_EQ(config.work_quantum_bytes, 16384u);
    EXPECT_EQ(config.administrator_identities, default_administrator_identities());
    EXPECT_EQ(config.identity_policy_path, default_identity_policy_path());
    EXPECT_TRUE(validate_bandwidth_config(config));
}

struct Row {
    const char* what;
    std::function<void(BandwidthConfig&)> change;
    std::string error;
};

TEST(BandwidthSettings, ChecksInOrder) {
    const std::string first = default_administrator_identities()[0];
    // The third built-in identity holds "-" and "_"; its standard-alphabet
    // spelling parses to the same key.
    std::string standard_alphabet = default_administrator_identities()[2];
    std::replace(standard_alphabet.begin(), standard_alphabet.end(), '_', '/');
    std::replace(standard_alphabet.begin(), standard_alphabet.end(), '-', '+');
    const Row rows[] = {
        {"defaults", [](BandwidthConfig&) {}, ""},
        {"enabled defaults", [](BandwidthConfig& c) { c.enabled = true; }, ""},
        {"empty path", [](BandwidthConfig& c) { c.identity_policy_path.clear(); },
         "bandwidth.identity_policy_path must be a valid nonempty path"},
        {"line feed in path", [](BandwidthConfig& c) { c.identity_policy_path = "a\nb.db"; },
         "bandwidth.identity_policy_path must be a valid nonempty path"},
        {"C1 control in path", [](BandwidthConfig& c) { c.identity_policy_path = "a\xC2\x85.db"; },
         "bandwidth.identity_policy_path must be a valid nonempty path"},
        {"space in path", [](BandwidthConfig& c) { c.identity_policy_path = "my policy.db"; }, ""},
        {"65 administrators before parsing",
         [](BandwidthConfig& c) { c.administrator_identities.assign(65, "not a key"); },
         "bandwidth.administrator_identities exceeds 64 identities"},
        {"no administrators", [](BandwidthConfig& c) { c.administrator_identities.clear(); }, ""},
        {"not a key", [](BandwidthConfig& c) { c.administrator_identities.push_back("abc"); },
         "bandwidth administrator must be a valid Ed25519 public key"},
        {"padded", [first](BandwidthConfig& c) { c.administrator_identities = {first + "="}; },
         "bandwidth administrator identity must be canonical"},
        {"standard alphabet",
         [standard_alphabet](BandwidthConfig& c) { c.administrator_identities = {standard_alphabet}; },
         "bandwidth administrator identity must be canonical"},
        // White space around a valid key still parses, but is not canonical.
        {"leading space", [first](BandwidthConfig& c) { c.administrator_identities = {" " + first}; },
         "bandwidth administrator identity must be canonical"},
        {"trailing no-break space", [first](BandwidthConfig& c) { c.administrator_identities = {first + "\xC2\xA0"}; },
         "bandwidth administrator identity must be canonical"},
        {"space inside",
         [first](BandwidthConfig& c) { c.administrator_identities = {first.substr(0, 20) + " " + first.substr(20)}; },
         "bandwidth administrator must be a valid Ed25519 public key"},
        {"only space", [](BandwidthConfig& c) { c.administrator_identities = {"  "}; },
         "bandwidth administrator must be a valid Ed25519 public key"},
        {"twice",
         [first](BandwidthConfig& c) {
             c.administrator_identities = {first, first};
         },
         "bandwidth administrator identities must be unique"},
        {"enabled with no capacity",
         [](BandwidthConfig& c) {
             c.enabled = true;
             c.capacity_bytes_per_second = 0;
         },
         "bandwidth.capacity_bytes_per_second must be greater than zero"},
        {"disabled with no capacity", [](BandwidthConfig& c) { c.capacity_bytes_per_second = 0; }, ""},
        {"percent 0", [](BandwidthConfig& c) { c.host_capacity_percent = 0; },
         "bandwidth.host_capacity_percent must be between 1 and 100"},
        {"percent 101", [](BandwidthConfig& c) { c.host_capacity_percent = 101; },
         "bandwidth.host_capacity_percent must be between 1 and 100"},
        {"percent 1", [](BandwidthConfig& c) { c.host_capacity_percent = 1; }, ""},
        {"percent 100", [](BandwidthConfig& c) { c.host_capacity_percent = 100; }, ""},
        {"interface 255 bytes", [](BandwidthConfig& c) { c.host_interface = std::string(255, 'e'); }, ""},
        {"interface 256 bytes", [](BandwidthConfig& c) { c.host_interface = std::string(256, 'e'); },
         "bandwidth.host_interface is invalid"},
        {"empty interface", [](BandwidthConfig& c) { c.host_interface = ""; }, "bandwidth.host_interface is invalid"},
        {"interface with a leading space", [](BandwidthConfig& c) { c.host_interface = " eth0"; },
         "bandwidth.host_interface is invalid"},
        {"interface with a trailing no-break space", [](BandwidthConfig& c) { c.host_interface = "eth0\xC2\xA0"; },
         "bandwidth.host_interface is invalid"},
        {"interface with a tab", [](BandwidthConfig& c) { c.host_interface = "et\th0"; },
         "bandwidth.host_interface is invalid"},
        {"interval 99", [](BandwidthConfig& c) { c.allocation_interval_milliseconds = 99; },
         "bandwidth.allocation_interval_milliseconds must be between 100 and 60000"},
        {"interval 60001", [](BandwidthConfig& c) { c.allocation_interval_milliseconds = 60001; },
         "bandwidth.allocation_interval_milliseconds must be between 100 and 60000"},
        {"interval 100", [](BandwidthConfig& c) { c.allocation_interval_milliseconds = 100; }, ""},
        {"ttl 0", [](BandwidthConfig& c) { c.identity_state_ttl_seconds = 0; },
         "bandwidth.identity_state_ttl_seconds must be between 1 and 86400"},
        {"ttl 86401", [](BandwidthConfig& c) { c.identity_state_ttl_seconds = 86401; },
         "bandwidth.identity_state_ttl_seconds must be between 1 and 86400"},
        {"identities 0", [](BandwidthConfig& c) { c.max_managed_identities = 0; },
         "bandwidth.max_managed_identities must be between 1 and 65536"},
        {"identities 65537", [](BandwidthConfig& c) { c.max_managed_identities = 65537; },
         "bandwidth.max_managed_identities must be between 1 and 65536"},
        {"capacity below one byte per identity",
         [](BandwidthConfig& c) {
             c.enabled = true;
             c.capacity_bytes_per_second = 65535;
         },
         "bandwidth.capacity_bytes_per_second must allow at least one byte per managed identity"},
        {"priority 0", [](BandwidthConfig& c) { c.default_priority = 0; },
         "bandwidth.default_priority must be between 1 and 1000000"},
        {"priority 1000001", [](BandwidthConfig& c) { c.default_priority = 1000001; },
         "bandwidth.default_priority must be between 1 and 1000000"},
        {"quantum 1023", [](BandwidthConfig& c) { c.work_quantum_bytes = 1023; },
         "bandwidth.work_quantum_bytes must be between 1024 and 1048576"},
        {"quantum 1048577", [](BandwidthConfig& c) { c.work_quantum_bytes = 1048577; },
         "bandwidth.work_quantum_bytes must be between 1024 and 1048576"},
        {"quantum 1048576", [](BandwidthConfig& c) { c.work_quantum_bytes = 1048576; }, ""},
        {"path before percent",
         [](BandwidthConfig& c) {
             c.identity_policy_path.clear();
             c.host_capacity_percent = 0;
         },
         "bandwidth.identity_policy_path must be a valid nonempty path"},
    };
    for (const auto& row : rows) {
        BandwidthConfig config = default_bandwidth_config();
        row.change(config);
        const auto result = validate_bandwidth_config(config);
        EXPECT_EQ(result ? std::string() : result.error(), row.error) << row.what;
    }
}

}  // namespace
