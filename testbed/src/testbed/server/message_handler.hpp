// Whoever speaks a protocol of its own over the test relay's connections
// (the level-2 relay): told of each connection once the relay's side of its
// handshake is done, of every message the client sent (a unidirectional
// stream of the client's that ended with its FIN), of every request (a
// bidirectional stream of the client's that ended with its FIN, when the
// scenario says so) and of the connection's end. The calls come on the
// relay's thread.
#pragma once

#include <gnutls/gnutls.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

namespace korvane::testbed::server {

// Sends one message on a unidirectional stream of the relay's, ended at
// once; callable from any thread. A message waits while the client allows
// the relay no stream.
using MessageSender = std::function<void(std::vector<std::uint8_t>)>;

// Answers one request on its own stream and ends that stream; callable once,
// from any thread. A request never answered keeps its stream open.
using RequestReply = std::function<void(std::vector<std::uint8_t>)>;

// Opens a bidirectional stream of the relay's carrying one request, ended
// at once; `on_answer` hears what the client wrote back once the client
// ended its side (on the relay's thread). Callable from any thread; nothing
// happens while the client allows the relay no bidirectional stream.
using ExchangeSender =
    std::function<void(std::vector<std::uint8_t> request, std::function<void(std::vector<std::uint8_t>)> on_answer)>;

class MessageHandler {
public:
    virtual ~MessageHandler() = default;
    // `session` lives as long as the connection.
    virtual void on_connection(std::size_t ordinal, gnutls_session_t session, MessageSender send) = 0;
    virtual void on_message(std::size_t ordinal, std::vector<std::uint8_t> message) = 0;
    virtual void on_request(std::size_t /*ordinal*/, std::vector<std::uint8_t> /*request*/, RequestReply /*reply*/) {}
    // Right after `on_connection`: how to ask the client something.
    virtual void on_exchange(std::size_t /*ordinal*/, ExchangeSender /*exchange*/) {}
    virtual void on_closed(std::size_t ordinal) = 0;
};

}  // namespace korvane::testbed::server
