/*
 * Tests the QUIC settings against each other and stops at the first broken rule, whose text
 * becomes the error. The order carries weight: the window comparisons at the top ensure that the
 * later subtraction of windows cannot wrap below zero.
 */
#include "relay/config/quic_settings.hpp"

#include <limits>

namespace korvane::relay::config {

namespace {

// The send window that costs a connection no extra transport credit.
constexpr std::uint64_t baseline_send_window = 2097152;

std::unexpected<std::string> fail(const char* text) {
    return std::unexpected<std::string>(text);
}

}  // namespace

std::expected<void, std::string> validate_quic_config(const QuicConfig& config) {
    const QuicFlowControlConfig& flow = config.flow_control;
    if (flow.stream_receive_window_bytes == 0 || flow.baseline_connection_receive_window_bytes == 0 ||
        flow.connection_receive_window_bytes < flow.stream_receive_window_bytes ||
        flow.connection_receive_window_bytes < flow.baseline_connection_receive_window_bytes) {
        return fail(
            "quic.flow_control requires positive windows and a high connection window at least as large as "
            "the stream and baseline windows");
    }
    if (config.max_concurrent_connections == 0) {
        return fail("quic.max_concurrent_connections must be greater than zero");
    }
    // The transport announces each stream limit plus one.
    constexpr auto u32_max = std::numeric_limits<std::uint32_t>::max();
    // At 4294967295 the extra one would no longer fit in 32 bits.
    if (config.max_concurrent_uni_streams == u32_max || config.max_concurrent_bidi_streams == u32_max) {
        return fail("quic concurrent stream limits exceed transport range");
    }
    if (config.idle_timeout_ms == 0 || config.idle_timeout_ms > u32_max) {
        return fail("quic.idle_timeout_ms must fit a positive transport timeout");
    }
    if (config.send_window == 0) {
        return fail("quic.send_window must be positive");
    }
    // A block must fit in both windows. The baseline one counts here, not the high one, so with
    // defaults the limit is 2202009 bytes.
    if (config.max_block_size > flow.baseline_connection_receive_window_bytes ||
        config.max_block_size > flow.stream_receive_window_bytes) {
        return fail("quic.max_block_size must not exceed the configured baseline connection or stream receive window");
    }
    const std::uint64_t send_increment =
        config.send_window > baseline_send_window ? config.send_window - baseline_send_window : 0;
    // Widened to 64 bits first; the defaults give 16777216 - 2202009 = 14575207.
    const std::uint64_t receive_increment =
        std::uint64_t{flow.connection_receive_window_bytes} - flow.baseline_connection_receive_window_bytes;
    std::uint64_t increment = 0;
    // The receive part stays below 2^32, so only an enormous `send_window` can overflow the sum.
    if (__builtin_add_overflow(send_increment, receive_increment, &increment)) {
        return fail("quic high send and receive window increments overflow");
    }
    // With defaults the sum is 6291456 + 14575207 = 20866663, and a smaller budget is refused. A
    // budget of 0 passes only when neither window exceeds its baseline.
    if (increment != 0 && flow.incremental_transport_credit_budget_bytes &&
        *flow.incremental_transport_credit_budget_bytes < increment) {
        return fail("quic.flow_control incremental budget must fund at least one high-credit connection");
    }
    return {};
}

}  // namespace korvane::relay::config
