// The relay client from settings to an installed, closable connection,
// against the testbed's relay on loopback: the transport parameters and
// server name the relay sees, the observer a batch-protocol connection gets,
// the orderly close, and the client socket's events (with a socket-ops seam
// that caps the receive buffer or refuses IPv4).
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>

#include <atomic>
#include <string>
#include <vector>

#include "platform/logging/test_sink.hpp"
#include "relay/transport/quic_client/client_errors.hpp"
#include "relay/transport/quic_client/connect_race.hpp"
#include "relay/transport/quic_client/quic_config.hpp"
#include "relay/transport/quic_client/relay_quic_client.hpp"
#include "support/relay_client.hpp"

namespace korvane::relay::transport {
namespace {

namespace rt = platform::runtime;
using platform::logging::TestSink;
using test::connect_to;
using test::start_relay;
using test::udp_address;

// The last event with `message`.
std::optional<platform::logging::CapturedEvent> last_event(const TestSink& sink, std::string_view message) {
    std::optional<platform::logging::CapturedEvent> found;
    for (const auto& event : sink.events()) {
        if (event.message == message) found = event;
    }
    return found;
}

class RelayQuicClientTest : public test::RelayClientTest {};

// What the relay reads of the client's transport parameters.
struct AnnouncedTransport {
    std::uint64_t streams_uni, streams_bidi, max_data, stream_data, idle_ms, datagram_frame;
    friend bool operator==(const AnnouncedTransport&, const AnnouncedTransport&) = default;
    friend std::ostream& operator<<(std::ostream& out, const AnnouncedTransport& t) {
        return out << t.streams_uni << "/" << t.streams_bidi << " streams, " << t.max_data << "/" << t.stream_data
                   << " windows, " << t.idle_ms << " ms idle, " << t.datagram_frame << " datagram";
    }
};

TEST_F(RelayQuicClientTest, RelaySeesTheConfiguredTransportAndServerName) {
    config::QuicConfig narrow = builtin_default_quic_settings();
    narrow.idle_timeout_ms = 15'000;
    narrow.max_concurrent_uni_streams = 4;
    narrow.max_concurrent_bidi_streams = 0;
    narrow.max_block_size = 65'536;
    narrow.flow_control.stream_receive_window_bytes = 2'202'009;
    narrow.flow_control.connection_receive_window_bytes = 4'000'000;
    const struct {
        const char* what;
        config::QuicConfig settings;
        AnnouncedTransport announced;
    } rows[] = {
        {"built-in settings", builtin_default_quic_settings(), {1'025, 17, 16'777'216, 8'388'608, 60'000, 32'768}},
        {"narrow settings", narrow, {5, 1, 4'000'000, 2'202'009, 15'000, 65'536 / 64 + 16'384}},
    };
    for (const auto& row : rows) {
        auto relay = start_relay();
        ASSERT_TRUE(relay);
        ASSERT_TRUE(connect(row.settings, *relay)) << row.what;
        const auto record = relay->wait_handshake(0);
        ASSERT_TRUE(record && record->handshake_completed && record->client_parameters) << row.what;
        EXPECT_EQ(record->server_name, "relay");
        EXPECT_EQ(record->alpn, "pirvola-session-batch-v1");
        const auto& p = *record->client_parameters;
        EXPECT_EQ(p.initial_max_stream_data_bidi_local, p.initial_max_stream_data_uni) << row.what;
        EXPECT_EQ(p.initial_max_stream_data_bidi_remote, p.initial_max_stream_data_uni) << row.what;
        EXPECT_EQ((AnnouncedTransport{p.initial_max_streams_uni, p.initial_max_streams_bidi, p.initial_max_data,
                                      p.initial_max_stream_data_uni, p.max_idle_timeout_ms, p.max_datagram_frame_size}),
                  row.announced)
            << row.what;

        // The batch protocol gets a completion observer.
        EXPECT_TRUE(relay_connection_is_open(*client_));
        EXPECT_FALSE(relay_connection_close_reason(*client_));
        EXPECT_TRUE(client_->completion_observer);
        EXPECT_TRUE(client_->connection_guard);
        client_.reset();
    }
}

TEST_F(RelayQuicClientTest, OlderProtocolConnectsWithoutAnObserver) {
    testbed::server::Scenario scenario;
    scenario.alpn = {"hq-29"};
    auto relay = start_relay(scenario);
    ASSERT_TRUE(relay);
    ASSERT_TRUE(connect(builtin_default_quic_settings(), *relay));
    EXPECT_EQ(relay->wait_handshake(0)->alpn, "hq-29");
    EXPECT_TRUE(relay_connection_is_open(*client_));
    EXPECT_FALSE(client_->completion_observer);
}

TEST_F(RelayQuicClientTest, CloseLogsOnceAndTheRelaySeesCodeZeroClosed) {
    auto relay = start_relay();
    ASSERT_TRUE(relay);
    ASSERT_TRUE(connect(builtin_default_quic_settings(), *relay));
    const std::uint64_t live = live_relay_connections();
    EXPECT_GE(live, 1u);

    TestSink sink;
    close_quic_transport(*client_);
    close_quic_transport(*client_);
    const auto events = sink.events();
    std::vector<platform::logging::CapturedEvent> closing;
    for (const auto& event : events) {
        if (event.message == "QUIC transport closing") closing.push_back(event);
    }
    ASSERT_EQ(closing.size(), 1u);
    EXPECT_EQ(closing[0].target, "relay_lib::transport::quic_client");
    std::vector<std::string> keys;
    for (const auto& [key, value] : closing[0].fields)
        keys.push_back(key);
    EXPECT_EQ(keys, (std::vector<std::string>{"stable_connection_id", "remote_address", "round_trip_micros",
                                              "congestion_window_bytes", "congestion_events", "sent_packets",
                                              "lost_packets", "sent_bytes", "received_bytes"}));
    EXPECT_EQ(closing[0].field("stable_connection_id"), std::to_string(client_->connection->stable_connection_id()));
    EXPECT_NE(closing[0].field("sent_bytes"), "0");

    EXPECT_FALSE(relay_connection_is_open(*client_));
    EXPECT_TRUE(relay_connection_close_reason(*client_));
    ASSERT_TRUE(
        relay->wait_until([](const testbed::relay::Records& records) { return records.front().end.has_value(); },
                          std::chrono::milliseconds(5'000)));
    const auto end = relay->connection(0)->end;
    ASSERT_TRUE(end);
    EXPECT_TRUE(end->application);
    EXPECT_EQ(end->code, 0u);
    EXPECT_EQ(end->reason, "closed");

    // The live count goes down once the client lets go of the connection.
    client_.reset();
    EXPECT_EQ(live_relay_connections(), live - 1);
}

TEST_F(RelayQuicClientTest, ClosingWithoutAConnectionDoesNothing) {
    ASSERT_EQ(make(builtin_default_quic_settings()), "");
    TestSink sink;
    close_quic_transport(*client_);
    EXPECT_TRUE(sink.events().empty());
    EXPECT_FALSE(relay_connection_is_open(*client_));
    EXPECT_FALSE(relay_connection_close_reason(*client_));
}

// Real system calls, except where a test says otherwise.
class ScriptedSocketOps : public ClientSocketOps {
public:
    bool refuse_ipv4 = false;
    bool refuse_dual_stack = false;
    // The most the receive buffer may be set to; 0: no cap.
    int receive_buffer_cap = 0;
    // Reported as the receive buffer before any change; 0: the real value.
    int receive_buffer_before = 0;
    std::atomic<int> sockets_opened{0};
    std::atomic<int> receive_buffer_raises{0};

    std::expected<int, std::error_code> open_udp_socket(int family) override {
        if (refuse_ipv4 && family == AF_INET)
            return std::unexpected(std::error_code(EAFNOSUPPORT, std::system_category()));
        ++sockets_opened;
        return ClientSocketOps::open_udp_socket(family);
    }
    std::expected<int, std::error_code> get_int_option(int fd, int level, int name) override {
        if (level == SOL_SOCKET && name == SO_RCVBUF && receive_buffer_before != 0) return receive_buffer_before;
        return ClientSocketOps::get_int_option(fd, level, name);
    }
    std::expected<void, std::error_code> set_int_option(int fd, int level, int name, int value) override {
        if (level == IPPROTO_IPV6 && name == IPV6_V6ONLY && refuse_dual_stack) {
            return std::unexpected(std::error_code(EPERM, std::system_category()));
        }
        if (level == SOL_SOCKET && name == SO_RCVBUF) {
            ++receive_buffer_raises;
            if (receive_buffer_cap != 0) value = std::min(value, receive_buffer_cap);
        }
        return ClientSocketOps::set_int_option(fd, level, name, value);
    }
};

constexpr std::string_view kSocketTarget = "relay_lib::transport::quic_client::client_socket";

TEST_F(RelayQuicClientTest, CappedReceiveBufferIsAWarningWithItsThreeFields) {
    auto ops = std::make_shared<ScriptedSocketOps>();
    ops->receive_buffer_cap = 100'000;
    TestSink sink;
    ASSERT_EQ(make(builtin_default_quic_settings(), {.ops = ops}), "");
    const auto warning = last_event(sink, "Operating system limited QUIC client UDP receive capacity");
    ASSERT_TRUE(warning);
    EXPECT_EQ(warning->target, kSocketTarget);
    EXPECT_EQ(warning->level, platform::logging::Level::warn);
    ASSERT_EQ(warning->fields.size(), 3u);
    EXPECT_EQ(warning->fields[0].first, "receive_buffer_before_bytes");
    EXPECT_EQ(warning->fields[1], (std::pair<std::string, std::string>{"receive_buffer_requested_bytes", "524288"}));
    // Linux doubles what it grants.
    EXPECT_EQ(warning->fields[2], (std::pair<std::string, std::string>{"receive_buffer_effective_bytes", "200000"}));
    EXPECT_EQ(sink.count(std::string(kSocketTarget), "QUIC client UDP receive capacity configured"), 0u);
}

TEST_F(RelayQuicClientTest, LargeEnoughReceiveBufferIsLeftAlone) {
    auto ops = std::make_shared<ScriptedSocketOps>();
    ops->receive_buffer_before = 1'048'576;
    TestSink sink;
    ASSERT_EQ(make(builtin_default_quic_settings(), {.ops = ops}), "");
    EXPECT_EQ(ops->receive_buffer_raises, 0);
    const auto info = last_event(sink, "QUIC client UDP receive capacity configured");
    ASSERT_TRUE(info);
    EXPECT_EQ(info->field("receive_buffer_before_bytes"), "1048576");
    EXPECT_EQ(info->field("receive_buffer_effective_bytes"), "1048576");
}

TEST_F(RelayQuicClientTest, WithoutIpv4TheClientGetsADualStackIpv6Endpoint) {
    auto ops = std::make_shared<ScriptedSocketOps>();
    ops->refuse_ipv4 = true;
    auto relay = start_relay({}, testbed::net::SocketAddress::loopback_v6());
    ASSERT_TRUE(relay);
    TestSink sink;
    ASSERT_EQ(make(builtin_default_quic_settings(), {.ops = ops}), "");
    const auto local = client_->endpoint->endpoint_local_address();
    ASSERT_TRUE(local);
    EXPECT_TRUE(local->address().is_v6());
    const auto connected = runtime_.block_on(connect_to(&*client_, udp_address(relay->address())));
    ASSERT_TRUE(connected);
    EXPECT_EQ(*connected, "");
    const auto fallback = last_event(sink, "IPv4 QUIC client endpoint creation failed; trying IPv6");
    ASSERT_TRUE(fallback);
    EXPECT_EQ(fallback->target, "relay_lib::transport::quic_client");
    EXPECT_EQ(fallback->level, platform::logging::Level::debug);
    EXPECT_EQ(fallback->field("error"), std::error_code(EAFNOSUPPORT, std::system_category()).message());
    EXPECT_EQ(sink.count(std::string(kSocketTarget), "Unable to make QUIC client socket dual-stack"), 0u);
}

TEST_F(RelayQuicClientTest, RefusedDualStackIsADebugEventAndTheSocketIsUsed) {
    auto ops = std::make_shared<ScriptedSocketOps>();
    ops->refuse_ipv4 = true;
    ops->refuse_dual_stack = true;
    TestSink sink;
    ASSERT_EQ(make(builtin_default_quic_settings(), {.ops = ops}), "");
    const auto refused = last_event(sink, "Unable to make QUIC client socket dual-stack");
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->level, platform::logging::Level::debug);
    EXPECT_EQ(refused->field("error"), std::error_code(EPERM, std::system_category()).message());
}

TEST_F(RelayQuicClientTest, BadSettingsOpenNoSocket) {
    auto ops = std::make_shared<ScriptedSocketOps>();
    config::QuicConfig settings = builtin_default_quic_settings();
    settings.idle_timeout_ms = 0;
    EXPECT_EQ(make(settings, {.ops = ops}), "quic.idle_timeout_ms must fit a positive transport timeout");
    EXPECT_FALSE(client_);
    EXPECT_EQ(ops->sockets_opened, 0);
}

TEST(RelayQuicClient, NeedsAnAsyncRuntime) {
    auto client = create_relay_quic_client(builtin_default_quic_settings());
    ASSERT_FALSE(client);
    EXPECT_EQ(client.error().message(), "No async runtime found");
}

}  // namespace
}  // namespace korvane::relay::transport
