// Chat messages inside routed blocks: the message payload (message bytes,
// read acknowledgement, acknowledgement token) and the chat message itself,
// whose time renders in UTC and in its own offset and which must encode
// back to a message that decodes equal.
#include <cstdlib>

#include "harness/fuzz_seeds.hpp"
#include "relay/api/chat_block.hpp"
#include "relay/api/chat_message.hpp"

namespace korvane::fuzz {

std::vector<Input> seeds() {
    using namespace korvane::relay::api;
    const auto chat = encode_chat_message(
        {.id = "id", .sender = "s", .body = std::string("hello"), .timestamp = {}, .ack_latency = 5});
    const auto binary = encode_chat_message({.id = "b",
                                             .sender = "s",
                                             .body = std::vector<std::uint8_t>{0, 1, 2},
                                             .timestamp = *ChatDateTime::from_unix_millis(1'700'000'000'123),
                                             .ack_latency = std::nullopt});
    return {chat, binary, encode_message_payload(chat, true, "0f8fad5b-d9cb-469f-a165-70867728950e"),
            encode_message_payload(std::nullopt, false, "0f8fad5b-d9cb-469f-a165-70867728950e")};
}

}  // namespace korvane::fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace korvane::relay::api;
    const std::span<const std::uint8_t> bytes(data, size);
    if (auto payload = parse_message_payload(bytes); payload && payload->msg) (void)decode_chat_message(*payload->msg);
    auto message = decode_chat_message(bytes);
    if (!message) return 0;
    (void)message->timestamp.utc_text();
    (void)message->timestamp.local_text();
    auto back = decode_chat_message(encode_chat_message(*message));
    if (!back || *back != *message) std::abort();
    return 0;
}
