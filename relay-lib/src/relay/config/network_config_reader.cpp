#include "relay/config/network_config_reader.hpp"

#include "platform/records/document.hpp"
#include "relay/config/builtin_network_text.hpp"
#include "relay/config/network_config_records.hpp"

#include <array>

namespace korvane::platform::records {

namespace {

using relay::pow::DifficultyRule;

constexpr std::array<std::string_view, 3> rule_names = {"Fixed", "Dynamic", "None"};

std::string_view scalar_kind(const toml::node& node) {
    switch (node.type()) {
        case toml::node_type::string: return "string";
        case toml::node_type::integer: return "integer";
        case toml::node_type::floating_point: return "float";
        case toml::node_type::boolean: return "boolean";
        default: return "datetime";
    }
}

// `Dynamic` and `None` carry nothing: an empty table or an empty array.
std::expected<void, ParseError> expect_empty(const toml::node& value) {
    if (const auto* table = value.as_table()) {
        if (!table->empty()) return std::unexpected(custom_error("expected empty table"));
        return {};
    }
    if (const auto* array = value.as_array()) {
        if (!array->empty()) return std::unexpected(custom_error("expected empty array"));
        return {};
    }
    return std::unexpected(custom_error(fmt::format("expected table, found {}", scalar_kind(value))));
}

ReadResult<DifficultyRule> unit_rule(std::string_view name) {
    if (name == "Dynamic") return relay::pow::DynamicRule{};
    if (name == "None") return relay::pow::NoRule{};
    return std::unexpected(unknown_variant(name, rule_names));
}

}  // namespace

std::string Codec<cfg::PowModeCode>::expecting() {
    return Codec<std::uint8_t>::expecting();
}

ReadResult<cfg::PowModeCode> Codec<cfg::PowModeCode>::read(const toml::node& node) {
    auto code = Codec<std::uint8_t>::read(node);
    if (!code) return std::unexpected(std::move(code.error()));
    if (auto mode = relay::pow::pow_mode_from_code(*code); !mode) {
        return std::unexpected(custom_error(std::string(relay::pow::to_string(mode.error()))));
    }
    return static_cast<cfg::PowModeCode>(*code);
}

std::string Codec<DifficultyRule>::expecting() {
    return "enum DifficultyRule";
}

ReadResult<DifficultyRule> Codec<DifficultyRule>::read(const toml::node& node) {
    if (const auto* text = node.as_string()) {
        if (text->get() == "Fixed") {
            return std::unexpected(invalid_type("unit variant", "newtype variant"));
        }
        return unit_rule(text->get());
    }
    const auto* table = node.as_table();
    if (table == nullptr) return std::unexpected(custom_error("wanted string or table"));
    if (table->empty()) return std::unexpected(custom_error("wanted exactly 1 element, found 0 elements"));
    if (table->size() > 1) return std::unexpected(custom_error("wanted exactly 1 element, more than 1 element"));

    // The iterator owns the entry it yields, so it must outlive the names.
    const auto entry = table->begin();
    const auto& [key, value] = *entry;
    ReadResult<DifficultyRule> rule = std::unexpected(ParseError{});
    if (key.str() == "Fixed") {
        auto difficulty = Codec<cfg::FixedDifficulty>::read(value);
        if (difficulty) {
            rule = relay::pow::FixedRule{difficulty->difficulty()};
        } else {
            rule = std::unexpected(std::move(difficulty.error()));
        }
    } else {
        rule = unit_rule(key.str());
        if (rule) {
            if (auto empty = expect_empty(value); !empty) rule = std::unexpected(std::move(empty.error()));
        }
    }
    if (!rule) {
        auto error = located(std::move(rule.error()), value);
        error.key_path.insert(error.key_path.begin(), std::string(key.str()));
        return std::unexpected(std::move(error));
    }
    return rule;
}

std::string Codec<cfg::BandwidthConfig>::expecting() {
    return Codec<cfg::BandwidthConfigInput>::expecting();
}

ReadResult<cfg::BandwidthConfig> Codec<cfg::BandwidthConfig>::read(const toml::node& node) {
    auto input = Codec<cfg::BandwidthConfigInput>::read(node);
    if (!input) return std::unexpected(std::move(input.error()));
    auto config = cfg::bandwidth_config_from_input(std::move(*input));
    if (!config) return std::unexpected(custom_error(std::move(config.error())));
    return std::move(*config);
}

}  // namespace korvane::platform::records

namespace korvane::relay::config {

namespace {

namespace records = platform::records;

constexpr std::string_view invalid_prefix = "embedded circuit configuration is invalid: ";

// An error that names no value of its own (a missing section) points at the
// start of the document.
ParseError at_document(ParseError error) {
    if (!error.position) {
        error.position = records::Position{1, 1};
    }
    return error;
}

}  // namespace

std::expected<NetworkConfig, ParseError> read_network_config_sections(const toml::table& root) {
    auto config = records::Codec<NetworkConfig>::read_table(root);
    if (!config) return std::unexpected(at_document(std::move(config.error())));
    return config;
}

std::expected<NetworkConfig, ParseError> parse_network_config_from(const toml::table& document) {
    return read_network_config_sections(document);
}

std::expected<NetworkConfig, ParseError> parse_network_config(std::string_view text) {
    auto parsed = records::parse_toml_document(text);
    if (!parsed) return std::unexpected(at_document(std::move(parsed.error())));
    return parse_network_config_from(*parsed);
}

std::expected<NetworkConfig, std::string> load_builtin_network_config() {
    return load_network_config_text(builtin_network_config_text());
}

std::expected<NetworkConfig, std::string> load_network_config_text(std::string_view text) {
    auto config = parse_network_config(text);
    if (!config) return std::unexpected(std::string(invalid_prefix) + config.error().text());
    if (auto checked = check_network_config(*config); !checked) return std::unexpected(std::move(checked.error()));
    return std::move(*config);
}

}  // namespace korvane::relay::config
