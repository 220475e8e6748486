#include "relay/config/network_config_reader.hpp"
#include "relay/config/builtin_network_text.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>
#include <cstdio>
#include <fstream>
#include <map>
#include <sstream>

#include "../../../platform/tests/support/temp_folder.hpp"

namespace {

using namespace korvane::relay::config;
namespace pow = korvane::relay::pow;

// ---- The built-in text ------------------------------------------------------

TEST(BuiltinNetworkConfig, LoadsAndPassesItsChecks) {
    const auto text = builtin_network_config_text();
    EXPECT_TRUE(text.starts_with("# Pirvola Relay Configuration\n"));
    EXPECT_TRUE(text.ends_with("\n"));
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 110);

    auto loaded = load_builtin_network_config();
    ASSERT_TRUE(loaded) << loaded.error();
    const NetworkConfig& config = *loaded;
    EXPECT_FALSE(config.security.skip_signing);
    EXPECT_EQ(config.monitoring.admin_public_keys, default_administrator_identities());
    EXPECT_EQ(config.monitoring.metrics_whitelist, std::vector<std::string>{default_administrator_identities()[0]});
    EXPECT_EQ(config.monitoring.otlp, default_otlp_config());
    EXPECT_EQ(config.routing.high_latency_relays, default_high_latency_relays());
    EXPECT_EQ(config.routing.verify_timeout_secs, 8u);
    EXPECT_EQ(config.dht.sled_cache_capacity_bytes, 10485760u);
    EXPECT_EQ(config.access_control, AccessControlConfig{});
    EXPECT_TRUE(config.access_control.ip_blacklist_enabled && config.access_control.pub_key_blacklist_enabled);

    // The built-in administrators share the first two identities with the
    // defaults and differ in the third.
    const auto defaults = default_administrator_identities();
    ASSERT_EQ(config.bandwidth.administrator_identities.size(), 3u);
    EXPECT_EQ(config.bandwidth.administrator_identities[0], defaults[0]);
    EXPECT_EQ(config.bandwidth.administrator_identities[1], defaults[1]);
    EXPECT_NE(config.bandwidth.administrator_identities[2], defaults[2]);
    EXPECT_TRUE(config.bandwidth.enabled);
    EXPECT_EQ(config.bandwidth.capacity_bytes_per_second, 125000000u);

    // Every difficulty is in normal mode; "23" is the rule None.
    ASSERT_TRUE(config.difficulty.cmd_difficulty);
    const auto& rules = *config.difficulty.cmd_difficulty;
    ASSERT_EQ(rules.size(), 3u);
    EXPECT_EQ(rules.at("23"), pow::DifficultyRule{pow::NoRule{}});
    EXPECT_EQ(rules.at("24"), (pow::DifficultyRule{pow::FixedRule{{false, 1, 8, 1, 12, 32, 9, 0}}}));
    EXPECT_EQ(config.difficulty.client_handshake.difficulty(), (pow::Difficulty{false, 1, 8, 1, 16, 32, 9, 0}));
}

// The record flattened to "dotted.key=value" lines, in the form the
// independent reader below prints.
std::string number(double value) {
    std::string text = fmt::format("{}", value);
    if (text.find_first_of(".en") == std::string::npos) text += ".0";
    return text;
}
std::string number(std::uint64_t value) {
    return std::to_string(value);
}
std::string boolean(bool value) {
    return value ? "true" : "false";
}
std::string quoted(const std::string& text) {
    return "\"" + text + "\"";
}
template <typename List>
std::string list(const List& values) {
    std::string out = "[";
    for (const auto& value : values)
        out += (out.size() > 1 ? "," : "") + quoted(value);
    return out + "]";
}

void flatten_difficulty(std::map<std::string, std::string>& out, const std::string& path, const pow::Difficulty& d) {
    out[path + ".t_cost"] = number(std::uint64_t{d.t_cost});
    out[path + ".m_cost"] = number(std::uint64_t{d.m_cost});
    out[path + ".p_cost"] = number(std::uint64_t{d.p_cost});
    out[path + ".n_bits"] = number(std::uint64_t{d.n_bits});
    out[path + ".hash_len_chars"] = number(std::uint64_t{d.hash_len_chars});
    out[path + ".compression_level"] = number(std::uint64_t{d.compression_level});
    out[path + ".compression_type"] = number(std::uint64_t{d.compression_type});
}

std::map<std::string, std::string> flatten(const NetworkConfig& c) {
    std::map<std::string, std::string> out;
    flatten_difficulty(out, "difficulty.relay_handshake", c.difficulty.relay_handshake.difficulty());
    flatten_difficulty(out, "difficulty.client_handshake", c.difficulty.client_handshake.difficulty());
    for (const auto& [command, rule] : c.difficulty.cmd_difficulty.value_or(pow::CommandRuleTexts{})) {
        const std::string path = "difficulty.cmd_difficulty." + command;
        if (const auto* fixed = std::get_if<pow::FixedRule>(&rule)) {
            flatten_difficulty(out, path + ".Fixed", fixed->difficulty);
        } else {
            out[path] = quoted(std::holds_alternative<pow::DynamicRule>(rule) ? "Dynamic" : "None");
        }
    }
    out["dht.k"] = number(c.dht.k);
    out["dht.alpha"] = number(c.dht.alpha);
    out["dht.bucket_count"] = number(c.dht.bucket_count);
    out["dht.refresh_interval"] = number(c.dht.refresh_interval);
    out["dht.allow_discovery_by_other_relays"] = boolean(c.dht.allow_discovery_by_other_relays);
    out["quic.bind_addr"] = quoted(c.quic.bind_addr);
    out["quic.hole_punching"] = boolean(c.quic.hole_punching);
    out["quic.ipv6"] = boolean(c.quic.ipv6);
    out["quic.idle_timeout_ms"] = number(c.quic.idle_timeout_ms);
    out["quic.keep_alive_interval_ms"] = number(c.quic.keep_alive_interval_ms);
    out["quic.initial_window"] = number(c.quic.initial_window);
    out["quic.send_window"] = number(c.quic.send_window);
    out["quic.max_connections"] = number(std::uint64_t{c.quic.max_connections});
    out["quic.flow_control.stream_receive_window_bytes"] =
        number(std::uint64_t{c.quic.flow_control.stream_receive_window_bytes});
    out["quic.flow_control.connection_receive_window_bytes"] =
        number(std::uint64_t{c.quic.flow_control.connection_receive_window_bytes});
    out["scaling.target_bps"] = number(c.scaling.target_bps);
    out["scaling.update_interval_seconds"] = number(c.scaling.update_interval_seconds);
    const BandwidthConfig& b = c.bandwidth;
    out["bandwidth.administrator_identities"] = list(b.administrator_identities);
    out["bandwidth.identity_policy_path"] = quoted(b.identity_policy_path);
    out["bandwidth.enabled"] = boolean(b.enabled);
    out["bandwidth.constant_capacity"] = boolean(b.constant_capacity);
    out["bandwidth.capacity_bytes_per_second"] = number(b.capacity_bytes_per_second);
    out["bandwidth.host_capacity_percent"] = number(std::uint64_t{b.host_capacity_percent});
    out["bandwidth.allocation_interval_milliseconds"] = number(b.allocation_interval_milliseconds);
    out["bandwidth.identity_state_ttl_seconds"] = number(b.identity_state_ttl_seconds);
    out["bandwidth.max_managed_identities"] = number(b.max_managed_identities);
    out["bandwidth.default_priority"] = number(std::uint64_t{b.default_priority});
    out["bandwidth.work_quantum_bytes"] = number(std::uint64_t{b.work_quantum_bytes});
    out["routing.relay_ping_interval_seconds"] = number(c.routing.relay_ping_interval_seconds);
    out["routing.capacity_weight"] = number(c.routing.capacity_weight);
    out["routing.latency_weight"] = number(c.routing.latency_weight);
    out["routing.min_required_bps"] = number(c.routing.min_required_bps);
    out["routing.circuit_max_blocks"] = number(c.routing.circuit_max_blocks);
    out["routing.verify_timeout_secs"] = number(c.routing.verify_timeout_secs);
    const StatsConfig& m = c.monitoring;
    out["monitoring.enabled"] = boolean(m.enabled);
    out["monitoring.host"] = quoted(m.host);
    out["monitoring.port"] = number(std::uint64_t{m.port});
    out["monitoring.json_metrics_only"] = boolean(m.json_metrics_only);
    out["monitoring.autostart"] = boolean(m.autostart);
    out["monitoring.metrics_whitelist"] = list(m.metrics_whitelist);
    out["monitoring.otlp.enabled"] = boolean(m.otlp.enabled);
    out["monitoring.otlp.endpoint"] = quoted(m.otlp.endpoint.value_or(""));
    out["monitoring.otlp.logs_enabled"] = boolean(m.otlp.logs_enabled);
    out["monitoring.otlp.logs_endpoint"] = quoted(m.otlp.logs_endpoint.value_or(""));
    out["monitoring.otlp.traces_enabled"] = boolean(m.otlp.traces_enabled);
    out["monitoring.otlp.traces_endpoint"] = quoted(m.otlp.traces_endpoint.value_or(""));
    out["monitoring.otlp.trace_sample_ratio"] = number(m.otlp.trace_sample_ratio);
    out["monitoring.otlp.export_interval_seconds"] = number(m.otlp.export_interval_seconds);
    out["monitoring.otlp.export_timeout_seconds"] = number(m.otlp.export_timeout_seconds);
    const AccessControlConfig& a = c.access_control;
    out["access_control.ip_whitelist_enabled"] = boolean(a.ip_whitelist_enabled);
    out["access_control.ip_blacklist_enabled"] = boolean(a.ip_blacklist_enabled);
    out["access_control.pub_key_whitelist_enabled"] = boolean(a.pub_key_whitelist_enabled);
    out["access_control.pub_key_blacklist_enabled"] = boolean(a.pub_key_blacklist_enabled);
    return out;
}

// Python's tomllib reads the same text and prints every value it finds.
constexpr const char* independent_reader = R"py(
import sys, tomllib
def walk(path, value):
    if isinstance(value, dict):
        for key, item in value.items():
            walk(f"{path}.{key}" if path else key, item)
    elif isinstance(value, bool):
        print(f"{path}={'true' if value else 'false'}")
    elif isinstance(value, (int, float)):
        print(f"{path}={value!r}")
    elif isinstance(value, str):
        print(f'{path}="{value}"')
    elif isinstance(value, list):
        print(f"{path}=[" + ",".join(f'"{v}"' for v in value) + "]")
    else:
        raise SystemExit(f"unexpected value at {path}")
with open(sys.argv[1], "rb") as f:
    walk("", tomllib.load(f))
)py";

std::map<std::string, std::string> read_independently(std::string_view text) {
    const korvane::test_support::TempFolder folder;
    const auto toml_path = folder.write("network_config_builtin.toml", text);
    const auto script_path = folder.write("network_config_reader.py", independent_reader);
    const std::string command =
        std::string(KORVANE_PYTHON) + " '" + script_path.string() + "' '" + toml_path.string() + "'";
    FILE* pipe = popen(command.c_str(), "r");
    std::map<std::string, std::string> out;
    if (pipe == nullptr) return out;
    char line[4096];
    while (std::fgets(line, sizeof line, pipe) != nullptr) {
        std::string entry(line);
        if (!entry.empty() && entry.back() == '\n') entry.pop_back();
        const auto equals = entry.find('=');
        out[entry.substr(0, equals)] = entry.substr(equals + 1);
    }
    EXPECT_EQ(pclose(pipe), 0);
    return out;
}

TEST(BuiltinNetworkConfig, AnIndependentReaderAgreesOnEveryValue) {
    auto loaded = load_builtin_network_config();
    ASSERT_TRUE(loaded) << loaded.error();
    const auto ours = flatten(*loaded);
    const auto theirs = read_independently(builtin_network_config_text());
    ASSERT_GT(theirs.size(), 80u);
    for (const auto& [key, value] : theirs) {
        const auto found = ours.find(key);
        ASSERT_NE(found, ours.end()) << key << " is in the text but not compared";
        EXPECT_EQ(found->second, value) << key;
    }
}

// ---- Malformed texts --------------------------------------------------------

// A small valid text to break one piece at a time.
const std::string minimal = R"(
[difficulty.relay_handshake]
t_cost = 1
m_cost = 8
p_cost = 1
n_bits = 8
hash_len_chars = 32
compression_level = 9
compression_type = 0
[difficulty.client_handshake]
t_cost = 1
m_cost = 8
p_cost = 1
n_bits = 16
hash_len_chars = 32
compression_level = 9
compression_type = 0
[dht]
k = 20
alpha = 3
bucket_count = 256
refresh_interval = 3600
[scaling]
target_bps = 100000.0
update_interval_seconds = 60.0
[quic]
bind_addr = "0.0.0.0:8888"
idle_timeout_ms = 15000
keep_alive_interval_ms = 5000
[routing]
relay_ping_interval_seconds = 300
capacity_weight = 0.7
latency_weight = 0.3
min_required_bps = 50000.0
[monitoring]
host = "127.0.0.1"
)";

std::string replaced(std::string text, const std::string& from, const std::string& to) {
    const auto at = text.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    if (at != std::string::npos) text.replace(at, from.size(), to);
    return text;
}

struct Malformed {
    const char* what;
    std::string text;
    std::string message;
    std::string key_path;  // dotted
};

// Root keys must come before the first table header.
std::string with_root(const std::string& text, const std::string& block, const std::string& root_line) {
    return root_line + replaced(text, block, "");
}

std::string dotted(const std::vector<std::string>& keys) {
    std::string out;
    for (const auto& key : keys)
        out += (out.empty() ? "" : ".") + key;
    return out;
}

TEST(NetworkConfigReader, MinimalTextReadsWithDefaults) {
    auto config = parse_network_config(minimal);
    ASSERT_TRUE(config) << config.error().text();
    EXPECT_TRUE(check_network_config(*config));
    EXPECT_EQ(config->bandwidth, default_bandwidth_config());
    EXPECT_EQ(config->access_control, AccessControlConfig{});
    EXPECT_EQ(config->monitoring.port, 8008);
    EXPECT_EQ(config->routing.high_latency_relays, default_high_latency_relays());
    EXPECT_FALSE(config->difficulty.cmd_difficulty);
    EXPECT_TRUE(config->dht.allow_discovery_by_other_relays);
}

TEST(NetworkConfigReader, AcceptedForms) {
    const std::string scaling_block = "[scaling]\ntarget_bps = 100000.0\nupdate_interval_seconds = 60.0\n";
    const std::string quic_block =
        "[quic]\nbind_addr = \"0.0.0.0:8888\"\nidle_timeout_ms = 15000\nkeep_alive_interval_ms = 5000\n";
    auto read = [](const std::string& text) {
        auto config = parse_network_config(text);
        EXPECT_TRUE(config) << config.error().text();
        return config.value_or(NetworkConfig{});
    };
    const NetworkConfig base = read(minimal);

    // An integer where a float is wanted, and unknown keys and tables.
    EXPECT_EQ(read(replaced(minimal, "target_bps = 100000.0", "target_bps = 100000\nspeed = \"any\"")).scaling,
              base.scaling);
    EXPECT_EQ(read("[extra]\nanything = [1, 2.5, { deep = true }]\n" + minimal).dht, base.dht);

    // Array forms: two scaling values as the table; a third is ignored.
    EXPECT_EQ(read(with_root(minimal, scaling_block, "scaling = [100000.0, 60.0]\n")).scaling, base.scaling);
    EXPECT_EQ(read(with_root(minimal, scaling_block, "scaling = [100000.0, 60.0, 7.0]\n")).scaling, base.scaling);
    const NetworkConfig quic_array =
        read(with_root(minimal, quic_block, "quic = [\"0.0.0.0:8888\", \"[::]:8888\", 15000, 5000]\n"));
    QuicConfig expected_quic = base.quic;
    expected_quic.bind_addr_v6 = "[::]:8888";
    EXPECT_EQ(quic_array.quic, expected_quic);
    EXPECT_EQ(base.quic.flow_control, QuicFlowControlConfig{});

    // Monitoring as an array of two values takes the other defaults.
    const NetworkConfig monitoring_array =
        read("monitoring = [false, \"10.0.0.1\"]\n" + replaced(minimal, "[monitoring]\nhost = \"127.0.0.1\"\n", ""));
    StatsConfig expected_stats;
    expected_stats.enabled = false;
    expected_stats.host = "10.0.0.1";
    EXPECT_EQ(monitoring_array.monitoring, expected_stats);

    // Empty and absent sections give the same records.
    EXPECT_EQ(read(minimal + "[monitoring.otlp]\n").monitoring.otlp, default_otlp_config());
    EXPECT_EQ(read(minimal + "[bandwidth]\n").bandwidth, default_bandwidth_config());
    EXPECT_EQ(read(minimal + "[access_control]\n").access_control, AccessControlConfig{});
    const NetworkConfig empty_rules = read(minimal + "[difficulty.cmd_difficulty]\n");
    ASSERT_TRUE(empty_rules.difficulty.cmd_difficulty);
    EXPECT_TRUE(empty_rules.difficulty.cmd_difficulty->empty());

    // Access control as an array of two booleans sets only the IP switches.
    const NetworkConfig access = read("access_control = [true, false]\n" + minimal);
    EXPECT_TRUE(access.access_control.ip_whitelist_enabled);
    EXPECT_FALSE(access.access_control.ip_blacklist_enabled);
    EXPECT_TRUE(access.access_control.pub_key_blacklist_enabled);

    // The high-latency set: empty stays empty, duplicates collapse.
    const std::string routing_head = "[routing]\n";
    EXPECT_TRUE(read(replaced(minimal, routing_head, routing_head + "high_latency_relays = []\n"))
                    .routing.high_latency_relays.empty());
    EXPECT_EQ(read(replaced(minimal, routing_head, routing_head + "high_latency_relays = [\"a\", \"a\"]\n"))
                  .routing.high_latency_relays,
              std::set<std::string>{"a"});

    // Capacities in megabits, as a whole number and as a decimal.
    EXPECT_EQ(read(minimal + "[bandwidth]\ncapacity_mbit_per_second = 1000\n").bandwidth.capacity_bytes_per_second,
              125000000u);
    EXPECT_EQ(read(minimal + "[bandwidth]\ncapacity_mbit_per_second = 0.5\n").bandwidth.capacity_bytes_per_second,
              62500u);
}

TEST(NetworkConfigReader, MalformedTexts) {
    const std::string dht_block = "[dht]\nk = 20\nalpha = 3\nbucket_count = 256\nrefresh_interval = 3600\n";
    const std::string routing_head = "[routing]\nrelay_ping_interval_seconds = 300\n";
    const Malformed rows[] = {
        {"empty text", "", "missing field `difficulty`", ""},
        {"missing section", replaced(minimal, dht_block, ""), "missing field `dht`", ""},
        {"table name in the wrong case", replaced(minimal, "[dht]", "[DHT]"), "missing field `dht`", ""},
        {"section of the wrong kind", with_root(minimal, dht_block, "dht = \"fast\"\n"),
         "invalid type: string \"fast\", expected struct DHTConfig", "dht"},
        {"section given as an integer", with_root(minimal, dht_block, "dht = 5\n"),
         "invalid type: integer `5`, expected struct DHTConfig", "dht"},
        {"wrong present section before a missing one",
         replaced(replaced(minimal, dht_block, ""), routing_head,
                  "[routing]\nrelay_ping_interval_seconds = \"often\"\n"),
         "invalid type: string \"often\", expected an unsigned 64-bit integer", "routing.relay_ping_interval_seconds"},
        {"two wrong sections: the first in key order",
         replaced(replaced(minimal, "k = 20", "k = -1"), routing_head, "[routing]\nrelay_ping_interval_seconds = -1\n"),
         "invalid value: integer `-1`, expected an unsigned 64-bit integer", "dht.k"},
        {"array one short",
         with_root(minimal, "[scaling]\ntarget_bps = 100000.0\nupdate_interval_seconds = 60.0\n",
                   "scaling = [100000.0]\n"),
         "invalid length 1, expected struct ScalingConfig with 2 elements", "scaling"},
        {"dht array of three", with_root(minimal, dht_block, "dht = [20, 3, 256]\n"),
         "invalid length 3, expected struct DHTConfig with 6 elements", "dht"},
        {"quic array of three",
         with_root(minimal,
                   "[quic]\nbind_addr = \"0.0.0.0:8888\"\nidle_timeout_ms = 15000\nkeep_alive_interval_ms = 5000\n",
                   "quic = [\"0.0.0.0:8888\", \"[::]:8888\", 15000]\n"),
         "invalid length 3, expected struct QuicConfig with 19 elements", "quic"},
        {"port out of range", minimal + "port = 70000\n",
         "invalid value: integer `70000`, expected an unsigned 16-bit integer", "monitoring.port"},
        {"negative port", minimal + "port = -1\n", "invalid value: integer `-1`, expected an unsigned 16-bit integer",
         "monitoring.port"},
        {"fractional port", minimal + "port = 80.5\n",
         "invalid type: floating point `80.5`, expected an unsigned 16-bit integer", "monitoring.port"},
        {"missing host", replaced(minimal, "host = \"127.0.0.1\"\n", "port = 1\n"), "missing field `host`",
         "monitoring"},
        {"monitoring array of one", with_root(minimal, "[monitoring]\nhost = \"127.0.0.1\"\n", "monitoring = [true]\n"),
         "invalid length 1, expected struct StatsConfig with 8 elements", "monitoring"},
        {"missing quic key", replaced(minimal, "bind_addr = \"0.0.0.0:8888\"\n", ""), "missing field `bind_addr`",
         "quic"},
        {"OTLP endpoint over plain HTTP", minimal + "[monitoring.otlp]\nendpoint = \"http://telemetry.example\"\n",
         "OTLP endpoint must use HTTPS; HTTP is allowed only for loopback", "monitoring.otlp.endpoint"},
        {"interval before ratio in key order",
         minimal + "[monitoring.otlp]\ntrace_sample_ratio = 2.0\nexport_interval_seconds = 9\n",
         "OTLP export interval must be between 10 and 3600 seconds", "monitoring.otlp.export_interval_seconds"},
        {"both capacities", minimal + "[bandwidth]\ncapacity_bytes_per_second = 0\ncapacity_mbit_per_second = 0\n",
         "bandwidth capacity must specify either bytes/s or Mbit/s", "bandwidth"},
        {"negative megabits", minimal + "[bandwidth]\ncapacity_mbit_per_second = -1\n",
         "bandwidth rate must be finite and nonnegative Mbit/s", "bandwidth"},
        {"megabits as text", minimal + "[bandwidth]\ncapacity_mbit_per_second = \"1000\"\n",
         "data did not match any variant of untagged enum MegabitsPerSecondInput",
         "bandwidth.capacity_mbit_per_second"},
        {"percent beyond 8 bits", minimal + "[bandwidth]\nhost_capacity_percent = 256\n",
         "invalid value: integer `256`, expected an unsigned 8-bit integer", "bandwidth.host_capacity_percent"},
        {"skip_signing as text", minimal + "[security]\nskip_signing = \"yes\"\n",
         "invalid type: string \"yes\", expected a boolean", "security.skip_signing"},
        {"access list of numbers", minimal + "[access_control]\nip_whitelist = [1]\n",
         "invalid type: integer `1`, expected a string", "access_control.ip_whitelist"},
    };
    for (const auto& row : rows) {
        auto config = parse_network_config(row.text);
        ASSERT_FALSE(config) << row.what;
        EXPECT_EQ(config.error().message, row.message) << row.what;
        EXPECT_EQ(dotted(config.error().key_path), row.key_path) << row.what;
        EXPECT_TRUE(config.error().position) << row.what;
    }
}

TEST(NetworkConfigReader, DifficultyForms) {
    const std::string relay =
        "[difficulty.relay_handshake]\nt_cost = 1\nm_cost = 8\np_cost = 1\nn_bits = 8\n"
        "hash_len_chars = 32\ncompression_level = 9\ncompression_type = 0\n";
    auto with_relay = [&](const std::string& replacement) { return replaced(minimal, relay, replacement); };
    auto with_rule = [&](const std::string& rule) {
        return minimal + "[difficulty.cmd_difficulty]\n\"22\" = " + rule + "\n";
    };
    const Malformed rows[] = {
        {"mode code 2", with_relay(relay + "express = 2\n"), "unsupported proof-of-work mode",
         "difficulty.relay_handshake.express"},
        {"mode as a boolean", with_relay(relay + "express = true\n"),
         "invalid type: boolean `true`, expected an unsigned 8-bit integer", "difficulty.relay_handshake.express"},
        {"mode 256", with_relay(relay + "express = 256\n"),
         "invalid value: integer `256`, expected an unsigned 8-bit integer", "difficulty.relay_handshake.express"},
        {"t_cost beyond 32 bits", with_relay(replaced(relay, "t_cost = 1", "t_cost = 4294967296")),
         "invalid value: integer `4294967296`, expected an unsigned 32-bit integer",
         "difficulty.relay_handshake.t_cost"},
        {"missing m_cost and n_bits", with_relay(replaced(replaced(relay, "m_cost = 8\n", ""), "n_bits = 8\n", "")),
         "missing field `m_cost`", "difficulty.relay_handshake"},
        {"bad t_cost and m_cost: m_cost is read first",
         with_relay(replaced(replaced(relay, "t_cost = 1", "t_cost = -1"), "m_cost = 8", "m_cost = -2")),
         "invalid value: integer `-2`, expected an unsigned 32-bit integer", "difficulty.relay_handshake.m_cost"},
        {"seven positional values", with_relay("[difficulty]\nrelay_handshake = [1, 8, 1, 8, 32, 9, 0]\n"),
         "invalid length 7, expected struct DifficultyConfig with 8 elements", "difficulty.relay_handshake"},
        {"empty positional", with_relay("[difficulty]\nrelay_handshake = []\n"),
         "invalid length 1, expected struct DifficultyConfig with 8 elements", "difficulty.relay_handshake"},
        {"rule Fixed as a string", with_rule("\"Fixed\""), "invalid type: unit variant, expected newtype variant",
         "difficulty.cmd_difficulty.22"},
        {"unknown rule", with_rule("\"dynamic\""),
         "unknown variant `dynamic`, expected one of `Fixed`, `Dynamic`, `None`", "difficulty.cmd_difficulty.22"},
        {"two rule keys", with_rule("{ Fixed = {}, Dynamic = {} }"), "wanted exactly 1 element, more than 1 element",
         "difficulty.cmd_difficulty.22"},
        {"empty rule table", with_rule("{}"), "wanted exactly 1 element, found 0 elements",
         "difficulty.cmd_difficulty.22"},
        {"rule as an integer", with_rule("5"), "wanted string or table", "difficulty.cmd_difficulty.22"},
        {"Dynamic with a value", with_rule("{ Dynamic = 1 }"), "expected table, found integer",
         "difficulty.cmd_difficulty.22.Dynamic"},
        {"None with entries", with_rule("{ None = { a = 1 } }"), "expected empty table",
         "difficulty.cmd_difficulty.22.None"},
        {"None with elements", with_rule("{ None = [1] }"), "expected empty array",
         "difficulty.cmd_difficulty.22.None"},
        {"Fixed without t_cost", with_rule("{ Fixed = { m_cost = 8 } }"), "missing field `t_cost`",
         "difficulty.cmd_difficulty.22.Fixed"},
        {"rule map of the wrong kind", minimal + "[difficulty]\ncmd_difficulty = 5\n",
         "invalid type: integer `5`, expected a map", "difficulty.cmd_difficulty"},
    };
    for (const auto& row : rows) {
        auto config = parse_network_config(row.text);
        ASSERT_FALSE(config) << row.what;
        EXPECT_EQ(config.error().message, row.message) << row.what;
        EXPECT_EQ(dotted(config.error().key_path), row.key_path) << row.what;
    }

    // Accepted forms.
    auto positional =
        parse_network_config(with_relay("[difficulty]\nrelay_handshake = [0, 1, 8, 1, 8, 32, 9, 0, 99]\n"));
    ASSERT_TRUE(positional) << positional.error().text();
    EXPECT_EQ(positional->difficulty.relay_handshake.difficulty(), (pow::Difficulty{false, 1, 8, 1, 8, 32, 9, 0}));
    auto express = parse_network_config(with_relay(relay + "express = 1\nunknown = \"x\"\n"));
    ASSERT_TRUE(express) << express.error().text();
    EXPECT_TRUE(express->difficulty.relay_handshake.difficulty().express);
    for (const char* none : {"\"None\"", "{ None = {} }", "{ None = [] }"}) {
        auto config = parse_network_config(with_rule(none));
        ASSERT_TRUE(config) << none << ": " << config.error().text();
        EXPECT_EQ(config->difficulty.cmd_difficulty->at("22"), pow::DifficultyRule{pow::NoRule{}});
    }
}

TEST(NetworkConfigReader, LoadErrors) {
    const struct {
        std::string text;
        std::string error;
    } rows[] = {
        {"", "embedded circuit configuration is invalid: line 1, column 1: missing field `difficulty`"},
        {"[extra]\nk = 1\n", "embedded circuit configuration is invalid: line 1, column 1: missing field `difficulty`"},
        {minimal + "port = 70000\n",
         "embedded circuit configuration is invalid: line 37, column 8, key monitoring.port: invalid value: integer "
         "`70000`, expected an unsigned 16-bit integer"},
        {"[dht\n", ""},  // a syntax error: the TOML reader's own text, behind the prefix
        // Check failures carry no prefix.
        {replaced(minimal, "target_bps = 100000.0", "target_bps = 0.0"),
         "scaling.target_bps must be finite and greater than zero"},
        {replaced(minimal, "bind_addr = \"0.0.0.0:8888\"", "bind_addr = \"x\"\nsend_window = 0"),
         "quic.send_window must be positive"},
    };
    for (const auto& row : rows) {
        auto config = load_network_config_text(row.text);
        ASSERT_FALSE(config) << row.text;
        if (row.error.empty()) {
            EXPECT_TRUE(config.error().starts_with("embedded circuit configuration is invalid: line 1, column "))
                << config.error();
        } else {
            EXPECT_EQ(config.error(), row.error);
        }
    }
    EXPECT_TRUE(load_network_config_text(minimal));
}

}  // namespace
