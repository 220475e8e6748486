// Every reader meets truncated and bit-flipped copies of a valid buffer:
// each copy is either read or refused, and AddressSanitizer checks that no
// reader looks outside the bytes it was given.
#include <gtest/gtest.h>

#include "relay/api/chat_message.hpp"
#include "relay/api/data_packet.hpp"
#include "relay/api/file_transfer_frame.hpp"
#include "relay/wire/routed_block.hpp"
#include "relay/wire/wire_envelope.hpp"
#include "support/damaged_copies.hpp"

namespace korvane::relay {
namespace {

using test::read_damaged_copies;

// The decoded results are dropped on purpose: a damaged copy may still decode, so neither outcome
// is expected and only the memory accesses count.
TEST(DamagedBuffers, EnvelopeAndBlockReaders) {
    // The signature is 64 filler bytes, since the test is about reading the buffer and not about
    // who signed it.
    const std::vector<std::uint8_t> sig(64, 1), data{1, 2, 3};
    const auto envelope =
        wire::build_wire_envelope({.pub_key = "signer", .sig = sig, .data = data, .target = "t", .cmd = 36, .ttl = 5});
    read_damaged_copies({envelope.bytes().begin(), envelope.bytes().end()}, [](auto bytes) {
        if (auto view = wire::decode_envelope_checked(bytes)) {
            (void)view->pub_key.size();
            (void)view->data.size();
        }
    });

    // Two route entries of different lengths give the view a real vector to walk, and the
    // signature set below makes the optional field present.
    auto block = wire::Block::create(9, {1, 2}, {.express = true, .n_bits = 4, .hash_len_chars = 32}, {{1}, {2, 3}},
                                     {4, 5, 6}, "author", std::chrono::system_clock::time_point{});
    block.signature = std::vector<std::uint8_t>{7};
    const auto encoded = wire::encode_block(block);
    ASSERT_TRUE(encoded);
    read_damaged_copies({encoded->bytes().begin(), encoded->bytes().end()}, [](auto bytes) {
        (void)wire::Block::from_bytes(bytes);
        // The count and the entry positions come from the damaged bytes, so a view that was
        // accepted must also hold up while its entries are visited.
        if (auto view = wire::parse_block_view(bytes))
            for (std::size_t i = 0; i < view->route_count(); ++i)
                (void)view->route_entry(i).size();
    });
}

TEST(DamagedBuffers, PeerPayloadReaders) {
    flatbuffers::FlatBufferBuilder builder;
    // An offer holds strings as well as plain numbers, so a flipped bit can land in an offset, a
    // length or a value.
    auto frame = api::encode_file_transfer_frame(
        builder, {.transfer_id = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16},
                  .payload = api::transfer::Offer{"name.txt", "text/plain", 100'000, 3}});
    ASSERT_TRUE(frame);
    read_damaged_copies(*frame, [](auto bytes) {
        (void)api::read_file_transfer_frame(bytes);
        (void)api::offer_transfer_id(bytes);
    });

    const auto chat = api::encode_chat_message(
        {.id = "id", .sender = "s", .body = std::string("hello"), .timestamp = {}, .ack_latency = 5});
    read_damaged_copies(chat, [](auto bytes) { (void)api::decode_chat_message(bytes); });
    // The chat message is nested in this payload, so damage can now hit the outer table as well as
    // the bytes it carries.
    const auto payload = api::encode_message_payload(chat, true, "0f8fad5b-d9cb-469f-a165-70867728950e");
    read_damaged_copies(payload, [](auto bytes) {
        if (auto view = api::parse_message_payload(bytes)) (void)view->ack;
    });
}

}  // namespace
}  // namespace korvane::relay
