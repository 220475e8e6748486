// How the relay network settings map onto TOML: the record descriptions of
// every section for the record layer, and the readers of the values with a
// form of their own (the proof-of-work mode code, per-command rules, the
// megabit capacity and the bandwidth section's settling). Only the
// configuration reader includes this.
#pragma once

#include "platform/records/choice_codec.hpp"
#include "platform/records/record_codec.hpp"
#include "relay/config/network_config.hpp"

namespace korvane::platform::records {

namespace cfg = relay::config;

// Explicit specialisations like this one must be declared before anything instantiates `Codec` for
// the type, or the program is ill-formed without a diagnostic being required. That is why the
// codecs stand above the record descriptions that need them.
template <>
struct Codec<cfg::PowModeCode> {
    // Takes no node, so the text is the same whatever value was found. It can describe the
    // accepted form but cannot quote the offending value.
    static std::string expecting();
    static ReadResult<cfg::PowModeCode> read(const toml::node& node);
};

// A rule is a string ("Dynamic", "None") or a table with exactly one key,
// the variant's name; `Fixed` carries its difficulty.
template <>
struct Codec<relay::pow::DifficultyRule> {
    static std::string expecting();
    // The node's kind picks the branch: a string can only name a variant without data, while a
    // variant with data needs the one-key table. A table with two keys is therefore no rule, even
    // if both are variant names, because nothing would say which one applies.
    static ReadResult<relay::pow::DifficultyRule> read(const toml::node& node);
};

// The section is written as a `BandwidthConfigInput` and settled into one
// capacity as soon as it is read.
template <>
struct Codec<cfg::BandwidthConfig> {
    // This type has a codec of its own and no field list. Its keys are those of
    // `RecordTraits<cfg::BandwidthConfigInput>` further down, so a new bandwidth key has to be
    // added there and then carried over in `read`.
    static std::string expecting();
    static ReadResult<cfg::BandwidthConfig> read(const toml::node& node);
};

// Only the name is set here. The alternatives are not listed in this header, so a change to the
// accepted forms of the megabit value is not made in this specialisation.
template <>
struct ChoiceTraits<cfg::MegabitsPerSecondInput> {
    static constexpr std::string_view name = "MegabitsPerSecondInput";
};

// The eight difficulty keys, shared by the two records that differ only in
// the name their messages carry.
inline constexpr auto difficulty_fields = std::tuple{
    field("express", &cfg::DifficultySettings::mode, Presence::optional_defaulted),
    field("t_cost", &cfg::DifficultySettings::t_cost, Presence::required),
    field("m_cost", &cfg::DifficultySettings::m_cost, Presence::required),
    field("p_cost", &cfg::DifficultySettings::p_cost, Presence::required),
    field("n_bits", &cfg::DifficultySettings::n_bits, Presence::required),
    field("hash_len_chars", &cfg::DifficultySettings::hash_len_chars, Presence::required),
    field("compression_level", &cfg::DifficultySettings::compression_level, Presence::required),
    field("compression_type", &cfg::DifficultySettings::compression_type, Presence::required),
};

// The shared field list points at members of `DifficultySettings`, which can be applied to this
// type only while it derives from that struct. The key `express` fills the member `mode`; it is
// the one key in this header whose text differs from its member's name, so renaming either must
// not touch the other.
template <>
struct RecordTraits<cfg::DifficultyConfig> {
    static constexpr std::string_view name = "DifficultyConfig";
    // A misspelt key is dropped silently, and what follows depends on the field. Writing `t_csot`
    // for `t_cost` shows up as `t_cost` missing, because that field is required, while a misspelt
    // `express` goes unnoticed.
    static constexpr UnknownKeys unknown_keys = UnknownKeys::ignore;
    // In array form the position decides: item 0 is `express`, item 1 `t_cost` and item 7
    // `compression_type`. Reordering the shared list would change the meaning of such arrays for
    // both difficulty records at once.
    static constexpr auto fields = difficulty_fields;
};

template <>
struct RecordTraits<cfg::FixedDifficulty> {
    // Differs from the C++ type's name on purpose of the messages: a reader of the settings sees
    // `Difficulty`, not `FixedDifficulty`. Renaming the type does not require changing this text,
    // and changing this text alters what users see.
    static constexpr std::string_view name = "Difficulty";
    static constexpr UnknownKeys unknown_keys = UnknownKeys::ignore;
    static constexpr auto fields = difficulty_fields;
};

template <>
struct RecordTraits<cfg::DifficultyPresets> {
    using R = cfg::DifficultyPresets;
    static constexpr std::string_view name = "DifficultyPresets";
    static constexpr UnknownKeys unknown_keys = UnknownKeys::ignore;
    // The two handshake presets have no fallback, so a difficulty section must give both. Only
    // `cmd_difficulty` may be left out, and its absence stays visible as an empty optional instead
    // of being filled with a preset.
    static constexpr auto fields = std::tuple{
        field("relay_handshake", &R::relay_handshake, Presence::required),
        field("client_handshake", &R::client_handshake, Presence::required),
        field("cmd_difficulty", &R::cmd_difficulty, Presence::optional),
    };
};

template <>
struct RecordTraits<cfg::DHTConfig> {
    using R = cfg::DHTConfig;
    static constexpr std::string_view name = "DHTConfig";
    static constexpr UnknownKeys unknown_keys = UnknownKeys::ignore;
    // The first four keys must be written out; the last two take their defaults when absent.
    // Moving a key from one group to the other changes which existing texts still load.
    static constexpr auto fields = std::tuple{
        field("k", &R::k, Presence::required),
        field("alpha", &R::alpha, Presence::required),
        field("bucket_count", &R::bucket_count, Presence::required),
        field("refresh_interval", &R::refresh_interval, Presence::required),
        field("allow_discovery_by_other_relays", &R::allow_discovery_by_other_relays, Presence::defaulted),
        field("sled_cache_capacity_bytes", &R::sled_cache_capacity_bytes, Presence::defaulted),
    };
};

template <>
struct RecordTraits<cfg::ScalingConfig> {
    using R = cfg::ScalingConfig;
    static constexpr std::string_view name = "ScalingConfig";
    static constexpr UnknownKeys unknown_keys = UnknownKeys::ignore;
    // Neither key has a default, so a scaling table that gives only `target_bps` fails on the
    // missing `update_interval_seconds`.
    static constexpr auto fields = std::tuple{
        field("target_bps", &R::target_bps, Presence::required),
        field("update_interval_seconds", &R::update_interval_seconds, Presence::required),
    };
};

template <>
struct RecordTraits<cfg::QuicFlowControlConfig> {
    using R = cfg::QuicFlowControlConfig;
    static constexpr std::string_view name = "QuicFlowControlConfig";
    static constexpr UnknownKeys unknown_keys = UnknownKeys::ignore;
    // Each key falls back by itself, and the relation between the windows is not looked at here
    // but in `validate_quic_config`. Setting only `stream_receive_window_bytes = 33554432` reads
    // without error, yet leaves the connection window at its default 16777216, which is smaller
    // than the stream window and is refused by that later check. An absent budget stays empty,
    // which is not the same as a budget of 0.
    static constexpr auto fields = std::tuple{
        field("baseline_connection_receive_window_bytes", &R::baseline_connection_receive_window_bytes,
              Presence::defaulted),
        field("stream_receive_window_bytes", &R::stream_receive_window_bytes, Presence::defaulted),
        field("connection_receive_window_bytes", &R::connection_receive_window_bytes, Presence::defaulted),
        field("incremental_transport_credit_budget_bytes", &R::incremental_transport_credit_budget_bytes,
              Presence::optional_defaulted),
    };
};

// Fallback values are the member initialisers of `QuicConfig`. `idle_timeout_ms` starts at 0
// there, which `validate_quic_config` refuses, so its `required` here is what gives a text without
// the key a clear missing-key error.
template <>
struct RecordTraits<cfg::QuicConfig> {
    using R = cfg::QuicConfig;
    static constexpr std::string_view name = "QuicConfig";
    static constexpr UnknownKeys unknown_keys = UnknownKeys::ignore;
    // The order matches the struct's declaration and fixes the array form, where `flow_control` is
    // item 8. A key inserted in the middle would shift every later item, so with arrays in use a
    // new key belongs at the end. `max_connections` (default 4096) and
    // `max_concurrent_connections` (default 65535) are separate settings; of the two, only the
    // second is tested for zero by `validate_quic_config`.
    static constexpr auto fields = std::tuple{
        field("bind_addr", &R::bind_addr, Presence::required),
        field("bind_addr_v6", &R::bind_addr_v6, Presence::optional),
        field("idle_timeout_ms", &R::idle_timeout_ms, Presence::required),
        field("keep_alive_interval_ms", &R::keep_alive_interval_ms, Presence::required),
        field("hole_punching", &R::hole_punching, Presence::defaulted),
        field("ipv6", &R::ipv6, Presence::defaulted),
        field("initial_window", &R::initial_window, Presence::defaulted),
        field("send_window", &R::send_window, Presence::defaulted),
        field("flow_control", &R::flow_control, Presence::defaulted),
        field("max_connections", &R::max_connections, Presence::defaulted),
        field("max_concurrent_uni_streams", &R::max_concurrent_uni_streams, Presence::defaulted),
        field("max_concurrent_bidi_streams", &R::max_concurrent_bidi_streams, Presence::defaulted),
        field("max_block_size", &R::max_block_size, Presence::defaulted),
        field("recv_buffer_reserve", &R::recv_buffer_reserve, Presence::defaulted),
        field("session_cache_capacity", &R::session_cache_capacity, Presence::defaulted),
        field("max_concurrent_connections", &R::max_concurrent_connections, Presence::defaulted),
        field("gossip_seen_capacity", &R::gossip_seen_capacity, Presence::defaulted),
        field("gossip_seen_ttl_secs", &R::gossip_seen_ttl_secs, Presence::defaulted),
        field("stream_read_timeout_secs", &R::stream_read_timeout_secs, Presence::defaulted),
    };
};

template <>
struct RecordTraits<cfg::RoutingConfig> {
    using R = cfg::RoutingConfig;
    static constexpr std::string_view name = "RoutingConfig";
    static constexpr UnknownKeys unknown_keys = UnknownKeys::ignore;
    // Both weights are required, so no balance between capacity and latency is assumed when one is
    // left out. The six keys after `min_required_bps` were given defaults and can be omitted one
    // by one.
    static constexpr auto fields = std::tuple{
        field("relay_ping_interval_seconds", &R::relay_ping_interval_seconds, Presence::required),
        field("capacity_weight", &R::capacity_weight, Presence::required),
        field("latency_weight", &R::latency_weight, Presence::required),
        field("min_required_bps", &R::min_required_bps, Presence::required),
        field("circuit_max_blocks", &R::circuit_max_blocks, Presence::defaulted),
        field("verify_timeout_secs", &R::verify_timeout_secs, Presence::defaulted),
        field("high_latency_relays", &R::high_latency_relays, Presence::defaulted),
        field("first_ping_delay_seconds", &R::first_ping_delay_seconds, Presence::defaulted),
        field("maintenance_interval_seconds", &R::maintenance_interval_seconds, Presence::defaulted),
        field("max_circuits", &R::max_circuits, Presence::defaulted),
    };
};

template <>
struct RecordTraits<cfg::OtlpConfig> {
    using R = cfg::OtlpConfig;
    static constexpr std::string_view name = "OtlpConfig";
    static constexpr UnknownKeys unknown_keys = UnknownKeys::ignore;
    // Checks hang on the single field, not on the switches, so a malformed `endpoint` is refused
    // even with `enabled = false`. With several bad values the byte order of the keys decides
    // which is reported: if `traces_endpoint` and `trace_sample_ratio` are both wrong, the ratio
    // is named, since `_` (0x5F) sorts before `s` (0x73), although it is listed later here.
    static constexpr auto fields = std::tuple{
        field("enabled", &R::enabled, Presence::defaulted),
        field("endpoint", &R::endpoint, Presence::optional_defaulted).checked(cfg::check_otlp_endpoint),
        field("logs_enabled", &R::logs_enabled, Presence::defaulted),
        field("logs_endpoint", &R::logs_endpoint, Presence::optional_defaulted).checked(cfg::check_otlp_endpoint),
        field("traces_enabled", &R::traces_enabled, Presence::defaulted),
        field("traces_endpoint", &R::traces_endpoint, Presence::optional_defaulted).checked(cfg::check_otlp_endpoint),
        field("trace_sample_ratio", &R::trace_sample_ratio, Presence::defaulted).checked(cfg::check_trace_sample_ratio),
        field("export_interval_seconds", &R::export_interval_seconds, Presence::defaulted)
            .checked(cfg::check_export_interval),
        field("export_timeout_seconds", &R::export_timeout_seconds, Presence::defaulted)
            .checked(cfg::check_export_timeout),
        field("instance_id", &R::instance_id, Presence::optional_defaulted).checked(cfg::check_otlp_resource_label),
        field("site", &R::site, Presence::optional_defaulted).checked(cfg::check_otlp_resource_label),
        field("region", &R::region, Presence::optional_defaulted).checked(cfg::check_otlp_resource_label),
    };
};

template <>
struct RecordTraits<cfg::StatsConfig> {
    using R = cfg::StatsConfig;
    static constexpr std::string_view name = "StatsConfig";
    static constexpr UnknownKeys unknown_keys = UnknownKeys::ignore;
    // `host` is the only key without a default, so a table holding nothing else is complete. It is
    // needed even when `enabled` is false, because presence is decided for each field without
    // regard to the others. `otlp` may be left out as a whole, and none of its own keys is
    // required either.
    static constexpr auto fields = std::tuple{
        field("enabled", &R::enabled, Presence::defaulted),
        field("host", &R::host, Presence::required),
        field("port", &R::port, Presence::defaulted),
        field("json_metrics_only", &R::json_metrics_only, Presence::defaulted),
        field("autostart", &R::autostart, Presence::defaulted),
        field("metrics_whitelist", &R::metrics_whitelist, Presence::defaulted),
        field("admin_public_keys", &R::admin_public_keys, Presence::defaulted),
        field("otlp", &R::otlp, Presence::defaulted),
    };
};

template <>
struct RecordTraits<cfg::SecurityConfig> {
    static constexpr std::string_view name = "SecurityConfig";
    static constexpr UnknownKeys unknown_keys = UnknownKeys::ignore;
    // The single key has a default, so an empty table is a valid security section.
    static constexpr auto fields = std::tuple{
        field("skip_signing", &cfg::SecurityConfig::skip_signing, Presence::defaulted),
    };
};

template <>
struct RecordTraits<cfg::AccessControlConfig> {
    using R = cfg::AccessControlConfig;
    static constexpr std::string_view name = "AccessControlConfig";
    static constexpr UnknownKeys unknown_keys = UnknownKeys::ignore;
    // Switches and lists are independent: giving `ip_blacklist` alone loads the entries but leaves
    // `ip_blacklist_enabled` at its default. In array form the four switches come first, so the
    // first list, `ip_whitelist`, is item 4.
    static constexpr auto fields = std::tuple{
        field("ip_whitelist_enabled", &R::ip_whitelist_enabled, Presence::defaulted),
        field("ip_blacklist_enabled", &R::ip_blacklist_enabled, Presence::defaulted),
        field("pub_key_whitelist_enabled", &R::pub_key_whitelist_enabled, Presence::defaulted),
        field("pub_key_blacklist_enabled", &R::pub_key_blacklist_enabled, Presence::defaulted),
        field("ip_whitelist", &R::ip_whitelist, Presence::defaulted),
        field("ip_blacklist", &R::ip_blacklist, Presence::defaulted),
        field("pub_key_whitelist", &R::pub_key_whitelist, Presence::defaulted),
        field("pub_key_blacklist", &R::pub_key_blacklist, Presence::defaulted),
    };
};

// This is the written form only. It exists apart from `BandwidthConfig` so that the text can offer
// two units for the capacity while the settled section carries one result.
template <>
struct RecordTraits<cfg::BandwidthConfigInput> {
    using R = cfg::BandwidthConfigInput;
    static constexpr std::string_view name = "BandwidthConfigInput";
    static constexpr UnknownKeys unknown_keys = UnknownKeys::ignore;
    // The two capacity keys are both optional, and the field list does not relate them to each
    // other or to the host keys. Any rule that involves more than one key therefore belongs in the
    // settling step of `Codec<cfg::BandwidthConfig>::read`.
    static constexpr auto fields = std::tuple{
        field("enabled", &R::enabled, Presence::defaulted),
        field("constant_capacity", &R::constant_capacity, Presence::defaulted),
        field("capacity_bytes_per_second", &R::capacity_bytes_per_second, Presence::optional_defaulted),
        field("capacity_mbit_per_second", &R::capacity_mbit_per_second, Presence::optional_defaulted),
        field("host_capacity_percent", &R::host_capacity_percent, Presence::defaulted),
        field("host_interface", &R::host_interface, Presence::optional_defaulted),
        field("allocation_interval_milliseconds", &R::allocation_interval_milliseconds, Presence::defaulted),
        field("identity_state_ttl_seconds", &R::identity_state_ttl_seconds, Presence::defaulted),
        field("max_managed_identities", &R::max_managed_identities, Presence::defaulted),
        field("default_priority", &R::default_priority, Presence::defaulted),
        field("work_quantum_bytes", &R::work_quantum_bytes, Presence::defaulted),
        field("administrator_identities", &R::administrator_identities, Presence::defaulted),
        field("identity_policy_path", &R::identity_policy_path, Presence::defaulted),
    };
};

template <>
struct RecordTraits<cfg::NetworkConfig> {
    using R = cfg::NetworkConfig;
    static constexpr std::string_view name = "NetworkConfig";
    static constexpr UnknownKeys unknown_keys = UnknownKeys::ignore;
    // This order matters for missing sections. A text without `dht` and `difficulty` is reported
    // for `difficulty`, which stands first here, though `dht` sorts first by bytes. Present
    // sections are read before that test, so a bad value inside `access_control` is reported ahead
    // of a missing `difficulty`. The last three sections can be left out entirely.
    static constexpr auto fields = std::tuple{
        field("difficulty", &R::difficulty, Presence::required),
        field("dht", &R::dht, Presence::required),
        field("scaling", &R::scaling, Presence::required),
        field("quic", &R::quic, Presence::required),
        field("routing", &R::routing, Presence::required),
        field("monitoring", &R::monitoring, Presence::required),
        field("security", &R::security, Presence::defaulted),
        field("access_control", &R::access_control, Presence::defaulted),
        field("bandwidth", &R::bandwidth, Presence::defaulted),
    };
};

}  // namespace korvane::platform::records
