// The single error of every packet parser of the stack (IPv4, IPv6, TCP,
// ICMPv4, ICMPv6, MLD): the bytes are malformed or carry something the stack
// refuses. Callers log which step failed and drop the packet.
#pragma once

#include <fmt/format.h>

#include <ostream>
#include <string_view>

namespace korvane::tcpip::ip_wire {

struct Error {
    // "wire::Error".
    std::string_view message() const;

    friend bool operator==(Error, Error) = default;
};

std::ostream& operator<<(std::ostream& os, Error error);

}  // namespace korvane::tcpip::ip_wire

template <>
struct fmt::formatter<korvane::tcpip::ip_wire::Error> : fmt::formatter<std::string_view> {
    auto format(korvane::tcpip::ip_wire::Error error, fmt::format_context& ctx) const {
        return fmt::formatter<std::string_view>::format(error.message(), ctx);
    }
};
