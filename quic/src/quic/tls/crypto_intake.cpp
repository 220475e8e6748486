/*
 * Moves CRYPTO bytes from packets into the TLS session in stream order. A frame first passes the
 * level and buffering checks, then enters the reassembly buffer, and whatever has become
 * contiguous is read out and fed to TLS at the level of its packet space. The checks use the read
 * position from before the insert, so they must come first.
 */
#include "quic/tls/crypto_intake.hpp"

#include <limits>

#include "quic/tracing/engine_trace.hpp"

namespace korvane::quic {

std::optional<PacketNumberSpace> expected_crypto_space(bool past_handshaking, PacketNumberSpace highest_space) {
    if (past_handshaking) {
        return PacketNumberSpace::Data;
    }
    if (highest_space != PacketNumberSpace::Initial) {
        return PacketNumberSpace::Handshake;
    }
    return std::nullopt;
}

EncryptionLevel encryption_level_of(PacketNumberSpace space) {
    switch (space) {
        case PacketNumberSpace::Initial: return EncryptionLevel::Initial;
        case PacketNumberSpace::Handshake: return EncryptionLevel::Handshake;
        case PacketNumberSpace::Data: return EncryptionLevel::Application;
    }
    return EncryptionLevel::Application;
}

std::expected<bool, TransportError> read_crypto_frame(PacketNumberSpace space, const Crypto& frame,
                                                      std::optional<PacketNumberSpace> expected,
                                                      ReassemblyBuffer& buffer, std::size_t crypto_buffer_size,
                                                      TlsSession& session, std::uint64_t payload_length) {
    const std::uint64_t end = frame.offset + frame.data.size();
    const std::uint64_t read_offset = buffer.bytes_read();
    // Old bytes may be repeated at a level already left. With 150 bytes read, an Initial frame
    // covering 100 to 150 passes as a duplicate, while one reaching 160 is a protocol violation.
    if (expected && space < *expected && end > read_offset) {
        emit_trace_formatted(TraceLevel::Warn, kConnectionTarget, "received new {} CRYPTO data when expecting {}",
                             space_name(space), space_name(*expected));
        return std::unexpected(TransportError{TransportErrorCode::PROTOCOL_VIOLATION, std::nullopt,
                                              "new data at unexpected encryption level"});
    }
    // The distance runs from the read position to the end of the frame, gaps included: with 1000
    // bytes read, a 200-byte frame at offset 5000 counts as 4200.
    const std::uint64_t ahead = end > read_offset ? end - read_offset : 0;
    if (ahead > crypto_buffer_size) {
        return std::unexpected(TransportError{TransportErrorCode::CRYPTO_BUFFER_EXCEEDED, std::nullopt, ""});
    }
    if (!buffer.insert(frame.offset, frame.data, payload_length)) {
        return std::unexpected(
            TransportError{TransportErrorCode::INTERNAL_ERROR, std::nullopt, "too many gaps in crypto stream buffer"});
    }
    bool data_available = false;
    while (auto chunk = buffer.read(std::numeric_limits<std::size_t>::max())) {
        emit_trace_formatted(TraceLevel::Trace, kConnectionTarget, "consumed {} CRYPTO bytes", chunk->bytes.size());
        auto fed = session.feed_handshake_bytes(encryption_level_of(space), chunk->bytes.span());
        if (!fed) {
            return std::unexpected(fed.error());
        }
        // Once true, the result stays true, since feeding a later chunk may return false.
        data_available = data_available || *fed;
    }
    return data_available;
}

}  // namespace korvane::quic
