#include "relay/config/quic_settings.hpp"

#include <gtest/gtest.h>

#include <functional>

namespace {

using namespace korvane::relay::config;

// The values the built-in configuration text gives.
QuicConfig builtin_quic() {
    QuicConfig config;
    config.bind_addr = "0.0.0.0:8888";
    config.idle_timeout_ms = 15000;
    config.keep_alive_interval_ms = 5000;
    config.hole_punching = true;
    config.initial_window = 14720;
    config.send_window = 16777216;
    return config;
}

const std::string windows =
    "quic.flow_control requires positive windows and a high connection window at least as large as the stream and "
    "baseline windows";
const std::string connections = "quic.max_concurrent_connections must be greater than zero";
const std::string streams = "quic concurrent stream limits exceed transport range";
const std::string idle = "quic.idle_timeout_ms must fit a positive transport timeout";
const std::string send = "quic.send_window must be positive";
const std::string block =
    "quic.max_block_size must not exceed the configured baseline connection or stream receive window";
const std::string overflow = "quic high send and receive window increments overflow";
const std::string budget = "quic.flow_control incremental budget must fund at least one high-credit connection";

struct Row {
    const char* what;
    std::function<void(QuicConfig&)> change;
    std::string error;  // empty: valid
};

TEST(QuicSettings, ChecksInOrder) {
    const Row rows[] = {
        {"built-in values", [](QuicConfig&) {}, ""},
        {"stream window 0", [](QuicConfig& c) { c.flow_control.stream_receive_window_bytes = 0; }, windows},
        {"baseline window 0", [](QuicConfig& c) { c.flow_control.baseline_connection_receive_window_bytes = 0; },
         windows},
        {"connection below stream", [](QuicConfig& c) { c.flow_control.connection_receive_window_bytes = 8388607; },
         windows},
        {"connection below baseline",
         [](QuicConfig& c) {
             c.flow_control.connection_receive_window_bytes = 2202008;
             c.flow_control.stream_receive_window_bytes = 2202008;
         },
         windows},
        {"windows fail before connections",
         [](QuicConfig& c) {
             c.flow_control.stream_receive_window_bytes = 0;
             c.max_concurrent_connections = 0;
         },
         windows},
        {"no connections", [](QuicConfig& c) { c.max_concurrent_connections = 0; }, connections},
        {"bidi 4294967294", [](QuicConfig& c) { c.max_concurrent_bidi_streams = 4294967294; }, ""},
        {"bidi 4294967295", [](QuicConfig& c) { c.max_concurrent_bidi_streams = 4294967295; }, streams},
        {"uni 4294967295 before idle",
         [](QuicConfig& c) {
             c.max_concurrent_uni_streams = 4294967295;
             c.idle_timeout_ms = 0;
         },
         streams},
        {"idle 0", [](QuicConfig& c) { c.idle_timeout_ms = 0; }, idle},
        {"idle 4294967295", [](QuicConfig& c) { c.idle_timeout_ms = 4294967295; }, ""},
        {"idle 4294967296", [](QuicConfig& c) { c.idle_timeout_ms = 4294967296; }, idle},
        {"send window 0", [](QuicConfig& c) { c.send_window = 0; }, send},
        {"block at the smaller window",
         [](QuicConfig& c) { c.max_block_size = c.flow_control.baseline_connection_receive_window_bytes; }, ""},
        {"block one above", [](QuicConfig& c) { c.max_block_size = 2202010; }, block},
        {"stream window 1 passes the windows check and fails the block check",
         [](QuicConfig& c) { c.flow_control.stream_receive_window_bytes = 1; }, block},
        {"increment overflows", [](QuicConfig& c) { c.send_window = 18446744073709551615ull; }, overflow},
        {"zero increment ignores the budget",
         [](QuicConfig& c) {
             c.send_window = 2097152;
             c.flow_control.connection_receive_window_bytes = 8388608;
             c.flow_control.baseline_connection_receive_window_bytes = 8388608;
             c.flow_control.incremental_transport_credit_budget_bytes = 0;
         },
         ""},
        // 16777216 - 2097152 + 16777216 - 2202009
        {"budget equal to the increment",
         [](QuicConfig& c) { c.flow_control.incremental_transport_credit_budget_bytes = 29255271; }, ""},
        {"budget one below", [](QuicConfig& c) { c.flow_control.incremental_transport_credit_budget_bytes = 29255270; },
         budget},
    };
    for (const auto& row : rows) {
        QuicConfig config = builtin_quic();
        row.change(config);
        const auto result = validate_quic_config(config);
        if (row.error.empty()) {
            EXPECT_TRUE(result.has_value()) << row.what << ": " << result.error();
        } else {
            ASSERT_FALSE(result.has_value()) << row.what;
            EXPECT_EQ(result.error(), row.error) << row.what;
        }
    }
}

TEST(QuicSettings, DefaultsOfAnAbsentKey) {
    const QuicConfig config;
    EXPECT_FALSE(config.hole_punching);
    EXPECT_TRUE(config.ipv6);
    EXPECT_EQ(config.flow_control, (QuicFlowControlConfig{2202009, 8388608, 16777216, std::nullopt}));
    EXPECT_EQ(config.max_concurrent_uni_streams, 1024u);
    EXPECT_EQ(config.max_concurrent_bidi_streams, 16u);
    EXPECT_EQ(config.max_block_size, 1048576u);
}

}  // namespace
