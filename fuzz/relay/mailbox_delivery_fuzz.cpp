// A mailbox delivery as a relay hands it over: a 32-byte message id and a
// payload, or a refusal.
#include "harness/fuzz_seeds.hpp"
#include "relay/schema/generated/circuit_hop_generated.h"
#include "relay/transport/mailbox_delivery.hpp"

namespace korvane::fuzz {

std::vector<Input> seeds() {
    std::vector<Input> out;
    for (std::size_t id_size : {32, 31}) {
        flatbuffers::FlatBufferBuilder b;
        const std::vector<std::uint8_t> id(id_size, 0x21), payload(40, 0x22);
        b.Finish(korvane::relay::schema::CreateMailboxDeliveryDirect(b, &id, &payload));
        out.emplace_back(b.GetBufferPointer(), b.GetBufferPointer() + b.GetSize());
    }
    return out;
}

}  // namespace korvane::fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::span<const std::uint8_t> input(data, size);
    if (const auto delivery = korvane::relay::transport::read_mailbox_delivery(input)) {
        // The payload lies within what was read.
        const auto* first = delivery->storage.bytes().data();
        if (delivery->payload.data() < first ||
            delivery->payload.data() + delivery->payload.size() > first + delivery->storage.bytes().size()) {
            std::abort();
        }
    }
    return 0;
}
