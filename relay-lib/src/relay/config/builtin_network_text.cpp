#include "relay/config/builtin_network_text.hpp"

namespace korvane::relay::config {

std::string_view builtin_network_config_text() {
    return R"toml(# Pirvola Relay Configuration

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

[difficulty.cmd_difficulty]
"22" = { Fixed = { t_cost = 1, m_cost = 8, p_cost = 1, n_bits = 16, hash_len_chars = 32, compression_level = 9, compression_type = 0 } }
"23" = "None"
"24" = { Fixed = { t_cost = 1, m_cost = 8, p_cost = 1, n_bits = 12, hash_len_chars = 32, compression_level = 9, compression_type = 0 } }

[dht]
k = 20
alpha = 3
bucket_count = 256
refresh_interval = 3600
allow_discovery_by_other_relays = true

[quic]
bind_addr = "0.0.0.0:8888"
# bind_addr_v6 = "[::]:8888"
hole_punching = true
ipv6 = true
idle_timeout_ms = 15000
keep_alive_interval_ms = 5000
initial_window = 14720
send_window = 16777216
max_connections = 4096

[quic.flow_control]
stream_receive_window_bytes = 8388608
connection_receive_window_bytes = 16777216

[scaling]
target_bps = 100000.0
update_interval_seconds = 60.0

[bandwidth]
administrator_identities = ["swb7ISjRG8ej-5RBF-cpghiE5Gi0vMoKNN7hn10zTPo", "BFipvu53BEjxiSd6tPluakQhMTf4cWkgVwaL-XgTUSI", "_xAUQyYx9VcVRXyLCJmxMZda6Y_kWZRC-TW8Cem6cLA"]
identity_policy_path = "identity_bandwidth_policy.db"
enabled = true
constant_capacity = false
capacity_bytes_per_second = 125000000
host_capacity_percent = 90
allocation_interval_milliseconds = 1000
identity_state_ttl_seconds = 300
max_managed_identities = 65536
default_priority = 1
work_quantum_bytes = 16384

[routing]
relay_ping_interval_seconds = 300
capacity_weight = 0.7
latency_weight = 0.3
min_required_bps = 50000.0
circuit_max_blocks = 100000
verify_timeout_secs = 8

[monitoring]
enabled = true
host = "127.0.0.1"
port = 8008
json_metrics_only = true
autostart = false
metrics_whitelist = ["swb7ISjRG8ej-5RBF-cpghiE5Gi0vMoKNN7hn10zTPo"]

# Asynchronous OTLP/HTTP export of metrics, logs and traces is enabled by default.
# Keep instance_id stable across relay restarts so the series of one relay stay together.
# The bearer token is set in the environment as PIRVOLA_OTLP_TOKEN and never stored in this file.
[monitoring.otlp]
enabled = true
endpoint = "https://telemetry.pirvola.invalid/metrics"
logs_enabled = true
logs_endpoint = "https://telemetry.pirvola.invalid/logs"
traces_enabled = true
traces_endpoint = "https://telemetry.pirvola.invalid/traces"
trace_sample_ratio = 0.01
export_interval_seconds = 30
export_timeout_seconds = 5
# instance_id = "relay-01"
# site = "example-site"
# region = "example-region"

[access_control]
# IP allow list: when enabled, only the listed addresses may connect.
ip_whitelist_enabled = false
# IP deny list: when enabled, the listed addresses are refused; the built-in deny addresses always apply.
ip_blacklist_enabled = true
# Public-key allow list: when enabled, only the listed keys may send messages.
pub_key_whitelist_enabled = false
# Public-key deny list: when enabled, messages of the listed keys are dropped.
pub_key_blacklist_enabled = true
# ip_whitelist = ["192.0.2.1"]
# ip_blacklist = ["198.51.100.1"]  # custom addresses; the built-in crawler and scanner addresses always apply
# pub_key_whitelist = []
# pub_key_blacklist = []
)toml";
}

}  // namespace korvane::relay::config
