// Wire envelopes carrying a routed block, picked by whether the packet-path
// trace follows them (one block in sixteen, by its circuit digest), for the
// tests of the send paths' trace events. Header only.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "relay/metrics/packet_path.hpp"
#include "relay/wire/block_proof.hpp"
#include "relay/wire/routed_block.hpp"
#include "relay/wire/wire_envelope.hpp"

namespace korvane::relay::test {

struct TracedEnvelope {
    std::vector<std::uint8_t> bytes;
    // 64 hexadecimal digits of the block's circuit digest.
    std::string block_digest;
};

// The first envelope, by block index from `first_index`, whose block the
// trace samples (or, with `sampled` false, does not sample).
inline TracedEnvelope envelope_sampled_as(bool sampled, std::uint64_t first_index = 0) {
    for (std::uint64_t index = first_index;; ++index) {
        const auto block = wire::Block::create(index, std::vector<std::uint8_t>(32, 0x11), pow::Difficulty{}, {},
                                               std::vector<std::uint8_t>(64, 0x22), "author");
        const auto block_bytes = wire::encode_block(block);
        const auto envelope = wire::build_wire_envelope({.pub_key = "author", .data = block_bytes->bytes()});
        const auto digest = wire::envelope_block_circuit_digest(block_bytes->bytes());
        if (metrics::packet_trace_sampled(*digest) != sampled) continue;
        const auto bytes = envelope.bytes();
        return {std::vector<std::uint8_t>(bytes.begin(), bytes.end()), metrics::packet_digest_hex(*digest)};
    }
}

}  // namespace korvane::relay::test
