// One frame of a relay stream as the relay connection's receiver hands it
// on: a session envelope, a signed packet the relay control takes, or one
// routed on. Every frame is counted exactly once (dropped, staged or
// signed), yields at most one message, and no control command of the
// client's own is ever routed on.
#include <cstdint>
#include <span>

#include "corvat/network/receiver/control/relay_control.hpp"
#include "corvat/network/receiver/control/relay_notices.hpp"
#include "corvat/relay_receive.hpp"

namespace {

using namespace korvane::fuzz::relay_receive;
using korvane::fuzz::Input;
using korvane::fuzz::require;

bool is_control(std::uint16_t command) {
    return command == receiver::kBandwidthUpdateCommand || command == receiver::kCircuitVerificationResponseCommand ||
           command == receiver::kPeerSessionControlCommand || receiver::notice_kind(command).has_value();
}

std::uint64_t counted(const receiver::ReceiveCounters& counters) {
    return counters.frames_dropped + counters.session_packets + counters.signed_packets;
}

}  // namespace

namespace korvane::fuzz {

std::vector<Input> seeds() {
    auto& r = receive();
    const auto joined = mined_block(r.relay, node_record(r.stranger.text(), false, std::nullopt, r.relay.text()));
    std::vector<Input> out{
        signed_packet(r.relay, joined, 25),
        signed_packet(r.relay, mined_block(r.relay, node_record(r.stranger.text(), true, "192.0.2.7:443", {})), 27),
        signed_packet(r.relay, joined, 26),
        signed_packet(r.stranger, joined, 25),
        signed_packet(r.relay, joined, 25, Routing{.target = r.local_key, .ttl = 3}),
        signed_packet(r.relay, mined_block(r.relay, bytes_of(r.stranger.text())), 31),
        signed_packet(r.relay, mined_block(r.relay, bytes_of("bandwidth")), 20, Routing{.target = r.local_key}),
        signed_packet(r.relay, mined_block(r.relay, bytes_of("verification")), 36,
                      Routing{.circuit_proof = Input(32, 7)}),
        signed_packet(r.stranger, mined_block(r.stranger, bytes_of("control")), 37, Routing{.target = r.local_key}),
        signed_packet(r.stranger, mined_block(r.stranger, bytes_of("a message")), std::nullopt,
                      Routing{.target = r.local_key}),
        Input(300, 0x42),
    };
    return out;
}

}  // namespace korvane::fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto& r = receive();
    const std::uint64_t before = counted(r.counters);
    const auto routed = receiver::receive_relay_frame(std::span<const std::uint8_t>(data, size), r.frame_receive());
    require(counted(r.counters) == before + 1);
    require(routed.size() <= 1);
    for (const auto& message : routed)
        require(!message.command() || !is_control(*message.command()));
    r.settle();
    return 0;
}
