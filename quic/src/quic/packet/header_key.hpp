// Header-protection key of one direction and packet-number space. The
// packet codec removes and applies header protection only through this
// interface; the TLS layer supplies the implementations.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace korvane::quic {

class HeaderKey {
public:
    virtual ~HeaderKey() = default;

    // Both take the sample 4 bytes after `pn_offset` and mask the low bits
    // of the first byte and the four bytes from `pn_offset` in place. The
    // caller guarantees the packet holds the whole sample.
    virtual void unprotect_header(std::size_t pn_offset, std::span<std::uint8_t> packet) const = 0;
    virtual void protect_header(std::size_t pn_offset, std::span<std::uint8_t> packet) const = 0;
    virtual std::size_t header_sample_length() const = 0;
};

}  // namespace korvane::quic
