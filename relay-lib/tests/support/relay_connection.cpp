/*
 * Brings up a QUIC connection over loopback for a test: the relay fixture starts first, because
 * its address is what our endpoint then connects to. Free helpers supply the TLS settings, the
 * socket and the coroutines, and the class runs those coroutines with `block_on`, so the test
 * thread waits while the runtime does the work. The endpoint and the finish instants share one
 * binding and so one clock. `connect` must have returned true before a stream is sent.
 */
#include "support/relay_connection.hpp"

#include <netinet/in.h>
#include <sys/socket.h>

#include <cstring>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "quic/config/endpoint_settings.hpp"
#include "quic/endpoint/client_settings.hpp"
#include "quic/tls/client_crypto_config.hpp"
#include "quic/tls/gnutls_session.hpp"
#include "testbed/client/ngtcp2_client.hpp"
#include "testbed/protocol/pattern.hpp"

namespace korvane::relay::test {

namespace {

namespace rt = platform::runtime;
using quic::driver::QuicConnectionHandle;

// The ALPN list comes from the testbed, since a QUIC handshake fails when the two ends share no
// protocol.
quic::ClientSettings client_settings() {
    quic::TlsSessionSettings tls;
    tls.alpn_protocols = testbed::client::session_alpn_list();
    tls.credentials = std::make_shared<quic::TlsCredentials>();
    tls.verifier = quic::accept_any_certificate();
    auto crypto = quic::new_quic_client_crypto_config(tls);
    EXPECT_TRUE(crypto);
    return quic::ClientSettings(*crypto);
}

std::shared_ptr<const quic::EndpointSettings> endpoint_settings() {
    std::array<std::uint8_t, 64> key{};
    key.fill(0x3c);
    return std::make_shared<quic::EndpointSettings>(std::make_shared<const quic::HmacKey>(key));
}

int loopback_socket() {
    const auto local = testbed::net::SocketAddress::loopback_v4();
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    EXPECT_GE(fd, 0);
    EXPECT_EQ(::bind(fd, local.data(), local.size()), 0);
    return fd;
}

// The address family travels inside the copied bytes, so IPv4 and IPv6 addresses take the same
// path.
asio::ip::udp::endpoint asio_address(const testbed::net::SocketAddress& address) {
    asio::ip::udp::endpoint endpoint;
    std::memcpy(endpoint.data(), address.data(), address.size());
    endpoint.resize(address.size());
    return endpoint;
}

// Turns a failed handshake into a test failure and an empty result, so the caller needs no report
// of its own for that case.
rt::Task<std::optional<QuicConnectionHandle>> wait_connected(quic::driver::ConnectingFuture connecting) {
    auto handle = co_await std::move(connecting).connected();
    if (!handle) {
        ADD_FAILURE() << handle.error().to_string();
        co_return std::nullopt;
    }
    co_return std::move(*handle);
}

rt::Task<FinishedStream> write_finished(QuicConnectionHandle connection,
                                        std::shared_ptr<quic::runtime::RuntimeBinding> binding, std::size_t size) {
    auto stream = co_await connection.open_uni_stream();
    if (!stream) {
        ADD_FAILURE() << stream.error().to_string();
        co_return FinishedStream{};
    }
    std::vector<std::uint8_t> bytes(size);
    testbed::protocol::fill_pattern(0, bytes);
    auto written = co_await stream->write_all_stream(bytes);
    if (!written) {
        ADD_FAILURE() << written.error().to_string();
        co_return FinishedStream{};
    }
    EXPECT_TRUE(stream->finish_send_stream());
    FinishedStream finished;
    // Read after the finish call, from the binding's clock, so the instant is never taken before
    // the stream was finished.
    finished.finished_at = binding->clock_now();
    finished.stream.emplace(std::move(*stream));
    co_return finished;
}

}  // namespace

RelayConnection::RelayConnection(std::shared_ptr<platform::runtime::Clock> clock)
    : binding_(std::make_shared<quic::runtime::RuntimeBinding>(runtime_.handle(), std::move(clock))) {}

// The connection handle is dropped while the runtime still runs; the endpoint and the fixture are
// destroyed as members, after the shutdown.
RelayConnection::~RelayConnection() {
    connection_.reset();
    runtime_.shutdown();
}

bool RelayConnection::connect(testbed::fixture::RelayFixtureOptions options) {
    auto fixture = testbed::fixture::RelayFixture::start(std::move(options));
    if (!fixture) {
        ADD_FAILURE() << fixture.error();
        return false;
    }
    fixture_ = std::move(*fixture);
    auto endpoint =
        quic::endpoint_driver::QuicEndpoint::create_endpoint(endpoint_settings(), loopback_socket(), binding_);
    if (!endpoint) {
        ADD_FAILURE() << endpoint.error().message();
        return false;
    }
    endpoint_.emplace(std::move(*endpoint));
    endpoint_->set_default_client_config(client_settings());
    auto connecting = endpoint_->connect_with_config(asio_address(fixture_->address()), "relay");
    if (!connecting) {
        ADD_FAILURE() << connecting.error().to_string();
        return false;
    }
    auto connected = runtime_.block_on(wait_connected(std::move(*connecting)));
    // Two layers are checked: whether the task ran to its end, then whether it produced a handle.
    if (!connected || !*connected) return false;
    connection_ = std::move(**connected);
    return true;
}

FinishedStream RelayConnection::send_finished(std::size_t size) {
    // Needs a held connection: dereferencing is invalid before `connect` succeeds or after
    // `release_connection`. The coroutine gets its own copy of the handle.
    auto finished = runtime_.block_on(write_finished(*connection_, binding_, size));
    if (!finished) {
        ADD_FAILURE() << finished.error();
        return FinishedStream{};
    }
    return std::move(*finished);
}

bool RelayConnection::wait_until(const std::function<bool()>& ready, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!ready()) {
        // The deadline is looked at only after a failed check, so `ready` runs at least once even
        // with a zero timeout.
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

}  // namespace korvane::relay::test
