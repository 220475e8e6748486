// The part of the QUIC engine that every connection of one UDP socket
// shares: the table of connections, the indexes that take a received
// datagram to its connection, the local id generator, the endpoint's random
// generator and the stateless-reset key. It does no input or output: its
// driver owns the socket, holds the endpoint under a lock, feeds it
// received datagrams and the updates connections emit, and delivers what it
// returns (an input for one connection, or a datagram to send).
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string_view>
#include <unordered_map>
#include <utility>

#include <asio/ip/address.hpp>
#include <asio/ip/udp.hpp>

#include "quic/cid/id_generator.hpp"
#include "quic/coding/byte_writer.hpp"
#include "quic/config/endpoint_settings.hpp"
#include "quic/connection/connection_events.hpp"
#include "quic/connection/quic_connection.hpp"
#include "quic/endpoint/client_settings.hpp"
#include "quic/endpoint/endpoint_routes.hpp"
#include "quic/endpoint/incoming.hpp"
#include "quic/endpoint/server_settings.hpp"
#include "quic/endpoint/slot_table.hpp"
#include "quic/errors/connect_error.hpp"
#include "quic/frame/stream_id.hpp"
#include "quic/random/chacha_random.hpp"

namespace korvane::quic {

// What the endpoint keeps of one live connection.
struct ConnectionEntry {
    ConnectionId initial_dst_cid;
    // The sequence number the next issued local id gets.
    std::uint64_t ids_issued = 1;
    // Local ids issued and not retired, by sequence number.
    std::unordered_map<std::uint64_t, ConnectionId> local_ids;
    asio::ip::udp::endpoint remote;
    std::optional<asio::ip::address> local_ip;
    Side side = Side::Client;
    // The peer's stateless-reset token in force and the address it was
    // learned from.
    std::optional<std::pair<asio::ip::udp::endpoint, ResetToken>> reset_token;
};

// True when less than a quarter of the space of `id_length`-byte ids is
// free with `routed` ids in use; ids of 0 or more than 4 bytes never run out.
bool local_id_space_exhausted(std::size_t id_length, std::uint64_t routed);

class Endpoint {
public:
    // `seed` (else the settings' fixed seed, else the system's generator)
    // seeds the endpoint's random generator.
    Endpoint(std::shared_ptr<const EndpointSettings> settings, std::shared_ptr<const ServerSettings> server,
             bool mtu_discovery_allowed, std::optional<std::array<std::uint8_t, 32>> seed = std::nullopt);
    Endpoint(const Endpoint&) = delete;
    Endpoint& operator=(const Endpoint&) = delete;

    // Starts an outgoing connection. The caller keeps the connection; the
    // endpoint keeps its entry and routes.
    std::expected<std::pair<ConnectionIndex, std::unique_ptr<QuicConnection>>, QuicConnectError> connect_endpoint(
        Instant now, const ClientSettings& client, const asio::ip::udp::endpoint& remote, std::string_view server_name);

    // An update a connection emitted; the input it returns goes back to
    // that connection.
    std::optional<ConnectionInput> handle_endpoint_event(ConnectionIndex index, EndpointUpdate update);

    // Decides which connection a received datagram belongs to, or answers
    // it statelessly into `buf` (empty on entry).
    std::optional<DatagramOutcome> handle_endpoint_datagram(Instant now, const asio::ip::udp::endpoint& remote,
                                                            const std::optional<asio::ip::address>& local_ip,
                                                            std::optional<EcnCodepoint> ecn, PacketBytes datagram,
                                                            OutputBuffer& buf);
    // Closes a pending attempt with CONNECTION_REFUSED.
    Transmit refuse(Incoming incoming, OutputBuffer& buf);
    // Forgets a pending attempt without answering.
    void ignore(Incoming incoming);

    // --- state, for the driver and for tests ---------------------------------
    const EndpointSettings& settings() const { return *settings_; }
    const LocalIdGenerator& generator() const { return *generator_; }
    const EndpointRoutes& routes() const { return routes_; }
    const ConnectionEntry* connection(ConnectionIndex index) const { return connections_.get(index.value); }
    std::size_t connection_count() const { return connections_.size(); }
    const IncomingBuffer* incoming_buffer(IncomingSlot slot) const { return incoming_.get(slot.value); }
    std::size_t incoming_count() const { return incoming_.size(); }
    std::uint64_t incoming_buffered_total() const { return incoming_buffered_total_; }
    std::optional<Instant> last_stateless_reset() const { return last_stateless_reset_; }

private:
    struct ServerPath {
        Instant now;
        const asio::ip::udp::endpoint& remote;
        const std::optional<asio::ip::address>& local_ip;
    };

    bool ids_exhausted() const;
    // A fresh local id not routed yet (an empty id when the generator makes
    // none).
    ConnectionId unused_local_id();
    std::unique_ptr<QuicConnection> register_connection(
        ConnectionIndex index, std::uint32_t version, const ConnectionId& initial_dst_cid,
        const ConnectionId& local_cid, const ConnectionId& remote_cid, const PathKey& addresses, Instant now,
        std::unique_ptr<TlsSession> tls, std::shared_ptr<const TransportConfig> transport, ConnectionSideData side);
    NewLocalIds issue_local_ids(Instant now, ConnectionIndex index, std::uint64_t count);
    void forget_connection(ConnectionIndex index);
    void replace_reset_token(ConnectionIndex index, const asio::ip::udp::endpoint& remote, const ResetToken& token);

    std::optional<DatagramOutcome> handle_unroutable_initial(const ServerPath& path, std::optional<EcnCodepoint> ecn,
                                                             std::size_t datagram_len, PartiallyDecodedPacket first,
                                                             std::optional<PacketBytes> rest, OutputBuffer& buf);
    void hold_for_incoming(IncomingSlot slot, IncomingDatagram datagram, std::size_t datagram_len);
    void release_incoming(const Incoming& incoming);

    std::optional<DatagramOutcome> send_stateless_reset(Instant now, std::size_t datagram_len,
                                                        const asio::ip::udp::endpoint& remote,
                                                        const std::optional<asio::ip::address>& local_ip,
                                                        const ConnectionId& dst_cid, OutputBuffer& buf);
    Transmit send_version_negotiation(const asio::ip::udp::endpoint& remote,
                                      const std::optional<asio::ip::address>& local_ip,
                                      const UnsupportedVersion& trigger, OutputBuffer& buf);
    Transmit send_initial_close(std::uint32_t version, const asio::ip::udp::endpoint& remote,
                                const std::optional<asio::ip::address>& local_ip, const Keys& keys,
                                const ConnectionId& remote_cid, TransportErrorCode code, std::string_view reason,
                                OutputBuffer& buf);

    std::shared_ptr<const EndpointSettings> settings_;
    std::shared_ptr<const ServerSettings> server_;
    bool mtu_discovery_allowed_;
    ChaChaRandom random_;
    std::unique_ptr<LocalIdGenerator> generator_;
    SlotTable<ConnectionEntry> connections_;
    SlotTable<IncomingBuffer> incoming_;
    EndpointRoutes routes_;
    std::uint64_t incoming_buffered_total_ = 0;
    std::optional<Instant> last_stateless_reset_;
};

// The endpoint of one socket; without server settings it only connects.
std::unique_ptr<Endpoint> new_endpoint(std::shared_ptr<const EndpointSettings> settings,
                                       std::shared_ptr<const ServerSettings> server, bool mtu_discovery_allowed,
                                       std::optional<std::array<std::uint8_t, 32>> seed = std::nullopt);

}  // namespace korvane::quic
