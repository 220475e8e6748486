// Received CRYPTO frames into the TLS session: per packet-number space the
// bytes are reassembled in order and handed to TLS at that space's level,
// with the checks that keep a peer from sending new handshake data at a
// level the handshake has left or from making us buffer without bound.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>

#include "quic/errors/transport_error.hpp"
#include "quic/frame/frame.hpp"
#include "quic/packet/number_space.hpp"
#include "quic/ranges/reassembly_buffer.hpp"
#include "quic/tls/tls_session.hpp"

namespace korvane::quic {

// The space new CRYPTO data must arrive in: Data once the handshake is
// over, Handshake while handshaking once Handshake keys are in use, none
// (any) while the handshake is still in the Initial space.
std::optional<PacketNumberSpace> expected_crypto_space(bool past_handshaking, PacketNumberSpace highest_space);

EncryptionLevel encryption_level_of(PacketNumberSpace space);

// Takes one CRYPTO frame of `space` (from a packet payload of
// `payload_length` bytes) and feeds every byte now in order to `session`.
// True when the handshake data (the negotiated protocol) became available
// with it: the caller tells the application.
std::expected<bool, TransportError> read_crypto_frame(PacketNumberSpace space, const Crypto& frame,
                                                      std::optional<PacketNumberSpace> expected,
                                                      ReassemblyBuffer& buffer, std::size_t crypto_buffer_size,
                                                      TlsSession& session, std::uint64_t payload_length);

}  // namespace korvane::quic
