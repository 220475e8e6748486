#include "relay/config/bandwidth_settings.hpp"

#include "platform/text/white_space.hpp"
#include "relay/crypto/identity_key.hpp"

#include <cmath>
#include <set>

#include <unicode/uchar.h>
#include <unicode/utf8.h>

namespace korvane::relay::config {

namespace {

constexpr std::uint64_t default_capacity = 125000000;
constexpr double bytes_per_megabit = 125000.0;
constexpr double two_to_64 = 18446744073709551616.0;
constexpr std::size_t max_administrators = 64;
constexpr std::size_t max_interface_bytes = 255;

std::unexpected<std::string> fail(const char* text) {
    return std::unexpected<std::string>(text);
}

// C0 and C1 control characters, U+0000 to U+001F and U+007F to U+009F.
bool is_control(UChar32 c) {
    return c <= 0x1F || (c >= 0x7F && c <= 0x9F);
}

// Decodes `text` as UTF-8 and tells whether `test` holds for any character;
// a byte sequence that is not UTF-8 counts as a hit, so it is never taken
// for a clean name.
template <typename Test>
bool any_character(std::string_view text, Test test) {
    std::int32_t i = 0;
    const auto length = static_cast<std::int32_t>(text.size());
    while (i < length) {
        UChar32 c = 0;
        U8_NEXT(text.data(), i, length, c);
        if (c < 0 || test(c)) {
            return true;
        }
    }
    return false;
}

bool has_control(std::string_view text) {
    return any_character(text, is_control);
}

UChar32 first_character(std::string_view text) {
    std::int32_t i = 0;
    UChar32 c = 0;
    U8_NEXT(text.data(), i, static_cast<std::int32_t>(text.size()), c);
    return c;
}

UChar32 last_character(std::string_view text) {
    auto i = static_cast<std::int32_t>(text.size());
    UChar32 c = 0;
    U8_PREV(text.data(), 0, i, c);
    return c;
}

bool valid_interface_name(std::string_view name) {
    return !name.empty() && name.size() <= max_interface_bytes && !u_isUWhiteSpace(first_character(name)) &&
           !u_isUWhiteSpace(last_character(name)) && !has_control(name);
}

}  // namespace

BandwidthConfig default_bandwidth_config() {
    return *bandwidth_config_from_input(BandwidthConfigInput{});
}

std::expected<std::uint64_t, std::string> megabits_to_bytes_per_second(double megabits) {
    if (!std::isfinite(megabits) || (std::signbit(megabits) && megabits != 0.0)) {
        return fail("bandwidth rate must be finite and nonnegative Mbit/s");
    }
    const double bytes = std::round(megabits * bytes_per_megabit);
    if (!std::isfinite(bytes) || bytes >= two_to_64) {
        return fail("bandwidth rate exceeds the representable bytes/s limit");
    }
    if (megabits > 0.0 && bytes < 1.0) {
        return fail("positive bandwidth rate must represent at least one byte/s");
    }
    return static_cast<std::uint64_t>(bytes);
}

std::expected<BandwidthConfig, std::string> bandwidth_config_from_input(BandwidthConfigInput input) {
    if (input.capacity_bytes_per_second && input.capacity_mbit_per_second) {
        return fail("bandwidth capacity must specify either bytes/s or Mbit/s");
    }
    std::uint64_t capacity = default_capacity;
    if (input.capacity_bytes_per_second) {
        capacity = *input.capacity_bytes_per_second;
    } else if (input.capacity_mbit_per_second) {
        const double megabits =
            std::visit([](auto value) { return static_cast<double>(value); }, *input.capacity_mbit_per_second);
        auto converted = megabits_to_bytes_per_second(megabits);
        if (!converted) {
            return std::unexpected(std::move(converted.error()));
        }
        capacity = *converted;
    }
    BandwidthConfig config;
    config.administrator_identities = std::move(input.administrator_identities);
    config.identity_policy_path = std::move(input.identity_policy_path);
    config.host_interface = std::move(input.host_interface);
    config.capacity_bytes_per_second = capacity;
    config.allocation_interval_milliseconds = input.allocation_interval_milliseconds;
    config.identity_state_ttl_seconds = input.identity_state_ttl_seconds;
    config.max_managed_identities = input.max_managed_identities;
    config.default_priority = input.default_priority;
    config.work_quantum_bytes = input.work_quantum_bytes;
    config.enabled = input.enabled;
    config.constant_capacity = input.constant_capacity;
    config.host_capacity_percent = input.host_capacity_percent;
    return config;
}

std::expected<void, std::string> validate_bandwidth_config(const BandwidthConfig& config) {
    if (config.identity_policy_path.empty() || has_control(config.identity_policy_path)) {
        return fail("bandwidth.identity_policy_path must be a valid nonempty path");
    }
    if (config.administrator_identities.size() > max_administrators) {
        return fail("bandwidth.administrator_identities exceeds 64 identities");
    }
    std::set<crypto::PublicKeyBytes> seen;
    for (const std::string& identity : config.administrator_identities) {
        // An entry with white space around a valid key still names that key,
        // so it is refused as not canonical rather than as no key at all.
        auto key = crypto::parse_identity_public_key(platform::text::trim_white_space(identity));
        if (!key) {
            return fail("bandwidth administrator must be a valid Ed25519 public key");
        }
        if (key->text() != identity) {
            return fail("bandwidth administrator identity must be canonical");
        }
        if (!seen.insert(key->bytes()).second) {
            return fail("bandwidth administrator identities must be unique");
        }
    }
    if (config.enabled && config.capacity_bytes_per_second == 0) {
        return fail("bandwidth.capacity_bytes_per_second must be greater than zero");
    }
    if (config.host_capacity_percent < 1 || config.host_capacity_percent > 100) {
        return fail("bandwidth.host_capacity_percent must be between 1 and 100");
    }
    if (config.host_interface && !valid_interface_name(*config.host_interface)) {
        return fail("bandwidth.host_interface is invalid");
    }
    if (config.allocation_interval_milliseconds < 100 || config.allocation_interval_milliseconds > 60000) {
        return fail("bandwidth.allocation_interval_milliseconds must be between 100 and 60000");
    }
    if (config.identity_state_ttl_seconds < 1 || config.identity_state_ttl_seconds > 86400) {
        return fail("bandwidth.identity_state_ttl_seconds must be between 1 and 86400");
    }
    if (config.max_managed_identities < 1 || config.max_managed_identities > 65536) {
        return fail("bandwidth.max_managed_identities must be between 1 and 65536");
    }
    if (config.enabled && config.capacity_bytes_per_second < config.max_managed_identities) {
        return fail("bandwidth.capacity_bytes_per_second must allow at least one byte per managed identity");
    }
    if (config.default_priority < 1 || config.default_priority > 1000000) {
        return fail("bandwidth.default_priority must be between 1 and 1000000");
    }
    if (config.work_quantum_bytes < 1024 || config.work_quantum_bytes > 1048576) {
        return fail("bandwidth.work_quantum_bytes must be between 1024 and 1048576");
    }
    return {};
}

}  // namespace korvane::relay::config
