#include "relay/api/device_set.hpp"

#include <algorithm>
#include <set>
#include <unordered_set>

#include "relay/api/display_name.hpp"
#include "relay/schema/generated/host_pairing_bfbs_generated.h"
#include "relay/schema/generated/host_pairing_generated.h"
#include "wire/verified_buffer.hpp"

namespace korvane::relay::api {

namespace fb = schema::host_pairing;

std::string_view debug_name(DeviceSetError error) {
    switch (error) {
        case DeviceSetError::TooLarge: return "TooLarge";
        case DeviceSetError::MissingIds: return "MissingIds";
        case DeviceSetError::InvalidIdentity: return "InvalidIdentity";
        case DeviceSetError::InvalidDisplayName: return "InvalidDisplayName";
        case DeviceSetError::TooManyDevices: return "TooManyDevices";
        case DeviceSetError::DuplicateClient: return "DuplicateClient";
        case DeviceSetError::DuplicatePairing: return "DuplicatePairing";
        case DeviceSetError::Malformed: return "Malformed";
    }
    return "Unknown";
}

std::expected<crypto::PublicKeyBytes, DeviceSetError> parse_canonical_identity(std::string_view text) {
    auto key = crypto::parse_identity_public_key(text);
    if (!key || key->text() != text) return std::unexpected(DeviceSetError::InvalidIdentity);
    return key->bytes();
}

std::expected<void, DeviceSetError> validate_device_set(const DeviceSetRecord& set) {
    if (!parse_canonical_identity(set.host_identity)) return std::unexpected(DeviceSetError::InvalidIdentity);
    if (set.devices.size() > kMaxPairedDevices) return std::unexpected(DeviceSetError::TooManyDevices);
    auto all_zero = [](const auto& id) { return std::ranges::all_of(id, [](std::uint8_t b) { return b == 0; }); };
    std::unordered_set<std::string_view> clients;
    std::set<std::array<std::uint8_t, 16>> pairings;
    for (const auto& device : set.devices) {
        if (all_zero(device.pairing_id) || all_zero(device.confirmation_request_id))
            return std::unexpected(DeviceSetError::MissingIds);
        if (!parse_canonical_identity(device.client_identity)) return std::unexpected(DeviceSetError::InvalidIdentity);
        if (!validate_display_name(device.display_name)) return std::unexpected(DeviceSetError::InvalidDisplayName);
        if (!clients.insert(device.client_identity).second) return std::unexpected(DeviceSetError::DuplicateClient);
        if (!pairings.insert(device.pairing_id).second) return std::unexpected(DeviceSetError::DuplicatePairing);
    }
    return {};
}

std::expected<std::vector<std::uint8_t>, DeviceSetError> encode_device_set(const DeviceSetRecord& set) {
    if (auto ok = validate_device_set(set); !ok) return std::unexpected(ok.error());
    flatbuffers::FlatBufferBuilder builder;
    auto host = parse_canonical_identity(set.host_identity);
    if (!host) return std::unexpected(host.error());
    const auto host_vector = builder.CreateVector(host->data(), host->size());

    std::vector<flatbuffers::Offset<fb::PairedDevice>> devices;
    devices.reserve(set.devices.size());
    for (const auto& device : set.devices) {
        auto client = parse_canonical_identity(device.client_identity);
        if (!client) return std::unexpected(client.error());
        const auto pairing = builder.CreateVector(device.pairing_id.data(), device.pairing_id.size());
        const auto confirmation =
            builder.CreateVector(device.confirmation_request_id.data(), device.confirmation_request_id.size());
        const auto client_vector = builder.CreateVector(client->data(), client->size());
        const auto name = builder.CreateString(device.display_name);
        fb::PairedDeviceBuilder table(builder);
        table.add_display_name(name);
        table.add_client_identity(client_vector);
        table.add_confirmation_request_id(confirmation);
        table.add_pairing_id(pairing);
        table.add_marker(device.marker);
        devices.push_back(table.Finish());
    }
    const auto device_vector = builder.CreateVector(devices);
    fb::DeviceSetBuilder device_set(builder);
    device_set.add_devices(device_vector);
    device_set.add_host_identity(host_vector);
    const auto payload = device_set.Finish();
    fb::DeviceSetFileBuilder file(builder);
    file.add_payload(payload.Union());
    file.add_version(1);
    file.add_payload_type(fb::DeviceSetPayload::DeviceSet);
    fb::FinishDeviceSetFileBuffer(builder, file.Finish());
    if (builder.GetSize() > kDeviceSetLimit) return std::unexpected(DeviceSetError::TooLarge);
    return std::vector<std::uint8_t>(builder.GetBufferPointer(), builder.GetBufferPointer() + builder.GetSize());
}

namespace {

const wire::BufferFormat& device_set_format() {
    static const auto format =
        wire::BufferFormat::embedded<fb::DeviceSetFileBinarySchema>("korvane.relay.schema.host_pairing.DeviceSetFile");
    return format;
}

// Three tables deep (file, set, device); one table per device and two more.
constexpr wire::VerifyLimits kDeviceSetVerifyLimits{
    .max_depth = 8, .max_tables = kMaxPairedDevices + 2, .max_apparent_size = kDeviceSetLimit};

template <std::size_t N>
bool copy_exact(const flatbuffers::Vector<std::uint8_t>* from, std::array<std::uint8_t, N>& to) {
    if (from == nullptr || from->size() != N) return false;
    std::copy(from->begin(), from->end(), to.begin());
    return true;
}

std::expected<std::string, DeviceSetError> identity_text(const flatbuffers::Vector<std::uint8_t>* key) {
    crypto::PublicKeyBytes bytes{};
    if (!copy_exact(key, bytes)) return std::unexpected(DeviceSetError::Malformed);
    auto parsed = crypto::parse_public_key_bytes(bytes);
    if (!parsed) return std::unexpected(DeviceSetError::InvalidIdentity);
    return parsed->text();
}

}  // namespace

std::expected<DeviceSetRecord, DeviceSetError> decode_device_set(std::span<const std::uint8_t> bytes) {
    if (bytes.size() > kDeviceSetLimit) return std::unexpected(DeviceSetError::TooLarge);
    if (!fb::DeviceSetFileBufferHasIdentifier(bytes.data()) || bytes.size() < 8)
        return std::unexpected(DeviceSetError::Malformed);
    const auto verified = wire::verify_root<fb::DeviceSetFile>(device_set_format(), bytes, kDeviceSetVerifyLimits);
    if (!verified) return std::unexpected(DeviceSetError::Malformed);
    const auto* set = verified->root().payload_as_DeviceSet();
    if (set == nullptr || set->devices() == nullptr) return std::unexpected(DeviceSetError::Malformed);
    if (set->devices()->size() > kMaxPairedDevices) return std::unexpected(DeviceSetError::TooManyDevices);
    DeviceSetRecord record;
    auto host = identity_text(set->host_identity());
    if (!host) return std::unexpected(host.error());
    record.host_identity = std::move(*host);
    record.devices.reserve(set->devices()->size());
    for (const auto* device : *set->devices()) {
        DeviceEntry entry;
        if (!copy_exact(device->pairing_id(), entry.pairing_id) ||
            !copy_exact(device->confirmation_request_id(), entry.confirmation_request_id) || device->marker() > 1)
            return std::unexpected(DeviceSetError::Malformed);
        auto client = identity_text(device->client_identity());
        if (!client) return std::unexpected(client.error());
        entry.client_identity = std::move(*client);
        entry.display_name = device->display_name()->str();
        entry.marker = device->marker();
        record.devices.push_back(std::move(entry));
    }
    if (auto ok = validate_device_set(record); !ok) return std::unexpected(ok.error());
    return record;
}

}  // namespace korvane::relay::api
