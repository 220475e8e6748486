// QUIC packet headers of a received datagram (long, short, Retry, Version
// Negotiation): the partial decode, its completion with header protection
// removed, the header encoder over what was decoded, the Version
// Negotiation list, and the coalesced packets behind the first one. The
// first input byte picks the local connection-id length (0 to 20) and
// whether the fixed bit may be clear.
#include <array>

#include "harness/fuzz_seeds.hpp"
#include "quic/config/endpoint_settings.hpp"
#include "quic/packet/packet_header.hpp"
#include "support/identity_header_key.hpp"

namespace korvane::fuzz {

// The inputs open with the byte 8, which the harness reads as an 8-byte local connection id (8 %
// 21 = 8) with the top bit clear. That matches the 8-byte destination id used here, which a short
// header needs because it does not carry the id's length.
std::vector<Input> seeds() {
    using namespace korvane::quic;
    const ConnectionId dst(std::vector<std::uint8_t>(8, 0xd1));
    const ConnectionId src(std::vector<std::uint8_t>(8, 0x1c));
    const std::vector<PacketHeader> headers = {
        InitialHeader{1, dst, src, SharedBytes::copy_of(std::string_view("token")), VarInt::from_u32(0),
                      TruncatedPacketNumber{2, 4}},
        LongHeader{LongPacketType::Handshake, 1, dst, src, VarInt::from_u32(0), TruncatedPacketNumber{7, 2}},
        LongHeader{LongPacketType::ZeroRtt, 1, dst, src, VarInt::from_u32(0), TruncatedPacketNumber{1, 1}},
        RetryHeader{1, dst, src},
        ShortHeader{true, true, dst, TruncatedPacketNumber{0x1234, 2}},
    };
    std::vector<Input> out;
    Input coalesced{8};
    for (const PacketHeader& header : headers) {
        OutputBuffer packet;
        const HeaderEncoding encoding = encode_packet_header(header, packet);
        if (encoding.pn && encoding.pn->has_length_field) set_long_header_length(packet, encoding, 2 + 32);
        // The header is followed by 32 filler bytes that stand for the protected payload.
        packet.resize(packet.size() + 32, 0x5a);
        Input one{8};
        one.insert(one.end(), packet.begin(), packet.end());
        out.push_back(one);
        // A short header has no length field and so runs to the end of its datagram; nothing could
        // follow it. The Retry packet has none either, and it comes last among the long headers
        // joined here.
        if (!std::holds_alternative<ShortHeader>(header))
            coalesced.insert(coalesced.end(), packet.begin(), packet.end());
    }
    out.push_back(coalesced);
    OutputBuffer negotiation;
    write_version_negotiation(negotiation, 0x3a, dst, src, 0x1a2a3a4a, kSupportedVersions);
    Input vn{8};
    vn.insert(vn.end(), negotiation.begin(), negotiation.end());
    out.push_back(vn);
    return out;
}

}  // namespace korvane::fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace korvane::quic;
    if (size == 0) return 0;
    // The whole byte goes into the remainder, top bit included, so the two choices are not
    // independent: 8 gives length 8 with the fixed bit required, while 0x88 (136) gives length 10
    // with the fixed bit optional.
    const std::size_t local_cid_len = data[0] % 21;
    const bool fixed_bit_optional = (data[0] & 0x80) != 0;
    static const test::IdentityHeaderKey key;
    // The selector byte is not part of the datagram. An input of one byte gives an empty datagram,
    // which still goes through the decoder once.
    std::optional<PacketBytes> datagram = PacketBytes(std::vector<std::uint8_t>(data + 1, data + size));
    // Each round takes one packet off the front and leaves the bytes behind it, if there are any,
    // for the next round.
    while (datagram) {
        auto partial =
            decode_packet_header(std::move(*datagram), local_cid_len, kSupportedVersions, fixed_bit_optional);
        if (!partial) {
            (void)partial.error().to_string();
            // Without a partial decode there is no remainder to go on with, so the whole datagram
            // ends here.
            break;
        }
        // The remainder is stored before the packet is completed, so that the continue below moves
        // on to the next coalesced packet even when this one fails.
        datagram = std::move(partial->second);
        (void)partial->first.space();
        // This consumes the partial decode, so anything asked of it, such as its space, has to
        // come first.
        auto packet = complete_packet_decode(std::move(partial->first), &key);
        if (!packet) {
            (void)packet.error().to_string();
            continue;
        }
        // In a Version Negotiation packet the payload is the list of versions, so it goes to the
        // list reader as well.
        if (std::holds_alternative<VersionNegotiationHeader>(packet->header)) {
            (void)read_version_list(SharedBytes::copy_of(packet->payload.span()));
        }
        // The encoded header is not compared with the input; the encoder only has to cope with
        // every header the decoder accepts.
        OutputBuffer again;
        const HeaderEncoding encoding = encode_packet_header(packet->header, again);
        // The length field counts the packet number and the payload together, and is filled in
        // only for headers that have one.
        if (encoding.pn && encoding.pn->has_length_field) {
            set_long_header_length(again, encoding, encoding.pn->length + packet->payload.size());
        }
    }
    return 0;
}
