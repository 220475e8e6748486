/*
 * Decodes received packet headers in two steps and writes outgoing ones. The first step reads what
 * needs no key, cuts off coalesced packets and moves the bytes into the partial packet. The second
 * lifts header protection in place and reads the packet number, so it must run just once per
 * packet. In the other direction, the encoders append to the output buffer and return offsets,
 * through which the length of a long header is filled in once the payload size is known. Malformed
 * input comes back as an error value, while caller mistakes go to `invariant_failed`.
 */
#include "quic/packet/packet_header.hpp"

#include <fmt/format.h>
#include <algorithm>

#include "quic/coding/byte_cursor.hpp"
#include "quic/coding/invariant.hpp"

namespace korvane::quic {

namespace {

constexpr std::uint8_t kLongForm = 0x80;
constexpr std::uint8_t kFixedBit = 0x40;
constexpr std::uint8_t kSpinBit = 0x20;
constexpr std::uint8_t kKeyPhaseBit = 0x04;

InvalidHeader invalid(std::string_view reason) {
    return InvalidHeader{reason};
}

constexpr std::string_view kUnexpectedEnd = "unexpected end of packet";

// A long-header id: a length byte, then that many bytes.
std::expected<ConnectionId, HeaderDecodeError> read_long_cid(ByteCursor& cursor) {
    auto length = cursor.read_u8();
    // These bounds make the dereference below valid: the read can then neither exceed the 20-byte
    // limit nor run out of input. An oversized length and a truncated id give the same error.
    if (!length || *length > ConnectionId::kMaxLength || *length > cursor.remaining()) {
        return std::unexpected(invalid("malformed cid"));
    }
    return *read_connection_id(cursor, *length);
}

std::expected<VarInt, HeaderDecodeError> read_varint(ByteCursor& cursor) {
    auto v = cursor.decode_varint();
    if (!v) {
        return std::unexpected(invalid(kUnexpectedEnd));
    }
    return *v;
}

// Removes header protection in place and reads the packet number.
std::optional<HeaderDecodeError> unprotect_number(PacketBytes& packet, std::size_t pn_offset, const HeaderKey& key,
                                                  TruncatedPacketNumber& number) {
    // The sample position assumes a four-byte packet number, because the real length is still
    // masked at this point. With the number at offset 9 and a 16-byte sample, the packet needs at
    // least 29 bytes.
    if (packet.size() < pn_offset + 4 + key.header_sample_length()) {
        return invalid("packet too short to extract header protection sample");
    }
    std::uint8_t* const bytes = packet.data();
    key.unprotect_header(pn_offset, {bytes, packet.size()});
    // Meaningful only after the unmasking above. The two low bits hold the length minus one, so
    // binary 10 means three bytes.
    const std::uint8_t pn_len = (bytes[0] & 0x03) + 1;
    if (packet.size() < pn_offset + pn_len) {
        return invalid(kUnexpectedEnd);
    }
    number = TruncatedPacketNumber{0, pn_len};
    for (std::size_t i = 0; i < pn_len; ++i) {
        // Most significant byte first: 0x12 then 0x34 gives 0x1234.
        number.value = (number.value << 8) | bytes[pn_offset + i];
    }
    return std::nullopt;
}

}  // namespace

std::string HeaderDecodeError::to_string() const {
    if (const auto* v = std::get_if<UnsupportedVersion>(&value_)) {
        return fmt::format("unsupported version {:x}", v->version);
    }
    return fmt::format("invalid header: {}", std::get<InvalidHeader>(value_).reason);
}

std::ostream& operator<<(std::ostream& os, const HeaderDecodeError& error) {
    return os << error.to_string();
}

// 0-RTT packets share the Data space with short headers, so of the long types only Handshake is
// told apart here; Initial has its own kind.
std::optional<PacketNumberSpace> PartiallyDecodedPacket::space() const {
    switch (kind_) {
        case HeaderKind::Initial: return PacketNumberSpace::Initial;
        case HeaderKind::Long:
            return long_type_ == LongPacketType::Handshake ? PacketNumberSpace::Handshake : PacketNumberSpace::Data;
        case HeaderKind::Short: return PacketNumberSpace::Data;
        case HeaderKind::Retry:
        case HeaderKind::VersionNegotiation: return std::nullopt;
    }
    return std::nullopt;
}

// Expects `p` and `rest` freshly constructed, since only the fields that the packet's kind carries
// are written and the others keep their defaults. On success the bytes have moved from `datagram`
// into `p`. On error `p` may be half filled and must be discarded.
std::optional<HeaderDecodeError> HeaderDecoding::decode(PacketBytes& datagram, std::size_t local_cid_len,
                                                        std::span<const std::uint32_t> supported_versions,
                                                        bool fixed_bit_optional, PartiallyDecodedPacket& p,
                                                        std::optional<PacketBytes>& rest) {
    if (datagram.empty()) {
        return invalid(kUnexpectedEnd);
    }
    const std::uint8_t first = datagram.span()[0];
    if ((first & kFixedBit) == 0 && !fixed_bit_optional) {
        return invalid("fixed bit unset");
    }

    if ((first & kLongForm) == 0) {
        // Read in place: most datagrams are one short packet.
        if (local_cid_len > ConnectionId::kMaxLength) {
            invariant_failed("connection id longer than 20 bytes");
        }
        // A short header does not carry its id length, so the length of the local ids decides
        // where the packet number starts: 8 bytes put it at offset 9. The empty check above keeps
        // the subtraction from wrapping.
        if (datagram.size() - 1 < local_cid_len) {
            return invalid("packet too small");
        }
        p.kind_ = HeaderKind::Short;
        // The id is copied out before the bytes move below. `rest` stays unset, because a short
        // packet has no length field and runs to the end of the datagram.
        p.dst_cid_ = ConnectionId(datagram.span().subspan(1, local_cid_len));
        p.spin_ = (first & kSpinBit) != 0;
        p.pn_offset_ = 1 + local_cid_len;
        p.packet_ = std::move(datagram);
        return std::nullopt;
    }

    ByteCursor cursor(datagram.freeze());
    (void)cursor.read_u8();

    // One first byte plus four version bytes; this makes the unchecked version read below valid.
    if (datagram.size() < 5) {
        return invalid(kUnexpectedEnd);
    }
    const std::uint32_t version = *cursor.read_u32();
    auto dst = read_long_cid(cursor);
    if (!dst) {
        return dst.error();
    }
    auto src = read_long_cid(cursor);
    if (!src) {
        return src.error();
    }
    p.dst_cid_ = *dst;
    p.src_cid_ = *src;
    p.version_ = version;

    // Version 0 marks Version Negotiation and has to be handled before the supported-version
    // lookup and the type bits, neither of which applies to it. The version list is left undecoded
    // from `pn_offset_` on.
    if (version == 0) {
        p.kind_ = HeaderKind::VersionNegotiation;
        p.random_ = first & 0x7f;
        p.pn_offset_ = cursor.position();
        p.packet_ = std::move(datagram);
        return std::nullopt;
    }
    if (std::ranges::find(supported_versions, version) == supported_versions.end()) {
        // Carries both ids and the version, the values `write_version_negotiation` needs to build
        // an answer.
        return UnsupportedVersion{*src, *dst, version};
    }

    // Bits 4 and 5 hold the type and are not covered by header protection, so they can be read
    // without a key. A first byte of 0xc3 gives 0, Initial, and 0xe0 gives 2, Handshake.
    switch ((first >> 4) & 0x03) {
        case 0: {
            p.kind_ = HeaderKind::Initial;
            auto token_len = read_varint(cursor);
            if (!token_len) {
                return token_len.error();
            }
            // Compared as 64-bit values before the cast to `size_t`, so a huge length cannot be
            // narrowed into one that seems to fit.
            if (token_len->value() > cursor.remaining()) {
                return invalid("token out of bounds");
            }
            p.token_ = *cursor.take(static_cast<std::size_t>(token_len->value()));
            break;
        }
        case 1:
            p.kind_ = HeaderKind::Long;
            p.long_type_ = LongPacketType::ZeroRtt;
            break;
        case 2:
            p.kind_ = HeaderKind::Long;
            p.long_type_ = LongPacketType::Handshake;
            break;
        default:
            // Retry has neither a length nor a packet number, so it takes the whole remaining
            // datagram; `pn_offset_` just marks where its payload starts.
            p.kind_ = HeaderKind::Retry;
            p.pn_offset_ = cursor.position();
            p.packet_ = std::move(datagram);
            return std::nullopt;
    }

    auto length = read_varint(cursor);
    if (!length) {
        return length.error();
    }
    p.length_ = *length;
    p.pn_offset_ = cursor.position();
    if (length->value() > cursor.remaining()) {
        return invalid("packet too short to contain payload length");
    }
    // The length counts from the packet number onward. With the cursor at 30 and a length of 100,
    // a 1200-byte datagram is cut at 130 and the other 1070 bytes become `rest`.
    const std::size_t end = cursor.position() + static_cast<std::size_t>(length->value());
    // A packet that ends exactly with the datagram leaves `rest` unset, so `rest` never holds an
    // empty buffer.
    if (end < datagram.size()) {
        rest = datagram.split_off(end);
    }
    p.packet_ = std::move(datagram);
    return std::nullopt;
}

std::expected<std::pair<PartiallyDecodedPacket, std::optional<PacketBytes>>, HeaderDecodeError> decode_packet_header(
    PacketBytes datagram, std::size_t local_cid_len, std::span<const std::uint32_t> supported_versions,
    bool fixed_bit_optional) {
    std::expected<std::pair<PartiallyDecodedPacket, std::optional<PacketBytes>>, HeaderDecodeError> result{
        std::in_place};
    if (auto error = HeaderDecoding::decode(datagram, local_cid_len, supported_versions, fixed_bit_optional,
                                            result->first, result->second)) {
        // Replaces the half-filled pair, so a caller sees no partial fields after an error.
        result = std::unexpected(std::move(*error));
    }
    return result;
}

std::optional<HeaderDecodeError> HeaderDecoding::complete(PartiallyDecodedPacket& partial, const HeaderKey* key,
                                                          DecodedPacket& out) {
    PacketBytes& packet = out.header_bytes;
    // The bytes move out of `partial` before anything can fail, so it cannot be completed again
    // even after an error.
    packet = std::move(partial.packet_);
    const std::size_t pn_offset = partial.pn_offset_;

    // These two kinds have no packet number and no header protection, so they are finished before
    // a key is required. For Version Negotiation the payload is the list that `read_version_list`
    // takes.
    if (partial.kind_ == HeaderKind::Retry || partial.kind_ == HeaderKind::VersionNegotiation) {
        out.payload = packet.split_off(pn_offset);
        if (partial.kind_ == HeaderKind::Retry) {
            out.header.emplace<RetryHeader>(*partial.version_, partial.dst_cid_, partial.src_cid_);
        } else {
            out.header.emplace<VersionNegotiationHeader>(partial.random_, partial.dst_cid_, partial.src_cid_);
        }
        return std::nullopt;
    }

    if (key == nullptr) {
        // Callers drop packets they hold no key for; reaching here means
        // a caller skipped that check.
        invariant_failed("header key required to complete a protected packet");
    }
    TruncatedPacketNumber number;
    if (auto error = unprotect_number(packet, pn_offset, *key, number)) {
        return error;
    }
    // Read again after unprotecting, because the key phase bit was still masked during the first
    // step. The spin bit is not masked, so its earlier value stands.
    const std::uint8_t first = packet.data()[0];
    const std::uint8_t pn_len = number.length;

    switch (partial.kind_) {
        case HeaderKind::Initial:
            out.header.emplace<InitialHeader>(*partial.version_, partial.dst_cid_, partial.src_cid_,
                                              std::move(partial.token_), partial.length_, number);
            break;
        case HeaderKind::Long:
            out.header.emplace<LongHeader>(*partial.long_type_, *partial.version_, partial.dst_cid_, partial.src_cid_,
                                           partial.length_, number);
            break;
        // Only short headers get here, as Retry and Version Negotiation returned above.
        default:
            out.header.emplace<ShortHeader>(partial.spin_, (first & kKeyPhaseBit) != 0, partial.dst_cid_, number);
            break;
    }
    // Splitting behind the packet number leaves the whole unprotected header in `header_bytes`,
    // which is the associated data QUIC uses when the payload is decrypted.
    out.payload = packet.split_off(pn_offset + pn_len);
    return std::nullopt;
}

std::optional<HeaderDecodeError> HeaderDecoding::complete_short(PartiallyDecodedPacket& partial, const HeaderKey& key,
                                                                ShortPacket& out) {
    if (auto error = unprotect_short(partial, key, out.number, out.key_phase)) {
        return error;
    }
    // Afterwards `partial` holds the header alone: a number at offset 9 that is two bytes long
    // leaves 11 bytes there.
    out.payload = partial.packet_.split_off(partial.pn_offset_ + out.number.length);
    return std::nullopt;
}

std::optional<HeaderDecodeError> HeaderDecoding::unprotect_short(PartiallyDecodedPacket& partial, const HeaderKey& key,
                                                                 TruncatedPacketNumber& number, bool& key_phase) {
    PacketBytes& packet = partial.packet_;
    if (auto error = unprotect_number(packet, partial.pn_offset_, key, number)) {
        return error;
    }
    // Valid only once `unprotect_number` has succeeded, since the bit is masked on the wire.
    key_phase = (packet.data()[0] & kKeyPhaseBit) != 0;
    return std::nullopt;
}

std::expected<DecodedPacket, HeaderDecodeError> complete_packet_decode(PartiallyDecodedPacket&& partial,
                                                                       const HeaderKey* key) {
    std::expected<DecodedPacket, HeaderDecodeError> result{std::in_place};
    if (auto error = HeaderDecoding::complete(partial, key, *result)) {
        result = std::unexpected(std::move(*error));
    }
    return result;
}

HeaderEncoding encode_short_header(bool spin, bool key_phase, const ConnectionId& dst, TruncatedPacketNumber number,
                                   OutputBuffer& out) {
    HeaderEncoding enc;
    enc.start = out.size();
    // Must match exactly what is written below, as the buffer is sized once and then filled
    // through a raw pointer. An 8-byte id and a 2-byte number give 11. The number length must be 1
    // to 4 to fit its two bits in the first byte.
    enc.header_len = 1 + dst.size() + number.length;
    enc.pn = PacketNumberSlot{number.length, false};
    out.resize(enc.start + enc.header_len);
    std::uint8_t* p = out.data() + enc.start;
    *p++ = static_cast<std::uint8_t>(kFixedBit | (spin ? kSpinBit : 0) | (key_phase ? kKeyPhaseBit : 0) |
                                     (number.length - 1));
    const std::span<const std::uint8_t> id = dst.bytes();
    std::copy(id.begin(), id.end(), p);
    p += id.size();
    // Writes only the low `number.length` bytes, highest first: 0x12345 with length 2 goes out as
    // 23 45.
    for (std::size_t i = number.length; i-- > 0;) {
        *p++ = static_cast<std::uint8_t>(number.value >> (8 * i));
    }
    return enc;
}

HeaderEncoding encode_packet_header(const PacketHeader& header, OutputBuffer& out) {
    HeaderEncoding enc;
    enc.start = out.size();
    auto long_prefix = [&out](std::uint8_t first, std::uint32_t version, const ConnectionId& dst,
                              const ConnectionId& src) {
        write_u8(out, first);
        write_u32(out, version);
        write_connection_id_with_length(out, dst);
        write_connection_id_with_length(out, src);
    };
    auto finish_long = [&out, &enc](TruncatedPacketNumber pn) {
        write_u16(out, 0);  // length, completed when the packet is finished
        write_packet_number(out, pn);
        // Set only for headers with a length field; `set_long_header_length` uses it to find the
        // placeholder.
        enc.pn = PacketNumberSlot{pn.length, true};
    };

    std::visit(
        [&](const auto& h) {
            using H = std::decay_t<decltype(h)>;
            if constexpr (std::is_same_v<H, InitialHeader>) {
                // 0xc0 is the long form and fixed bits with type 0; the low bits add the number
                // length minus one, so a two-byte number gives 0xc1.
                long_prefix(static_cast<std::uint8_t>(0xc0 + h.number.length - 1), h.version, h.dst_cid, h.src_cid);
                encode_varint_u64(out, h.token.size());
                write_bytes(out, h.token.span());
                finish_long(h.number);
            } else if constexpr (std::is_same_v<H, LongHeader>) {
                // Types 1 and 2 in bits 4 and 5, the same values that `decode` switches on.
                const std::uint8_t type = h.type == LongPacketType::ZeroRtt ? 0xd0 : 0xe0;
                long_prefix(static_cast<std::uint8_t>(type + h.number.length - 1), h.version, h.dst_cid, h.src_cid);
                finish_long(h.number);
            } else if constexpr (std::is_same_v<H, RetryHeader>) {
                long_prefix(0xf0, h.version, h.dst_cid, h.src_cid);
            } else if constexpr (std::is_same_v<H, ShortHeader>) {
                // Replaces `enc` as a whole; `start` comes out the same because nothing has been
                // written yet.
                enc = encode_short_header(h.spin, h.key_phase, h.dst_cid, h.number, out);
            } else {
                long_prefix(static_cast<std::uint8_t>(kLongForm | (h.random & 0x7f)), 0, h.dst_cid, h.src_cid);
            }
        },
        header);
    enc.header_len = out.size() - enc.start;
    return enc;
}

void set_long_header_length(OutputBuffer& out, const HeaderEncoding& encoding, std::size_t pn_payload_and_tag_len) {
    if (!encoding.pn || !encoding.pn->has_length_field) {
        invariant_failed("header has no length field");
    }
    if (pn_payload_and_tag_len >= (1u << 14)) {
        invariant_failed("assertion failed: len < 2usize.pow(14)");
    }
    // The field lies directly before the packet number. With start 0, a 30-byte header and a
    // two-byte number, it takes offsets 26 and 27.
    const std::size_t at = encoding.start + encoding.header_len - encoding.pn->length - 2;
    // 0x4000 is the prefix of a two-byte varint, which leaves 14 bits for the value and hence the
    // limit above. A length of 100 becomes 0x4064.
    const auto field = static_cast<std::uint16_t>(0x4000 | pn_payload_and_tag_len);
    out[at] = static_cast<std::uint8_t>(field >> 8);
    out[at + 1] = static_cast<std::uint8_t>(field);
}

void write_version_negotiation(OutputBuffer& out, std::uint8_t random_byte, const ConnectionId& trigger_dst,
                               const ConnectionId& trigger_src, std::uint32_t trigger_version,
                               std::span<const std::uint32_t> supported_versions) {
    // The ids are swapped, so the answer is addressed to the source id of the packet that caused
    // it. The fixed bit is forced on, which `decode` insists on unless told it is optional.
    encode_packet_header(
        VersionNegotiationHeader{static_cast<std::uint8_t>(random_byte | kFixedBit), trigger_src, trigger_dst}, out);
    // A peer that offered `kGreaseVersion` itself gets the alternate, so the reserved entry never
    // equals the version it just tried.
    write_u32(out, trigger_version == kGreaseVersion ? kGreaseVersionAlternate : kGreaseVersion);
    for (std::uint32_t v : supported_versions) {
        write_u32(out, v);
    }
}

std::vector<std::uint32_t> read_version_list(const SharedBytes& payload) {
    std::vector<std::uint32_t> versions;
    ByteCursor cursor(payload);
    // Guarantees that each read succeeds. A 10-byte payload yields two versions, and an empty one
    // yields an empty list.
    while (cursor.remaining() >= 4) {
        versions.push_back(*cursor.read_u32());
    }
    return versions;
}

}  // namespace korvane::quic
