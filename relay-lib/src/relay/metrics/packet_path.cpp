/*
 * Gates packet tracing on the target's trace level, then stamps, samples and numbers what passes.
 * The functions that return an optional check the level before any other work. The clock origin
 * and the record budget are shared by the whole process and made on first use, so records from
 * different stages have one time line and one sequence.
 */
#include "relay/metrics/packet_path.hpp"

#include "platform/logging/logger.hpp"
#include "relay/crypto/blake3_hasher.hpp"

#include <chrono>

namespace korvane::relay::metrics {

namespace logging = korvane::platform::logging;

namespace {

const logging::TargetInterest& packet_path_interest() {
    static const logging::TargetInterest interest(packet_path_target);
    return interest;
}

std::uint64_t trace_now_us() {
    // Must be set before the second clock reading below, so that the first call gives a time near
    // zero.
    static const std::chrono::steady_clock::time_point origin = std::chrono::steady_clock::now();
    auto since = std::chrono::steady_clock::now() - origin;
    auto us = std::chrono::duration_cast<std::chrono::microseconds>(since).count();
    return us < 0 ? 0 : static_cast<std::uint64_t>(us);
}

PacketTraceBudget& process_budget() {
    // Never deleted, so code that still traces while the process exits finds it alive.
    static PacketTraceBudget* budget = new PacketTraceBudget();
    return *budget;
}

}  // namespace

bool packet_trace_enabled() {
    return packet_path_interest().enabled(logging::Level::trace);
}

std::optional<std::uint64_t> packet_trace_now_us() {
    if (!packet_trace_enabled()) return std::nullopt;
    return trace_now_us();
}

std::optional<PacketDigest> sample_packet_trace_digest(const PacketDigest& digest) {
    if (!packet_trace_enabled() || !packet_trace_sampled(digest)) return std::nullopt;
    return digest;
}

std::optional<PacketDigest> sample_packet_trace_bytes(std::span<const std::uint8_t> packet) {
    if (!packet_trace_enabled()) return std::nullopt;
    PacketDigest digest = crypto::blake3_hash(packet);
    if (!packet_trace_sampled(digest)) return std::nullopt;
    return digest;
}

std::string packet_digest_hex(const PacketDigest& digest) {
    static constexpr char hex[] = "0123456789abcdef";
    std::string out;
    out.reserve(64);
    // High half first: 0xA5 becomes "a5".
    for (std::uint8_t b : digest) {
        out += hex[b >> 4];
        out += hex[b & 0x0F];
    }
    return out;
}

void PacketTraceBudget::report_exhausted(std::uint64_t trace_us) const {
    // The event is its fields alone, like every packet-path event's data.
    logging::log(packet_path_target, logging::Level::trace, "", logging::field("trace_sequence", limit_),
                 logging::field("trace_us", trace_us), logging::field("stage", "record_budget_exhausted"),
                 logging::field("record_limit", limit_));
}

std::optional<PacketTraceRecord> begin_packet_trace_record() {
    if (!packet_trace_enabled()) return std::nullopt;
    // Passes the clock function, not a reading, so a refused claim costs no clock call.
    return process_budget().claim(trace_now_us);
}

}  // namespace korvane::relay::metrics
