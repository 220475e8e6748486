/*
 * Decodes a peer's data packet into a variant that owns its bytes. The buffer is verified first;
 * then the packet type selects which further fields are read, and an unknown type, media kind or
 * signal becomes a text error.
 */
#include "relay/api/data_packet.hpp"

#include "relay/schema/generated/data_packet_bfbs_generated.h"
#include "relay/schema/generated/data_packet_generated.h"
#include "wire/field_views.hpp"
#include "wire/verified_buffer.hpp"

namespace korvane::relay::api {

namespace {

const korvane::wire::BufferFormat& data_packet_format() {
    static const auto format =
        korvane::wire::BufferFormat::embedded<schema::DataPacketBinarySchema>("korvane.relay.schema.DataPacket");
    return format;
}

std::unexpected<std::string> refuse(const char* text) {
    return std::unexpected(std::string(text));
}

}  // namespace

std::expected<DecodedDataPacket, std::string> decode_data_packet(std::span<const std::uint8_t> bytes) {
    const auto verified = korvane::wire::verify_root<schema::DataPacket>(data_packet_format(), bytes);
    if (!verified) return std::unexpected("FlatBuffer DataPacket error: " + verified.error().message());
    const auto& table = verified->root();
    // This is a view into the verified buffer, which ends with the function, so results that carry
    // data take a copy. The lambda delays that copy until a case needs it: signals and refused
    // packets make none.
    const auto data = korvane::wire::bytes_or_empty(table.data());
    auto copy = [&] { return std::vector<std::uint8_t>(data.begin(), data.end()); };

    switch (table.packet_type()) {
        case 0: return packet::PacketType0{copy()};
        case 1: {
            const std::uint8_t kind = table.media_type();
            // Checked before the copy, so `Media::kind` is 0 or 1 in whatever this returns.
            if (kind > 1) return refuse("Unknown media type");
            return packet::Media{kind, copy()};
        }
        case 2:
            switch (table.signal_type()) {
                // The video flag is read for a request alone; on the other signals it is ignored,
                // whatever its value.
                case 0: return packet::Signal{packet::Request{table.signal_video()}};
                case 1: return packet::Signal{packet::Accept{}};
                case 2: return packet::Signal{packet::Reject{}};
                case 3: return packet::Signal{packet::End{}};
                default: return refuse("Unknown signal type");
            }
        case 3: return packet::PacketType3{copy()};
        default: return refuse("Unknown packet type");
    }
}

}  // namespace korvane::relay::api
