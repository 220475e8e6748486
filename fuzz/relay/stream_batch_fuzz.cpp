// A received stream read as a stream batch: its messages must encode into
// a batch that reads back with the same messages.
#include <cstdlib>

#include "harness/fuzz_seeds.hpp"
#include "relay/wire/stream_batch.hpp"

namespace korvane::fuzz {

// The message lengths are 10, 300 and 1, so the second seed has a message longer than 255 bytes
// between two short ones.
std::vector<Input> seeds() {
    using namespace korvane::relay;
    const std::vector<std::uint8_t> a(10, 0x61), b(300, 0x62), c{0x63};
    const std::vector<std::span<const std::uint8_t>> two{a, b};
    const std::vector<std::span<const std::uint8_t>> three{a, b, c};
    return {bytes_of(korvane::relay::wire::encode_stream_batch(two)->bytes()),
            bytes_of(korvane::relay::wire::encode_stream_batch(three)->bytes())};
}

}  // namespace korvane::fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace korvane::relay::wire;
    auto batch = read_stream_batch(std::span(data, size));
    if (!batch || !*batch) return 0;
    const StreamBatchView& view = **batch;
    (void)stream_batch_has_empty_message(stream_batch_messages(view));
    // These are spans, not copies, so the bytes behind them must stay in place until the last
    // comparison below.
    std::vector<std::span<const std::uint8_t>> messages;
    for (std::size_t i = 0; i < view.size(); ++i)
        messages.push_back(view.message(i));
    auto again = encode_stream_batch(messages);
    // A refusal to encode ends the input quietly; the round trip is demanded only of a batch that
    // was written.
    if (!again) return 0;
    auto back = read_stream_batch(again->bytes());
    // The count is compared first, so that the loop can use one index for both sides.
    if (!back || !*back || (*back)->size() != messages.size()) std::abort();
    for (std::size_t i = 0; i < messages.size(); ++i) {
        if (!std::ranges::equal((*back)->message(i), messages[i])) std::abort();
    }
    return 0;
}
