// Packet-path tracing: the shared pieces every stage uses to follow sampled
// packets through the system as trace events of the target
// `pirvola::packet_path`. The switch is that target's trace level; with it
// off, the level check is the only cost (no clock, no hashing, no counter).
// Sampling depends only on the packet's digest, so both peers and every
// stage that hashes the same bytes pick the same packets.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace korvane::relay::metrics {

inline constexpr std::string_view packet_path_target = "pirvola::packet_path";
inline constexpr std::uint64_t packet_trace_record_limit = 131072;

using PacketDigest = std::array<std::uint8_t, 32>;

struct PacketTraceRecord {
    std::uint64_t trace_sequence;
    std::uint64_t trace_us;
    friend bool operator==(const PacketTraceRecord&, const PacketTraceRecord&) = default;
};

bool packet_trace_enabled();

// Microseconds since the process's trace origin (set on first reading),
// saturating; nothing while tracing is off.
std::optional<std::uint64_t> packet_trace_now_us();

// 1 in 16: kept when the low four bits of the first byte are zero.
constexpr bool packet_trace_sampled(const PacketDigest& digest) {
    return (digest[0] & 0x0F) == 0;
}

std::optional<PacketDigest> sample_packet_trace_digest(const PacketDigest& digest);
// Hashes `packet` (BLAKE3) only while tracing is on.
std::optional<PacketDigest> sample_packet_trace_bytes(std::span<const std::uint8_t> packet);

// 64 lower-case hexadecimal digits, first byte first.
std::string packet_digest_hex(const PacketDigest& digest);

// Numbers trace events up to a limit. The caller that claims the number
// equal to the limit logs the one exhaustion event; later claims get nothing.
class PacketTraceBudget {
public:
    explicit PacketTraceBudget(std::uint64_t limit = packet_trace_record_limit) : limit_(limit) {}

    // Claims the next number when tracing is on. `now_us` is read only for
    // a successful claim or the exhaustion event.
    template <class Now>
    std::optional<PacketTraceRecord> claim(Now now_us) {
        std::uint64_t b = next_.load(std::memory_order_relaxed);
        do {
            if (b > limit_) return std::nullopt;
        } while (!next_.compare_exchange_weak(b, b + 1, std::memory_order_relaxed));
        std::uint64_t us = now_us();
        if (b < limit_) return PacketTraceRecord{b, us};
        report_exhausted(us);
        return std::nullopt;
    }

private:
    void report_exhausted(std::uint64_t trace_us) const;

    std::uint64_t limit_;
    std::atomic<std::uint64_t> next_{0};
};

// The next process-wide trace record; nothing while tracing is off or once
// 131,072 records were issued.
std::optional<PacketTraceRecord> begin_packet_trace_record();

}  // namespace korvane::relay::metrics
