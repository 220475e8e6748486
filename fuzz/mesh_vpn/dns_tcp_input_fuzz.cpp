// A client's DNS-over-TCP input on outside bytes in outside chunks, through
// the frame assembler alone. The first input byte L gives the number
// (1 + L % 8) of chunk bytes that follow; each chunk byte c gives one
// chunk's size (1 to 16, or a few thousand when c >= 240) and the seconds
// that pass before it arrives (c % 3); they repeat over the rest, the
// stream. The assembler must find exactly the frames of a plain reading,
// fail exactly at a zero length, take at least one byte per call, and keep
// each frame's deadline 5 s after the frame's first byte, unmoved by later
// chunks; a body is never sized before its prefix is complete.
#include "platform/runtime/clock.hpp"

#include <algorithm>
#include <chrono>
#include <optional>
#include <vector>

#include "harness/dns_tcp_stream.hpp"
#include "harness/fuzz_seeds.hpp"
#include "harness/round_trip.hpp"
#include "mesh_vpn/home_budget/home_budget.hpp"
#include "mesh_vpn/userspace_gateway/home_dns/tcp/frame_input.hpp"

namespace {

namespace rt = korvane::platform::runtime;
namespace tcp = korvane::mesh_vpn::userspace_gateway::home_dns::tcp;
namespace budget_ns = korvane::mesh_vpn::home_budget;
using korvane::fuzz::require;
using Bytes = std::vector<std::uint8_t>;

std::size_t chunk_size(std::uint8_t c) {
    return c >= 240 ? 1 + std::size_t{c - 240u} * 700 : 1 + c % 16;
}

}  // namespace

namespace korvane::fuzz {

std::vector<Input> seeds() {
    return {
        // One byte at a time, a second apart: a frame, then a prefix of 0.
        {0, 1, 0, 3, 'a', 'b', 'c', 0, 0},
        // Two frames in one chunk, then a half prefix.
        {0, 15, 0, 1, 'x', 0, 2, 'y', 'z', 0},
        // A large frame in large chunks, trickled at the end.
        {1, 250, 0, 0x0F, 0xA0, 'q'},
        // Chunks of 2 and 1 bytes alternating: a prefix split from its body.
        {1, 1, 0, 0, 4, 1, 2, 3, 4, 0, 1},
    };
}

}  // namespace korvane::fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1) return 0;
    const std::size_t sizes = 1 + data[0] % 8;
    if (size < 1 + sizes) return 0;
    const std::span<const std::uint8_t> chunks(data + 1, sizes);
    const std::span<const std::uint8_t> stream(data + 1 + sizes, size - 1 - sizes);
    const korvane::fuzz::DnsTcpFrames plain = korvane::fuzz::read_dns_tcp_frames_plainly(stream);

    static const auto budget = *budget_ns::new_home_budget(budget_ns::kGatewayPacketBuffers,
                                                           budget_ns::kGatewayFixedBytes, std::uint64_t{64} << 30);
    const auto device = budget_ns::new_home_device_share();
    tcp::HomeDnsTcpInput input;
    std::vector<Bytes> frames;
    bool failed = false;
    rt::Instant now{};
    std::optional<rt::Instant> frame_started;
    std::size_t at = 0;
    for (std::size_t k = 0; at < stream.size() && !failed; ++k) {
        const std::uint8_t c = chunks[k % chunks.size()];
        now += std::chrono::seconds(c % 3);
        const std::size_t end = std::min(stream.size(), at + chunk_size(c));
        std::span<const std::uint8_t> bytes = stream.subspan(at, end - at);
        at = end;
        while (!bytes.empty()) {
            if (!input.reservation) input.reservation.emplace(*budget_ns::reserve_home_flow_budget(budget, device));
            if (!input.frame_under_way()) frame_started = now;
            auto fed = tcp::feed_home_dns_tcp_input(input, bytes, now);
            if (!fed) {
                failed = true;
                break;
            }
            require(fed->taken > 0 && fed->taken <= bytes.size());
            if (fed->frame) {
                require(!input.frame_under_way() && !input.frame_deadline && !input.reservation);
                frames.push_back(std::move(fed->frame->body));
            } else {
                // The whole chunk went into an unfinished frame.
                require(fed->taken == bytes.size() && input.frame_under_way());
                require(input.frame_deadline == *frame_started + tcp::kHomeDnsFrameLimit);
                require(input.prefix_taken == 2 ? input.body.size() > 0 : input.body.capacity() == 0);
            }
            bytes = bytes.subspan(fed->taken);
        }
    }
    require(frames == plain.frames);
    require(failed == (plain.ending == korvane::fuzz::DnsTcpEnding::zero_length));
    if (!failed)
        require(input.frame_under_way() == (plain.ending == korvane::fuzz::DnsTcpEnding::half_prefix ||
                                            plain.ending == korvane::fuzz::DnsTcpEnding::short_body));
    return 0;
}
