// Packet-protection key of one direction: the AEAD that seals and opens QUIC
// packet payloads, with the limits on how many packets it may protect and
// how many forgeries it may see.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <ostream>
#include <span>

#include "quic/coding/packet_bytes.hpp"
#include "quic/packet/header_key.hpp"

namespace korvane::quic {

// A payload failed to authenticate.
struct CryptoError {
    friend bool operator==(const CryptoError&, const CryptoError&) = default;
};

inline std::ostream& operator<<(std::ostream& os, CryptoError) {
    return os << "CryptoError";
}

class PacketKey {
public:
    virtual ~PacketKey() = default;

    // Seals `packet[header_len, size - tag)` in place and writes the tag over
    // the last tag-length bytes; the header is the associated data.
    virtual void encrypt_packet(std::uint64_t packet_number, std::span<std::uint8_t> packet,
                                std::size_t header_len) const = 0;
    // Opens `payload` in place; on success it is shortened to the plaintext,
    // on failure left for the caller to drop.
    virtual std::expected<void, CryptoError> decrypt_packet(std::uint64_t packet_number,
                                                            std::span<const std::uint8_t> header,
                                                            PacketBytes& payload) const = 0;
    virtual std::size_t packet_tag_length() const = 0;
    virtual std::uint64_t packet_confidentiality_limit() const = 0;
    virtual std::uint64_t packet_integrity_limit() const = 0;
};

template <typename T>
struct KeyPair {
    T local;   // this endpoint sends with it
    T remote;  // this endpoint receives with it
};

// The keys of one packet-number space (or one 1-RTT key phase).
struct Keys {
    KeyPair<std::unique_ptr<HeaderKey>> header;
    KeyPair<std::unique_ptr<PacketKey>> packet;
};

}  // namespace korvane::quic
