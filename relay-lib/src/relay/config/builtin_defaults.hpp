// Deployment values of the relay network that the configuration falls back
// on when a key is absent: the telemetry endpoints, the administrators'
// identities, the high-latency relay and the bandwidth policy store. Each
// call returns a fresh value.
#pragma once

#include <set>
#include <string>
#include <vector>

namespace korvane::relay::config {

std::string default_otlp_metrics_endpoint();
std::string default_otlp_logs_endpoint();
std::string default_otlp_traces_endpoint();

// Three public identities (43-character key texts). They are named only so
// that relays can recognise the network's operators; this client grants
// them nothing.
std::vector<std::string> default_administrator_identities();

// The host name of the seed relay that is known to answer slowly.
std::set<std::string> default_high_latency_relays();

// The relative file name of the per-identity bandwidth policy store.
std::string default_identity_policy_path();

}  // namespace korvane::relay::config
