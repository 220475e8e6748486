// A file-transfer frame ("RLFT"): the structural check, the offer's id and
// the full reader, whose result must encode back to a frame that reads
// equal.
#include <cstdlib>

#include "harness/fuzz_seeds.hpp"
#include "relay/api/file_transfer_frame.hpp"

namespace korvane::fuzz {

std::vector<Input> seeds() {
    using namespace korvane::relay::api;
    const TransferId id{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
    const std::vector<std::uint8_t> chunk(100, 0x5a);
    std::array<std::uint8_t, 32> digest{};
    digest.fill(0x42);
    const std::vector<TransferPayload> payloads = {
        transfer::Offer{"name.txt", "text/plain", 100'000, 3},
        transfer::Accept{8},
        transfer::Chunk{1, chunk},
        transfer::Ack{2, {0x01, 0x80}, 8},
        transfer::Finish{digest},
        transfer::Verdict{std::nullopt},
        transfer::Stop{2},
    };
    flatbuffers::FlatBufferBuilder builder;
    std::vector<Input> out;
    for (const auto& payload : payloads) {
        if (auto bytes = encode_file_transfer_frame(builder, {.transfer_id = id, .payload = payload})) {
            out.push_back(*bytes);
        }
    }
    return out;
}

}  // namespace korvane::fuzz

namespace {

using namespace korvane::relay::api;

// Frames compare by id and payload; the storage that keeps them alive does not.
bool same_message(const FileTransferMessage& a, const FileTransferMessage& b) {
    return a.transfer_id == b.transfer_id && a.payload == b.payload;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::span<const std::uint8_t> bytes(data, size);
    (void)has_rlft_identifier(bytes);
    (void)verify_file_transfer_frame(bytes);
    (void)offer_transfer_id(bytes);
    auto message = read_file_transfer_frame(bytes);
    if (!message) return 0;
    flatbuffers::FlatBufferBuilder builder;
    auto again = encode_file_transfer_frame(builder, *message);
    if (!again) return 0;
    auto back = read_file_transfer_frame(*again);
    if (!back || !same_message(*back, *message)) std::abort();
    return 0;
}
