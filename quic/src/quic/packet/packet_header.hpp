// QUIC version 1 packet headers: the five header kinds, the two-step decode
// of received packets (a partial decode before any key is known, then
// completion with header protection removed), the header encoder of the
// packet builder and the Version Negotiation layout. Nothing here keeps
// state across packets.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <ostream>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "quic/coding/byte_writer.hpp"
#include "quic/coding/packet_bytes.hpp"
#include "quic/coding/shared_bytes.hpp"
#include "quic/coding/varint.hpp"
#include "quic/packet/connection_id.hpp"
#include "quic/packet/header_key.hpp"
#include "quic/packet/number_space.hpp"
#include "quic/packet/packet_number.hpp"

namespace korvane::quic {

// Reserved versions written to exercise a peer's version negotiation.
inline constexpr std::uint32_t kGreaseVersion = 0x0a1a2a3a;
inline constexpr std::uint32_t kGreaseVersionAlternate = 0x0a1a2a4a;

enum class LongPacketType : std::uint8_t { ZeroRtt, Handshake };

struct InitialHeader {
    std::uint32_t version = 0;
    ConnectionId dst_cid;
    ConnectionId src_cid;
    SharedBytes token;
    VarInt length;  // as decoded; the encoder writes a placeholder
    TruncatedPacketNumber number;
};

struct LongHeader {
    LongPacketType type = LongPacketType::Handshake;
    std::uint32_t version = 0;
    ConnectionId dst_cid;
    ConnectionId src_cid;
    VarInt length;
    TruncatedPacketNumber number;
};

struct RetryHeader {
    std::uint32_t version = 0;
    ConnectionId dst_cid;
    ConnectionId src_cid;
};

struct ShortHeader {
    bool spin = false;
    bool key_phase = false;
    ConnectionId dst_cid;
    TruncatedPacketNumber number;
};

struct VersionNegotiationHeader {
    std::uint8_t random = 0;  // 7 bits
    ConnectionId dst_cid;
    ConnectionId src_cid;
};

using PacketHeader = std::variant<InitialHeader, LongHeader, RetryHeader, ShortHeader, VersionNegotiationHeader>;

enum class HeaderKind : std::uint8_t { Initial, Long, Retry, Short, VersionNegotiation };

struct UnsupportedVersion {
    ConnectionId src_cid;
    ConnectionId dst_cid;
    std::uint32_t version = 0;
};

struct InvalidHeader {
    std::string_view reason;
};

// Why a datagram or packet could not be decoded; the caller drops it.
class HeaderDecodeError {
public:
    HeaderDecodeError(UnsupportedVersion v) : value_(v) {}
    HeaderDecodeError(InvalidHeader v) : value_(v) {}

    const std::variant<UnsupportedVersion, InvalidHeader>& value() const { return value_; }
    const UnsupportedVersion* unsupported_version() const { return std::get_if<UnsupportedVersion>(&value_); }
    // "unsupported version 1a2b" or "invalid header: <reason>".
    std::string to_string() const;

private:
    std::variant<UnsupportedVersion, InvalidHeader> value_;
};

std::ostream& operator<<(std::ostream& os, const HeaderDecodeError& error);

struct DecodedPacket;
struct ShortPacket;
class PartiallyDecodedPacket;

// The two decoding steps below, filling their results in place so that a
// packet is moved as seldom as it can be.
struct HeaderDecoding {
    static std::optional<HeaderDecodeError> decode(PacketBytes& datagram, std::size_t local_cid_len,
                                                   std::span<const std::uint32_t> supported_versions,
                                                   bool fixed_bit_optional, PartiallyDecodedPacket& p,
                                                   std::optional<PacketBytes>& rest);
    static std::optional<HeaderDecodeError> complete(PartiallyDecodedPacket& partial, const HeaderKey* key,
                                                     DecodedPacket& out);
    // `complete` for a short header, read where it lies: the header bytes
    // stay in `partial`, only the payload is split off into `out`.
    static std::optional<HeaderDecodeError> complete_short(PartiallyDecodedPacket& partial, const HeaderKey& key,
                                                           ShortPacket& out);
    // `complete_short` without the split: the header (the packet's first
    // `partial.number_offset() + number.length` bytes) is unprotected in
    // place, and the payload stays behind it in the partial packet's bytes.
    static std::optional<HeaderDecodeError> unprotect_short(PartiallyDecodedPacket& partial, const HeaderKey& key,
                                                            TruncatedPacketNumber& number, bool& key_phase);
};

// A packet whose header fields before the packet number are decoded; the
// packet number and key phase are still protected.
class PartiallyDecodedPacket {
public:
    HeaderKind kind() const { return kind_; }
    bool is_long() const { return kind_ != HeaderKind::Short; }
    std::optional<LongPacketType> long_type() const { return long_type_; }
    bool is_zero_rtt() const { return kind_ == HeaderKind::Long && long_type_ == LongPacketType::ZeroRtt; }
    // The spin bit of a short header.
    bool spin() const { return spin_; }
    // None for Retry and Version Negotiation.
    std::optional<PacketNumberSpace> space() const;
    const ConnectionId& dst_cid() const { return dst_cid_; }
    // Empty for short headers.
    const ConnectionId& src_cid() const { return src_cid_; }
    // None for short headers.
    std::optional<std::uint32_t> version() const { return version_; }
    // Empty except for Initial packets.
    const SharedBytes& initial_token() const { return token_; }
    std::size_t total_length() const { return packet_.size(); }
    const PacketBytes& bytes() const { return packet_; }
    // The packet's bytes, for a receiver that opens the packet where it
    // lies and hands its payload on.
    PacketBytes& mutable_bytes() { return packet_; }
    // Where the packet-number field starts.
    std::size_t number_offset() const { return pn_offset_; }

private:
    // The decoding steps behind `decode_packet_header` and
    // `complete_packet_decode`.
    friend struct HeaderDecoding;

    HeaderKind kind_ = HeaderKind::Short;
    std::optional<LongPacketType> long_type_;
    std::optional<std::uint32_t> version_;
    ConnectionId dst_cid_;
    ConnectionId src_cid_;
    SharedBytes token_;
    VarInt length_;
    bool spin_ = false;
    std::uint8_t random_ = 0;
    PacketBytes packet_;
    std::size_t pn_offset_ = 0;
};

// A packet with its header fully decoded and unprotected; the payload is
// still encrypted (Retry and Version Negotiation carry no encryption).
struct DecodedPacket {
    PacketHeader header;
    PacketBytes header_bytes;
    PacketBytes payload;
};

// A short-header packet with header protection removed, whose header is
// still the partial packet's bytes; the payload is still encrypted.
struct ShortPacket {
    bool key_phase = false;
    TruncatedPacketNumber number;
    PacketBytes payload;
};

// Partial decode of the first packet in `datagram`, and the rest of the
// datagram behind it when packets are coalesced.
std::expected<std::pair<PartiallyDecodedPacket, std::optional<PacketBytes>>, HeaderDecodeError> decode_packet_header(
    PacketBytes datagram, std::size_t local_cid_len, std::span<const std::uint32_t> supported_versions,
    bool fixed_bit_optional);

// Removes header protection with `key` (required for every kind except
// Retry and Version Negotiation) and splits header from payload.
std::expected<DecodedPacket, HeaderDecodeError> complete_packet_decode(PartiallyDecodedPacket&& partial,
                                                                       const HeaderKey* key);

// Where the packet-number field sits in a header just written.
struct PacketNumberSlot {
    std::uint8_t length = 1;
    bool has_length_field = false;  // Initial and Long headers
};

struct HeaderEncoding {
    std::size_t start = 0;       // offset of the packet in the output buffer
    std::size_t header_len = 0;  // bytes of header, packet number included
    std::optional<PacketNumberSlot> pn;
};

HeaderEncoding encode_packet_header(const PacketHeader& header, OutputBuffer& out);
// The short header alone, without building a PacketHeader first.
HeaderEncoding encode_short_header(bool spin, bool key_phase, const ConnectionId& dst, TruncatedPacketNumber number,
                                   OutputBuffer& out);

// Writes the length placeholder of a long header once the payload is known:
// packet-number length + payload + tag, as a two-byte varint.
void set_long_header_length(OutputBuffer& out, const HeaderEncoding& encoding, std::size_t pn_payload_and_tag_len);

// A Version Negotiation packet answering a packet with the given ids and
// version: one reserved version, then every supported version.
void write_version_negotiation(OutputBuffer& out, std::uint8_t random_byte, const ConnectionId& trigger_dst,
                               const ConnectionId& trigger_src, std::uint32_t trigger_version,
                               std::span<const std::uint32_t> supported_versions);

// The version list of a received Version Negotiation payload; trailing bytes
// that do not form a whole version are ignored.
std::vector<std::uint32_t> read_version_list(const SharedBytes& payload);

}  // namespace korvane::quic
