// Mailbox deliveries: the record in which a relay hands its owner a message
// it held, with the message's 32-byte id, and the receipt with which the
// owner lets the relay delete it. The relay client's inbound delivery path
// reads the first and builds the second.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <span>
#include <vector>

#include "relay/transport/mailbox_error.hpp"
#include "wire/buffer_verifier.hpp"

namespace korvane::relay::transport {

struct MailboxDelivery {
    // Borrowed from the received buffer, or from the aligned copy in `storage`.
    std::span<const std::uint8_t> payload;
    std::array<std::uint8_t, 32> message_id{};
    korvane::wire::AlignedBytes storage;
};

// Verifies the buffer with the default limits ("invalid mailbox FlatBuffer: "
// and the verifier's text), then requires a 32-byte `message_id` ("corrupt
// mailbox metadata: mailbox message id") and a `payload`, which may be empty
// ("corrupt mailbox metadata: mailbox delivery payload").
std::expected<MailboxDelivery, MailboxError> read_mailbox_delivery(std::span<const std::uint8_t> buffer);

// A MailboxDelivery buffer of `payload` under `message_id`, as a relay sends it.
std::vector<std::uint8_t> build_mailbox_delivery(const std::array<std::uint8_t, 32>& message_id,
                                                 std::span<const std::uint8_t> payload);

// The MailboxReceipt buffer naming `message_id`, its only field.
std::vector<std::uint8_t> build_mailbox_receipt(const std::array<std::uint8_t, 32>& message_id);

// The message id of a receipt: "invalid mailbox FlatBuffer: " and the
// verifier's text, or "corrupt mailbox metadata: mailbox message id" when it
// is not 32 bytes.
std::expected<std::array<std::uint8_t, 32>, MailboxError> read_mailbox_receipt(std::span<const std::uint8_t> buffer);

}  // namespace korvane::relay::transport
