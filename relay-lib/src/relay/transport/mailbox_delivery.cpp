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

const korvane::wire::BufferFormat& mailbox_receipt_format() {
    static const auto format = korvane::wire::BufferFormat::embedded<schema::EncryptedHopLayerBinarySchema>(
        "korvane.relay.schema.MailboxReceipt");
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

std::vector<std::uint8_t> build_mailbox_delivery(const std::array<std::uint8_t, 32>& message_id,
                                                 std::span<const std::uint8_t> payload) {
    flatbuffers::FlatBufferBuilder builder(payload.size() + 128);
    const auto id = builder.CreateVector(message_id.data(), message_id.size());
    const auto body = builder.CreateVector(payload.data(), payload.size());
    builder.Finish(schema::CreateMailboxDelivery(builder, id, body));
    return {builder.GetBufferPointer(), builder.GetBufferPointer() + builder.GetSize()};
}

std::vector<std::uint8_t> build_mailbox_receipt(const std::array<std::uint8_t, 32>& message_id) {
    flatbuffers::FlatBufferBuilder builder(96);
    const auto id = builder.CreateVector(message_id.data(), message_id.size());
    builder.Finish(schema::CreateMailboxReceipt(builder, id));
    return {builder.GetBufferPointer(), builder.GetBufferPointer() + builder.GetSize()};
}

std::expected<std::array<std::uint8_t, 32>, MailboxError> read_mailbox_receipt(std::span<const std::uint8_t> buffer) {
    auto verified = korvane::wire::verify_root_at<schema::MailboxReceipt>(mailbox_receipt_format(), buffer,
                                                                          korvane::wire::kVerifyBaseAlignment);
    if (!verified) return std::unexpected(MailboxError{MailboxError::InvalidFlatBuffer{verified.error().message()}});
    const auto message_id = korvane::wire::optional_bytes(verified->root().message_id());
    if (!message_id || message_id->size() != 32) return corrupt("mailbox message id");
    std::array<std::uint8_t, 32> id{};
    std::copy(message_id->begin(), message_id->end(), id.begin());
    return id;
}

}  // namespace korvane::relay::transport
