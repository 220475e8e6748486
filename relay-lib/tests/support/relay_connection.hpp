// A QUIC connection of ours to the testbed's relay, for the relay
// transport's tests: the relay (optionally behind the impairment proxy),
// our endpoint on a runtime with the clock the test chooses, the connection,
// and streams written, finished and handed over with their finish instant.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include "platform/runtime/clock.hpp"
#include "platform/runtime/runtime.hpp"
#include "quic/driver/connection_handle.hpp"
#include "quic/driver/stream_handles.hpp"
#include "quic/endpoint_driver/quic_endpoint.hpp"
#include "quic/runtime/runtime_binding.hpp"
#include "testbed/fixture/relay_fixture.hpp"

namespace korvane::relay::test {

struct FinishedStream {
    std::optional<quic::driver::SendStreamHandle> stream;
    quic::Instant finished_at;
};

class RelayConnection {
public:
    explicit RelayConnection(std::shared_ptr<platform::runtime::Clock> clock = platform::runtime::system_clock());
    ~RelayConnection();
    RelayConnection(const RelayConnection&) = delete;
    RelayConnection& operator=(const RelayConnection&) = delete;

    // Starts the relay and our endpoint and connects; false (with a test
    // failure) when any of it failed.
    bool connect(testbed::fixture::RelayFixtureOptions options);

    // A unidirectional stream carrying `size` bytes, finished.
    FinishedStream send_finished(std::size_t size);

    // Polls `ready` every millisecond of wall time until it holds; false
    // after `timeout`.
    static bool wait_until(const std::function<bool()>& ready,
                           std::chrono::milliseconds timeout = std::chrono::milliseconds(10'000));

    const quic::driver::QuicConnectionHandle& connection() const { return *connection_; }
    testbed::fixture::RelayFixture& fixture() { return *fixture_; }
    platform::runtime::Runtime& runtime() { return runtime_; }
    const std::shared_ptr<quic::runtime::RuntimeBinding>& binding() const { return binding_; }
    // Lets go of our connection handle.
    void release_connection() { connection_.reset(); }

private:
    platform::runtime::Runtime runtime_{platform::runtime::Runtime::multi_thread(2, "relay-test")};
    std::shared_ptr<quic::runtime::RuntimeBinding> binding_;
    std::unique_ptr<testbed::fixture::RelayFixture> fixture_;
    std::optional<quic::endpoint_driver::QuicEndpoint> endpoint_;
    std::optional<quic::driver::QuicConnectionHandle> connection_;
};

}  // namespace korvane::relay::test
