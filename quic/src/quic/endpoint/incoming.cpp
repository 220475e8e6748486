/*
 * Makes sure an undecided connection attempt cannot vanish unnoticed. A flag starts out set and
 * travels with the attempt when it is moved, so one object at a time answers for the slot.
 * Destroying or overwriting an object whose flag is still set logs a warning but frees nothing, so
 * whoever takes the attempt back must call disarm before it is destroyed.
 */
#include "quic/endpoint/incoming.hpp"

#include "quic/tracing/engine_trace.hpp"

namespace korvane::quic {

Incoming::Incoming(Instant received, asio::ip::udp::endpoint remote, std::optional<asio::ip::address> local_ip,
                   std::optional<EcnCodepoint> ecn, DecodedPacket packet, std::optional<PacketBytes> rest,
                   Keys initial_keys, TokenCheck token, std::uint32_t version, IncomingSlot slot)
    : received_(received),
      remote_(std::move(remote)),
      local_ip_(std::move(local_ip)),
      ecn_(ecn),
      packet_(std::move(packet)),
      rest_(std::move(rest)),
      initial_keys_(std::move(initial_keys)),
      token_(token),
      version_(version),
      slot_(slot) {}

Incoming::Incoming(Incoming&& other) noexcept
    : received_(other.received_),
      remote_(std::move(other.remote_)),
      local_ip_(std::move(other.local_ip_)),
      ecn_(other.ecn_),
      packet_(std::move(other.packet_)),
      rest_(std::move(other.rest_)),
      initial_keys_(std::move(other.initial_keys_)),
      token_(other.token_),
      version_(other.version_),
      slot_(other.slot_),
      armed_(other.armed_) {
    // Otherwise the emptied source would warn when destroyed, although the attempt lives on here.
    other.armed_ = false;
}

Incoming& Incoming::operator=(Incoming&& other) noexcept {
    if (this != &other) {
        // Must run before the fields are overwritten, while armed_ still speaks for the attempt
        // being replaced. The self-assignment test keeps an attempt from being reported and
        // disarmed by itself.
        warn_if_armed();
        received_ = other.received_;
        remote_ = std::move(other.remote_);
        local_ip_ = std::move(other.local_ip_);
        ecn_ = other.ecn_;
        packet_ = std::move(other.packet_);
        rest_ = std::move(other.rest_);
        initial_keys_ = std::move(other.initial_keys_);
        token_ = other.token_;
        version_ = other.version_;
        slot_ = other.slot_;
        armed_ = other.armed_;
        other.armed_ = false;
    }
    return *this;
}

Incoming::~Incoming() {
    warn_if_armed();
}

void Incoming::warn_if_armed() const {
    if (armed_) {
        emit_trace(TraceLevel::Warn, kEndpointTarget,
                   "vaskel_proto::Incoming dropped without passing to Endpoint::accept/refuse/retry/ignore "
                   "(may cause memory leak and eventual inability to accept new connections)");
    }
}

}  // namespace korvane::quic
