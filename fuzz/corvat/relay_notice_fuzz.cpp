// Relay notices as the control dispatcher hands them on: a command, where
// the notice came from (its signer, the relay the connection proved, if
// any, and whether it came routed) and its routed block as it arrived.
// Every notice command is taken, whatever its block, and only those; the
// peer directory and the route graph it feeds live for the whole process.
#include <cstdint>
#include <span>

#include "corvat/network/receiver/control/relay_notices.hpp"
#include "corvat/relay_receive.hpp"

namespace {

using namespace korvane::fuzz::relay_receive;
using korvane::fuzz::Input;
using korvane::fuzz::require;

constexpr std::uint16_t kCommands[] = {25, 26, 27, 31};

// Input: command choice (past the table: the command itself), source
// flags, then the block.
Input script(std::uint8_t command, std::uint8_t flags, const Input& block) {
    Input out{command, flags};
    out.insert(out.end(), block.begin(), block.end());
    return out;
}

}  // namespace

namespace korvane::fuzz {

std::vector<Input> seeds() {
    auto& r = receive();
    const auto client = mined_block(r.relay, node_record(r.stranger.text(), false, std::nullopt, r.relay.text()));
    const auto relay = mined_block(r.relay, node_record(r.stranger.text(), true, "192.0.2.7:443", std::nullopt));
    const auto own = mined_block(r.relay, node_record(r.local_key, false, std::nullopt, r.relay.text()));
    const auto error = mined_block(r.relay, bytes_of(r.stranger.text()));
    return {script(0, 0, client), script(2, 0, relay),  script(1, 0, client), script(1, 0, own),
            script(3, 0, error),  script(0, 1, client), script(0, 4, client), script(9, 0, client)};
}

}  // namespace korvane::fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 2) return 0;
    auto& r = receive();
    const std::uint16_t command = data[0] < std::size(kCommands) ? kCommands[data[0]] : data[0];
    const std::uint8_t flags = data[1];
    receiver::NoticeSource source;
    source.signer = (flags & 1) ? r.stranger.text() : r.relay.text();
    if ((flags & 2) == 0) source.relay = r.relay.text();
    if (flags & 8) source.relay = std::string();
    source.routed = (flags & 4) != 0;
    const bool taken =
        receiver::handle_relay_notice(command, std::span<const std::uint8_t>(data + 2, size - 2), source, r.manager);
    require(taken == receiver::notice_kind(command).has_value());
    r.settle();
    return 0;
}
