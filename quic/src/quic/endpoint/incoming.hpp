// A connection attempt the endpoint has taken in but not yet decided on,
// the datagrams held for it meanwhile, and what handling one received
// datagram yields for the endpoint's driver.
#pragma once

#include <cstdint>
#include <optional>
#include <variant>
#include <vector>

#include <asio/ip/address.hpp>
#include <asio/ip/udp.hpp>

#include "quic/connection/connection_events.hpp"
#include "quic/endpoint/endpoint_routes.hpp"
#include "quic/packet/packet_header.hpp"
#include "quic/protection/packet_key.hpp"
#include "quic/tokens/address_validation_token.hpp"
#include "quic/transmit/transmit.hpp"

namespace korvane::quic {

// Later datagrams of one pending attempt and their whole length.
struct IncomingBuffer {
    std::vector<IncomingDatagram> datagrams;
    std::uint64_t bytes = 0;
};

// One connection attempt awaiting the driver's decision. The driver owns
// it until it hands it back to the endpoint's `refuse` or `ignore`; one
// dropped before that is reported, since its slot and routes then stay
// taken.
class Incoming {
public:
    Incoming(Instant received, asio::ip::udp::endpoint remote, std::optional<asio::ip::address> local_ip,
             std::optional<EcnCodepoint> ecn, DecodedPacket packet, std::optional<PacketBytes> rest, Keys initial_keys,
             TokenCheck token, std::uint32_t version, IncomingSlot slot);
    ~Incoming();
    Incoming(Incoming&& other) noexcept;
    // Replacing an undecided attempt drops it (and reports that).
    Incoming& operator=(Incoming&& other) noexcept;
    Incoming(const Incoming&) = delete;
    Incoming& operator=(const Incoming&) = delete;

    Instant received() const { return received_; }
    const asio::ip::udp::endpoint& remote() const { return remote_; }
    const std::optional<asio::ip::address>& local_ip() const { return local_ip_; }
    std::optional<EcnCodepoint> ecn() const { return ecn_; }
    const InitialHeader& header() const { return std::get<InitialHeader>(packet_.header); }
    const DecodedPacket& packet() const { return packet_; }
    const std::optional<PacketBytes>& rest() const { return rest_; }
    const Keys& initial_keys() const { return initial_keys_; }
    const TokenCheck& token() const { return token_; }
    std::uint32_t version() const { return version_; }
    IncomingSlot slot() const { return slot_; }

    // The endpoint took it back.
    void disarm() { armed_ = false; }

private:
    void warn_if_armed() const;

    Instant received_;
    asio::ip::udp::endpoint remote_;
    std::optional<asio::ip::address> local_ip_;
    std::optional<EcnCodepoint> ecn_;
    DecodedPacket packet_;
    std::optional<PacketBytes> rest_;
    Keys initial_keys_;
    TokenCheck token_;
    std::uint32_t version_;
    IncomingSlot slot_;
    bool armed_ = true;
};

struct ForConnection {
    ConnectionIndex index;
    IncomingDatagram event;
};

struct NewIncoming {
    Incoming incoming;
};

// A stateless answer whose bytes are the caller's buffer.
struct Reply {
    Transmit transmit;
};

using DatagramOutcome = std::variant<ForConnection, NewIncoming, Reply>;

}  // namespace korvane::quic
