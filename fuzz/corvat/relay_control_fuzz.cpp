// Verified signed packets offered to the relay control dispatcher, made
// afresh from each input: a command, who signs (the connection's relay, a
// stranger or our own identity), which routing fields it carries and the
// data of its block. Every command of the client's control plane is
// consumed, whatever its contents; every other one is left to the caller.
#include <cstdint>
#include <span>

#include "corvat/network/receiver/control/relay_control.hpp"
#include "corvat/network/receiver/control/relay_notices.hpp"
#include "corvat/relay_receive.hpp"
#include "relay/wire/signed_envelope_verification.hpp"

namespace {

using namespace korvane::fuzz::relay_receive;
using korvane::fuzz::Input;
using korvane::fuzz::require;

constexpr std::uint16_t kCommands[] = {20, 25, 26, 27, 31, 36, 37, 2};

// Input: command choice, flags, then the block's data. A choice past the
// table is the command itself.
Input script(std::uint8_t command, std::uint8_t flags, const Input& data) {
    Input out{command, flags};
    out.insert(out.end(), data.begin(), data.end());
    return out;
}

bool is_control(std::uint16_t command) {
    return command == receiver::kBandwidthUpdateCommand || command == receiver::kCircuitVerificationResponseCommand ||
           command == receiver::kPeerSessionControlCommand || receiver::notice_kind(command).has_value();
}

}  // namespace

namespace korvane::fuzz {

std::vector<Input> seeds() {
    auto& r = receive();
    const auto client = node_record(r.stranger.text(), false, std::nullopt, r.relay.text());
    const auto relay = node_record(r.stranger.text(), true, "192.0.2.7:443", std::nullopt);
    return {script(1, 0, client),        script(3, 0, relay),        script(2, 0, client),
            script(1, 1, client),        script(1, 4, client),       script(4, 0, bytes_of(r.stranger.text())),
            script(0, 4, bytes_of("b")), script(5, 32, Input(8, 1)), script(6, 1 | 4, Input(40, 3)),
            script(200, 2, Input(4, 9))};
}

}  // namespace korvane::fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 2) return 0;
    auto& r = receive();
    const std::uint8_t choice = data[0];
    const std::uint8_t flags = data[1];
    const std::uint16_t command = choice < std::size(kCommands) ? kCommands[choice] : choice;
    const korvane::relay::crypto::IdentityKey& signer = (flags & 3) == 0   ? r.relay
                                                        : (flags & 3) == 1 ? r.stranger
                                                                           : *r.local;
    Routing routing;
    if (flags & 4) routing.target = r.local_key;
    if (flags & 8) routing.ttl = 2;
    if (flags & 16) routing.circuit_hop = Input(16, 0x11);
    if (flags & 32) routing.circuit_proof = Input(32, 0x22);
    const auto block = mined_block(signer, Input(data + 2, data + size));
    const auto packet = signed_packet(signer, block, command, routing);
    auto verified = korvane::relay::wire::verify_signed_envelope(packet);
    require(verified.has_value());
    const bool consumed = receiver::dispatch_relay_control(*verified, packet, r.manager, *r.connection);
    require(consumed == is_control(command));
    r.settle();
    return 0;
}
