// An independent QUIC server for interoperation tests: libngtcp2 with its
// GnuTLS crypto helper, driven in memory with the test's own clock. It is
// created from the client's first Initial datagram, as a server endpoint
// would accept a new connection, and holds a certificate made at start. It
// echoes every stream: a bidirectional stream on itself (or, as a source,
// answers it with the bytes it asks for), a unidirectional one on a stream
// of its own.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace korvane::testbed::in_memory {

struct Ngtcp2ServerOptions {
    std::vector<std::string> alpn{"pirvola-session-v2"};
    std::uint64_t initial_max_data = 1 << 24;
    std::uint64_t initial_max_stream_data = 1 << 22;
    std::uint64_t initial_max_streams = 16;
    // Announced max_datagram_frame_size; 0 leaves DATAGRAM frames refused.
    std::uint64_t max_datagram_frame_size = 0;
    // Bidirectional streams carry a source request (a byte count) and are
    // answered with that many bytes of the pattern instead of an echo.
    bool source = false;
    // Set when the server answered the client's first Initial with a
    // Retry: the client's original destination id and the id the Retry
    // gave the server.
    std::vector<std::uint8_t> original_dcid;
    std::vector<std::uint8_t> retry_scid;
};

// What an address-validating server answers a client's first datagram with:
// a Retry from a fresh id (recorded in `options`, so that the server accepted
// afterwards announces it), or a Version Negotiation listing `versions`.
std::optional<std::vector<std::uint8_t>> retry_answer(std::span<const std::uint8_t> first_datagram,
                                                      Ngtcp2ServerOptions& options);
std::optional<std::vector<std::uint8_t>> version_negotiation_answer(std::span<const std::uint8_t> first_datagram,
                                                                    std::span<const std::uint32_t> versions);

class Ngtcp2Server {
public:
    struct State;

    // Accepts the connection the client's first datagram opens; none when
    // ngtcp2 refuses it (the text says why).
    static std::unique_ptr<Ngtcp2Server> accept(std::span<const std::uint8_t> first_datagram, std::uint64_t now_ns,
                                                const Ngtcp2ServerOptions& options, std::string& error);
    ~Ngtcp2Server();
    Ngtcp2Server(const Ngtcp2Server&) = delete;
    Ngtcp2Server& operator=(const Ngtcp2Server&) = delete;

    // 0 on success, else ngtcp2's error code.
    int receive(std::span<const std::uint8_t> datagram, std::uint64_t now_ns);
    // The next datagram the server wants to send, or none.
    std::optional<std::vector<std::uint8_t>> send(std::uint64_t now_ns);

    std::vector<std::uint8_t> scid() const;
    bool handshake_completed() const;
    // A datagram closing the connection with `code` and `reason`, as an
    // application close or a transport close.
    std::optional<std::vector<std::uint8_t>> close(std::uint64_t now_ns, bool application, std::uint64_t code,
                                                   const std::string& reason);
    struct ReceivedClose {
        bool application = false;
        std::uint64_t code = 0;
        std::string reason;
    };
    // The close the client sent, as ngtcp2 read it.
    ReceivedClose received_close() const;
    // The payloads of the DATAGRAM frames received, in order.
    const std::vector<std::vector<std::uint8_t>>& received_datagrams() const;
    // Queues `payload` to go to the client in a DATAGRAM frame of its own
    // packet; what ngtcp2 refuses to send is counted in datagrams_refused.
    void send_datagram(std::vector<std::uint8_t> payload);
    std::size_t datagrams_refused() const;
    // Queues a NEW_TOKEN frame for the client; 0 or ngtcp2's error code.
    int submit_new_token(std::span<const std::uint8_t> token);
    // Starts a key update on the server's side; 0 or ngtcp2's error code.
    int initiate_key_update(std::uint64_t now_ns);
    // Datagrams read from now on come from `port` of the client's address:
    // the client's NAT mapping changed.
    void move_client(std::uint16_t port);
    std::uint16_t client_port() const;
    // The client port of the path ngtcp2 sends on.
    std::uint16_t current_path_port() const;
    struct PathValidation {
        bool success = false;
        std::uint16_t client_port = 0;
    };
    // Every path validation ngtcp2 finished, in order.
    std::vector<PathValidation> path_validations() const;
    // The server's ids the client may still use, and those it retired.
    std::vector<std::vector<std::uint8_t>> active_ids() const;
    const std::vector<std::vector<std::uint8_t>>& removed_ids() const;
    // The destination id of the latest short-header packet read.
    const std::vector<std::uint8_t>& last_short_header_id() const;
    // The latest error ngtcp2 reported reading a datagram (0: none), and
    // whether it is closing or draining the connection.
    int last_read_error() const;
    bool closing_or_draining() const;
    // The server's next timer (loss detection, idle), and running it.
    std::optional<std::uint64_t> expiry() const;
    void handle_expiry(std::uint64_t now_ns);

private:
    explicit Ngtcp2Server(std::unique_ptr<State> state);
    std::unique_ptr<State> state_;
};

}  // namespace korvane::testbed::in_memory
