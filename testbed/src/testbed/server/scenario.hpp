// What one test relay (or in-memory server) does: the ALPN it picks, the
// transport parameters it announces and how it credits streams, its
// certificate and key log, what it does with each kind of stream, and the
// faults it plays. Every connection the relay accepts follows the same
// scenario.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "testbed/connection/stream_order.hpp"
#include "testbed/connection/transport_parameters.hpp"
#include "testbed/protocol/constants.hpp"
#include "testbed/server/message_handler.hpp"
#include "testbed/tls/certificate.hpp"

namespace korvane::testbed::server {

// Bidirectional streams the client opens: echoed back on the same stream,
// read as a source request (protocol::kSourceRequestBytes), or read to their
// end (at most protocol::kMaxStreamBytes, else stopped with the over-limit
// code) and handed to `messages` as a request answered on the same stream.
enum class BidiBehaviour : std::uint8_t { Echo, Source, Request };
// Unidirectional streams the client opens: read to their end and recorded
// (the sink), or echoed back on a unidirectional stream of the relay's.
enum class UniBehaviour : std::uint8_t { Sink, Echo };

// The relay stops answering: it never accepts a connection (from the
// client's first Initial on), or it goes quiet once its handshake is done
// (after the datagram that tells the client so).
enum class Silence : std::uint8_t { None, FromFirstInitial, AfterHandshake };

// A fault on one of the client's streams, counted in the order the relay
// first saw them (0: the first, of either kind). A stopped stream gets no
// more flow-control credit, so a client with more to send sees the stop.
struct StreamFault {
    std::size_t stream_ordinal = 0;
    // STOP_SENDING: once this many bytes arrived on the stream. RESET_STREAM:
    // once the relay has sent this many bytes of its answer.
    std::uint64_t after_bytes = 0;
    std::uint64_t code = 0;
};

// The relay closes the connection once this many client streams have
// ended (0: as soon as its handshake is done). A unidirectional stream ends
// with its FIN or reset; a bidirectional one when the relay's answer is
// through as well.
struct CloseFault {
    bool application = true;
    std::uint64_t code = 0;
    std::string reason;
    std::size_t after_streams = 0;
};

// The relay answers a client's first Initial with a CONNECTION_CLOSE and
// keeps no state (default: CONNECTION_REFUSED).
struct RefusedHandshake {
    std::uint64_t code = 0x2;
    std::string reason = "connection refused";
};

struct Scenario {
    // The protocols the relay accepts, its own preference first; a client
    // offering none of them is refused. Empty: no ALPN at all.
    std::vector<std::string> alpn{std::string(protocol::kSessionBatchAlpn)};
    connection::TransportParameters transport;
    // Each client stream that closes gives the client one more stream of its
    // kind (MAX_STREAMS). Off: the limits stay where the parameters put them
    // unless the test raises them.
    bool credit_closed_streams = true;
    // Every byte the relay reads from a client stream comes back as
    // flow-control credit, for its stream and the connection. Off: the
    // client sends no more than the transport parameters allow.
    bool credit_read_bytes = true;
    tls::CertificateRequest certificate;
    // Appends the TLS secrets of every connection in NSS key log form.
    std::optional<std::string> key_log_path;

    // How the relay's streams to a client share its packets.
    connection::StreamOrder stream_order = connection::StreamOrder::InTurn;

    BidiBehaviour bidi = BidiBehaviour::Echo;
    UniBehaviour uni = UniBehaviour::Sink;
    // The sink keeps what each stream carried (up to the stream limit);
    // off, it keeps only the counts (for benchmarks).
    bool keep_sink_bytes = true;
    // A sink stream that goes beyond protocol::kMaxStreamBytes is stopped
    // with this code.
    std::uint64_t over_limit_code = 1;

    std::optional<StreamFault> stop_sending;
    std::optional<StreamFault> reset_stream;
    std::optional<CloseFault> close;
    Silence silence = Silence::None;
    std::optional<RefusedHandshake> refuse_handshake;
    // The relay forgets the connection once this many client streams have
    // ended (0: once its handshake is done) and answers the next packet
    // that reaches it for that connection with a stateless reset (a packet
    // that ended the last of those streams is still read).
    std::optional<std::size_t> stateless_reset_after_streams;
    // Hands every finished client unidirectional stream to a protocol
    // speaker (with the sink, which still records it) and lets it answer;
    // with BidiBehaviour::Request, the client's bidirectional streams too.
    std::shared_ptr<MessageHandler> messages;
};

// A relay that lets the client open no stream at all until the test raises
// its limits.
inline Scenario no_stream_credit(Scenario scenario = {}) {
    scenario.transport.initial_max_streams_bidi = 0;
    scenario.transport.initial_max_streams_uni = 0;
    scenario.credit_closed_streams = false;
    return scenario;
}

}  // namespace korvane::testbed::server
