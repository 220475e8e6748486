// The plain reading of a DNS-over-TCP byte stream that the framing fuzz
// targets hold the real readers to: each frame a 2-byte big-endian length
// N, then N bytes; the stream ends cleanly, inside a prefix, at a length of
// 0 or inside a body.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace korvane::fuzz {

enum class DnsTcpEnding { clean, half_prefix, zero_length, short_body };

struct DnsTcpFrames {
    std::vector<std::vector<std::uint8_t>> frames;
    DnsTcpEnding ending = DnsTcpEnding::clean;
};

inline DnsTcpFrames read_dns_tcp_frames_plainly(std::span<const std::uint8_t> stream) {
    DnsTcpFrames plain;
    std::size_t at = 0;
    for (;;) {
        if (at == stream.size()) return plain;
        if (stream.size() - at == 1) {
            plain.ending = DnsTcpEnding::half_prefix;
            return plain;
        }
        const std::size_t length = (std::size_t{stream[at]} << 8) | stream[at + 1];
        at += 2;
        if (length == 0) {
            plain.ending = DnsTcpEnding::zero_length;
            return plain;
        }
        if (stream.size() - at < length) {
            plain.ending = DnsTcpEnding::short_body;
            return plain;
        }
        plain.frames.emplace_back(stream.begin() + static_cast<std::ptrdiff_t>(at),
                                  stream.begin() + static_cast<std::ptrdiff_t>(at + length));
        at += length;
    }
}

}  // namespace korvane::fuzz
