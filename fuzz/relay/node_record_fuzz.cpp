// A gossip node record from a relay's peer notice.
#include "harness/fuzz_seeds.hpp"
#include "harness/identities.hpp"
#include "relay/dht/gossip/node_record_reader.hpp"
#include "relay/schema/generated/node_record_generated.h"

namespace korvane::fuzz {

std::vector<Input> seeds() {
    using namespace korvane::relay::schema;
    std::vector<Input> out;
    const std::string node = seeded_identity(1).text();
    const std::string relay = seeded_identity(2).text();
    // The addresses cover an IPv4 literal, a bracketed IPv6 literal whose port has a plus sign,
    // and a host name, so the corpus starts with different shapes of address text.
    for (const char* address : {"192.0.2.1:443", "[2001:db8::1]:+80", "relay.example.net:8443"}) {
        flatbuffers::FlatBufferBuilder builder;
        const std::vector<std::uint8_t> event_id{1, 2, 3, 4};
        // The Direct form copies the strings and the event id into the buffer, then writes the
        // table that refers to them.
        builder.Finish(
            CreateNodeRecordDirect(builder, node.c_str(), NodeType::Relay, address, relay.c_str(), &event_id));
        out.push_back(bytes_of(std::span(builder.GetBufferPointer(), builder.GetSize())));
    }
    return out;
}

}  // namespace korvane::fuzz

// Any outcome of the reader is accepted and dropped; only a crash counts as a failure.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    (void)korvane::relay::dht::gossip::read_node_record(0, std::span(data, size));
    return 0;
}
