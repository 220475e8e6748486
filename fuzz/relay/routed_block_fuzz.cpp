// The routed block: the owned reader (whose result must encode and read
// back equal), the in-place view with its route entries, and the packed
// difficulty reader.
#include <cstdlib>

#include "harness/fuzz_seeds.hpp"
#include "relay/wire/routed_block.hpp"

namespace korvane::fuzz {

// The same block is encoded twice, first without and then with a 64-byte signature, so both forms
// are in the corpus.
std::vector<Input> seeds() {
    using namespace korvane::relay;
    // The two route entries have different lengths, one byte and two, and the fixed clock value
    // keeps the seed the same on every run.
    auto block = korvane::relay::wire::Block::create(9, {1, 2}, {.express = true, .n_bits = 4, .hash_len_chars = 32},
                                                     {{1}, {2, 3}}, {4, 5, 6}, "author",
                                                     std::chrono::system_clock::time_point{});
    const auto unsigned_block = korvane::relay::wire::encode_block(block);
    block.signature = std::vector<std::uint8_t>(64, 7);
    const auto signed_block = korvane::relay::wire::encode_block(block);
    return {bytes_of(unsigned_block->bytes()), bytes_of(signed_block->bytes())};
}

}  // namespace korvane::fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace korvane::relay::wire;
    const std::span<const std::uint8_t> bytes(data, size);
    // The view is tried apart from the owned reader: whether it parses or not, the steps below
    // still run on the same bytes.
    if (auto view = parse_block_view(bytes)) {
        for (std::size_t i = 0; i < view->route_count(); ++i)
            (void)view->route_entry(i).size();
        (void)view->signature();
        (void)view->has_route();
    }
    // The difficulty reader takes 13 bytes and then the one at index 13, so at least 14 bytes must
    // be there.
    if (size > 13) (void)parse_block_difficulty(bytes.first(13), data[13]);
    auto block = Block::from_bytes(bytes);
    if (!block) return 0;
    auto again = encode_block(*block);
    // The encoder may refuse a block that was read, and that ends the run without a failure.
    if (!again) return 0;
    auto back = Block::from_bytes(again->bytes());
    if (!back || *back != *block) std::abort();
    return 0;
}
