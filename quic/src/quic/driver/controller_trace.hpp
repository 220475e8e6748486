// The controller trace of one connection: the BBRv3 model events name a
// controller only by its instance identifier, so the connection driver logs
// which controller instance serves which connection and remote address
// ("BBRv3 controller connection", at the model events' own target so that
// one filter enables both): once when the driver first runs, and again
// whenever the controller instance or the remote address has changed.
#pragma once

#include <asio/ip/udp.hpp>

#include <cstdint>
#include <optional>

namespace korvane::quic {
class QuicConnection;
}

namespace korvane::quic::driver {

struct ControllerTrace {
    enum class Mode : std::uint8_t {
        // Enabled, waiting for the driver's first run.
        NotStarted,
        Started,
        // Never emits, for the connection's whole life.
        Disabled,
    };

    Mode mode = Mode::Disabled;
    std::uint64_t stable_connection_id = 0;
    std::uint64_t last_controller_instance_id = 0;
    // None until the first event.
    std::optional<asio::ip::udp::endpoint> last_remote;
};

// Not started when debug events of the model target are enabled now and the
// connection's controller reports a pacing rate (only BBRv3 does);
// disabled otherwise.
ControllerTrace new_controller_trace(const QuicConnection& connection);

// Not started -> started with `stable_connection_id`; the driver follows it
// with refresh_controller_trace.
void start_controller_trace(ControllerTrace& trace, std::uint64_t stable_connection_id);

// Emits one event when the trace is started and the connection's controller
// instance or remote address differs from the last one logged.
void refresh_controller_trace(ControllerTrace& trace, const QuicConnection& connection);

// Same family, address and port; for IPv6 also the flow information and
// scope identifier.
bool same_socket_address(const asio::ip::udp::endpoint& a, const asio::ip::udp::endpoint& b);

}  // namespace korvane::quic::driver
