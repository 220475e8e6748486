// A data packet of a call or stream (data, media, signal).
#include "harness/fuzz_seeds.hpp"
#include "relay/api/data_packet.hpp"
#include "relay/schema/generated/data_packet_generated.h"

namespace korvane::fuzz {

std::vector<Input> seeds() {
    using namespace korvane::relay::schema;
    std::vector<Input> out;
    // One packet for each type value from 0 to 3, each in a fresh builder.
    for (std::uint8_t type = 0; type < 4; ++type) {
        flatbuffers::FlatBufferBuilder builder;
        const std::vector<std::uint8_t> payload{1, 2, 3};
        // The payload vector is an argument, so it is complete before the table is started;
        // FlatBuffers does not allow one to be built inside the other.
        builder.Finish(CreateDataPacket(builder, type, builder.CreateVector(payload)));
        out.push_back(bytes_of(std::span(builder.GetBufferPointer(), builder.GetSize())));
    }
    return out;
}

}  // namespace korvane::fuzz

// The result is dropped: the decoder may accept or refuse, but it must not crash.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    (void)korvane::relay::api::decode_data_packet(std::span(data, size));
    return 0;
}
