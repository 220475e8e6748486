// QUIC stream ids: a 62-bit value whose bit 0 names the initiator (0 client,
// 1 server) and bit 1 the direction (0 bidirectional, 1 unidirectional).
#pragma once

#include <compare>
#include <cstdint>
#include <ostream>
#include <string>

namespace korvane::quic {

enum class Side : std::uint8_t { Client = 0, Server = 1 };
enum class Dir : std::uint8_t { Bi = 0, Uni = 1 };

class StreamId {
public:
    constexpr StreamId() = default;
    constexpr explicit StreamId(std::uint64_t value) : value_(value) {}
    static constexpr StreamId make(Side initiator, Dir dir, std::uint64_t index) {
        return StreamId{index << 2 | static_cast<std::uint64_t>(dir) << 1 | static_cast<std::uint64_t>(initiator)};
    }

    constexpr std::uint64_t value() const { return value_; }
    constexpr Side initiator() const { return (value_ & 1) == 0 ? Side::Client : Side::Server; }
    constexpr Dir dir() const { return (value_ & 2) == 0 ? Dir::Bi : Dir::Uni; }
    constexpr std::uint64_t index() const { return value_ >> 2; }

    // "client bidirectional stream 0".
    std::string to_string() const;
    // "StreamId(0)".
    std::string debug_form() const;

    friend constexpr bool operator==(StreamId, StreamId) = default;
    friend constexpr auto operator<=>(StreamId, StreamId) = default;

private:
    std::uint64_t value_ = 0;
};

std::string_view side_label(Side side);  // "client" / "server"
std::string_view dir_label(Dir dir);     // "bidirectional" / "unidirectional"
std::string_view dir_name(Dir dir);      // "Bi" / "Uni"

std::ostream& operator<<(std::ostream& os, StreamId id);

}  // namespace korvane::quic
