// Two transfer windows joined through two lanes by an in-memory link: the
// sending side reads its file from memory, the receiving side collects what
// its sink is given, and the link between the lanes loses, duplicates and
// reorders frames by a seeded generator. Everything runs on one
// current-thread runtime under a manual clock, driven by `run_transfer`.
#pragma once

#include "corvat/file_transfer/window/window_engine.hpp"
#include "support/lossy_link.hpp"

#include <cstdint>
#include <optional>
#include <vector>

namespace korvane::corvat::test_support {

namespace window = file_transfer::window;

struct TransferRunOptions {
    std::uint64_t seed = 1;
    LinkImpairment impairment;
    // The source reports this digest instead of the file's.
    std::optional<window::Digest> wrong_digest;
    // The sender's local upload pacing rate, bytes per second.
    std::optional<std::uint64_t> upload_rate;
};

struct TransferRun {
    std::optional<window::WindowOutcome> sender_end;
    std::optional<window::WindowOutcome> receiver_end;
    // What the receiver's sink was given, in order, and the chunk indices.
    std::vector<std::uint8_t> received;
    std::vector<std::uint32_t> sink_indices;
    std::size_t chunk_frames_received = 0;
    // Chunk frames that reached the receiver for a chunk it already had.
    std::size_t duplicate_chunk_frames = 0;
    std::size_t acks_sent = 0;
    std::size_t frames_lost = 0;
    std::size_t frames_duplicated = 0;
    std::uint32_t largest_congestion_window = 0;
    std::uint32_t largest_in_flight = 0;
    platform::runtime::Duration elapsed{};
};

TransferRun run_transfer(const std::vector<std::uint8_t>& file, const TransferRunOptions& options);

window::Digest blake3_digest(std::span<const std::uint8_t> bytes);
// Deterministic bytes of a given length.
std::vector<std::uint8_t> patterned_file(std::size_t size, std::uint64_t seed);

}  // namespace korvane::corvat::test_support
