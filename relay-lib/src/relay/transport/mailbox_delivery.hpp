// Reading a mailbox delivery: the record in which a relay hands its owner a
// message it held, with the message's 32-byte id. The relay client's
// inbound delivery path reads it before it takes the message on.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <span>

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

}  // namespace korvane::relay::transport
