#include "relay/config/builtin_defaults.hpp"

namespace korvane::relay::config {

namespace {

// The telemetry service's host; `.invalid` can never resolve, so nothing in
// a test or a default run can reach it.
constexpr const char* telemetry_base = "https://telemetry.pirvola.invalid";

}  // namespace

std::string default_otlp_metrics_endpoint() {
    return std::string(telemetry_base) + "/metrics";
}
std::string default_otlp_logs_endpoint() {
    return std::string(telemetry_base) + "/logs";
}
std::string default_otlp_traces_endpoint() {
    return std::string(telemetry_base) + "/traces";
}

std::vector<std::string> default_administrator_identities() {
    return {
        "swb7ISjRG8ej-5RBF-cpghiE5Gi0vMoKNN7hn10zTPo",
        "BFipvu53BEjxiSd6tPluakQhMTf4cWkgVwaL-XgTUSI",
        "Lp5k55_tNwPpfg5V1xALVT-FkhnhgIh9kTfRhyudUyY",
    };
}

std::set<std::string> default_high_latency_relays() {
    return {"relay2.pirvola.invalid"};
}

std::string default_identity_policy_path() {
    return "identity_bandwidth_policy.db";
}

}  // namespace korvane::relay::config
