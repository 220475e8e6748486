// Data packets a relay client receives from a peer inside routed blocks:
// payloads, media packets and call signals. The receivers decide what each
// kind means; payload kinds 0 and 3 are end-to-end encrypted content.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <variant>
#include <vector>

namespace korvane::relay::api {

namespace packet {
struct PacketType0 {
    std::vector<std::uint8_t> data;
    friend bool operator==(const PacketType0&, const PacketType0&) = default;
};
struct Media {
    std::uint8_t kind = 0;  // 0 or 1
    std::vector<std::uint8_t> data;
    friend bool operator==(const Media&, const Media&) = default;
};
struct Request {
    bool video = false;
    friend bool operator==(const Request&, const Request&) = default;
};
struct Accept {
    friend bool operator==(const Accept&, const Accept&) = default;
};
struct Reject {
    friend bool operator==(const Reject&, const Reject&) = default;
};
struct End {
    friend bool operator==(const End&, const End&) = default;
};
using SignalKind = std::variant<Request, Accept, Reject, End>;
struct Signal {
    SignalKind kind;
    friend bool operator==(const Signal&, const Signal&) = default;
};
struct PacketType3 {
    std::vector<std::uint8_t> data;
    friend bool operator==(const PacketType3&, const PacketType3&) = default;
};
}  // namespace packet

using DecodedDataPacket = std::variant<packet::PacketType0, packet::Media, packet::Signal, packet::PacketType3>;

// Verifies with the default limits; fields the packet type does not use are
// neither read nor range-checked.
std::expected<DecodedDataPacket, std::string> decode_data_packet(std::span<const std::uint8_t> bytes);

}  // namespace korvane::relay::api
