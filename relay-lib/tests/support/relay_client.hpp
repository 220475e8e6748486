// A fixture for tests of the relay client against the testbed's relay: a
// runtime to run the client on, a client made from settings on it, and a
// connection of that client to a relay on loopback; with the messages the
// senders' tests send and the send-phase cells they read. Header only.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/runtime/runtime.hpp"
#include "relay/metrics/relay_metrics.hpp"
#include "relay/transport/quic_client/connect_race.hpp"
#include "relay/transport/quic_client/quic_config.hpp"
#include "relay/transport/quic_client/relay_quic_client.hpp"
#include "support/quic_client_peers.hpp"
#include "testbed/protocol/pattern.hpp"

namespace korvane::relay::test {

// `size` bytes of the testbed's pattern from `offset`: messages that differ
// by their offset and that the relay's records show whole.
inline std::vector<std::uint8_t> pattern_message(std::size_t size, std::uint64_t offset = 0) {
    std::vector<std::uint8_t> bytes(size);
    testbed::protocol::fill_pattern(offset, bytes);
    return bytes;
}

// A send-phase cell's succeeded/failed/cancelled counts.
inline metrics::SendPhaseSnapshot phase_cell(const metrics::RelayMetrics& metrics, metrics::SendPathKind row,
                                             metrics::SendPhase phase) {
    return metrics.snapshot_phase_histograms()[static_cast<std::size_t>(row) * metrics::send_phase_count +
                                               static_cast<std::size_t>(phase)];
}
inline std::string phase_outcomes(const metrics::RelayMetrics& metrics, metrics::SendPathKind row,
                                  metrics::SendPhase phase) {
    const auto cell = phase_cell(metrics, row, phase);
    return std::to_string(cell.succeeded) + "/" + std::to_string(cell.failed) + "/" + std::to_string(cell.cancelled);
}

// Makes a client into `out`; its error text, or empty.
inline platform::runtime::Task<std::string> make_client(std::optional<transport::RelayQuicClient>* out,
                                                        config::QuicConfig settings,
                                                        transport::ClientEnvironment environment) {
    auto client = transport::create_relay_quic_client(settings, std::move(environment));
    if (!client) co_return client.error().message();
    out->emplace(std::move(*client));
    co_return std::string();
}

// Connects `client` to `address`; the error text, or empty.
inline platform::runtime::Task<std::string> connect_to(transport::RelayQuicClient* client,
                                                       asio::ip::udp::endpoint address) {
    std::vector<asio::ip::udp::endpoint> addresses(1, address);
    auto connected = co_await transport::connect_relay_addresses(*client, std::move(addresses));
    co_return connected ? std::string() : connected.error().message();
}

class RelayClientTest : public ::testing::Test {
protected:
    ~RelayClientTest() override {
        client_.reset();
        runtime_.shutdown();
    }

    // A client made on the runtime; its error text, or empty.
    std::string make(config::QuicConfig settings, transport::ClientEnvironment environment = {}) {
        auto made = runtime_.block_on(make_client(&client_, std::move(settings), std::move(environment)));
        return made ? *made : made.error().message();
    }

    // A client from `settings` connected to `relay`; false on failure.
    bool connect(const config::QuicConfig& settings, const testbed::relay::TestRelay& relay) {
        if (const std::string error = make(settings); !error.empty()) {
            ADD_FAILURE() << error;
            return false;
        }
        auto connected = runtime_.block_on(connect_to(&*client_, udp_address(relay.address())));
        if (!connected || !connected->empty()) {
            ADD_FAILURE() << (connected ? *connected : connected.error().message());
            return false;
        }
        return true;
    }
    bool connect(const testbed::relay::TestRelay& relay) {
        return connect(transport::builtin_default_quic_settings(), relay);
    }

    platform::runtime::Runtime runtime_{platform::runtime::Runtime::multi_thread(2, "relay-client-test")};
    std::optional<transport::RelayQuicClient> client_;
};

}  // namespace korvane::relay::test
