// Reading the relay network settings from TOML text: every table is read key
// by key in byte order of the keys, unknown keys are ignored at every level,
// any record may also be written as an array in field order, and values are
// checked as they are read. `load_builtin_network_config` is what the relay
// client's starts call.
#pragma once

#include "platform/records/parse_error.hpp"
#include "platform/records/toml_reader.hpp"
#include "relay/config/network_config.hpp"

#include <expected>
#include <string>
#include <string_view>

namespace korvane::relay::config {

using platform::records::ParseError;

// Reads and checks the built-in text. A reading failure is
// "embedded circuit configuration is invalid: " and the rendered reading
// error; a check failure is the check's text alone.
std::expected<NetworkConfig, std::string> load_builtin_network_config();

// The same steps for a given text. Only the built-in text is ever loaded;
// this lets tests see how a broken text would fail.
std::expected<NetworkConfig, std::string> load_network_config_text(std::string_view text);

// Parses `text` as TOML and reads its root table. Errors carry the line and
// column of the value concerned and the keys leading to it.
std::expected<NetworkConfig, ParseError> parse_network_config(std::string_view text);

// The same for a text already parsed into `document`.
std::expected<NetworkConfig, ParseError> parse_network_config_from(const toml::table& document);

// The root table's key loop: sections found in byte order of their keys,
// then the first missing required section in field order.
std::expected<NetworkConfig, ParseError> read_network_config_sections(const toml::table& root);

}  // namespace korvane::relay::config
