#include "relay/transport/mailbox_delivery.hpp"

#include <algorithm>

#include "relay/schema/generated/circuit_hop_bfbs_generated.h"
#include "relay/schema/generated/circuit_hop_generated.h"
#include "wire/field_views.hpp"
#include "wire/verified_buffer.hpp"

namespace korvane::relay::transport {

namespace {

const korvane::wire::BufferFormat& mailbox_delivery_format() {
    static const auto format = korvane::wire::BufferFormat::embedded<schema::EncryptedHopLayerBinarySchema>(
        "korvane.relay.schema.MailboxDelivery");
    return format;
}

std::unexpected<MailboxError> corrupt(const char* field) {
    return std::unexpected(MailboxError{MailboxError::CorruptMetadata{field}});
}

}  // namespace

std::expected<MailboxDelivery, MailboxError> read_mailbox_delivery(std::span<const std::uint8_t> buffer) {
    auto verified = korvane::wire::verify_root_at<schema::MailboxDelivery>(mailbox_delivery_format(), buffer,
                                                                           korvane::wire::kVerifyBaseAlignment);
    if (!verified) return std::unexpected(MailboxError{MailboxError::InvalidFlatBuffer{verified.error().message()}});
    const auto message_id = korvane::wire::optional_bytes(verified->root().message_id());
    if (!message_id || message_id->size() != 32) return corrupt("mailbox message id");
    const auto payload = korvane::wire::optional_bytes(verified->root().payload());
    if (!payload) return corrupt("mailbox delivery payload");
    MailboxDelivery delivery{*payload, {}, verified->storage()};
    std::copy(message_id->begin(), message_id->end(), delivery.message_id.begin());
    return delivery;
}

}  // namespace korvane::relay::transport
