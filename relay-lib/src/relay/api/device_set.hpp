// A Home host's paired devices as one "RLDS" buffer: the host identity and,
// per device, its pairing identifiers, identity and display name. The Home
// runtime encodes its device registry and pending replacements with it;
// every list is checked before anything is built, and every buffer read
// back is verified and checked the same way before anything is taken.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "relay/crypto/identity_key.hpp"

namespace korvane::relay::api {

inline constexpr std::size_t kMaxPairedDevices = 128;
inline constexpr std::size_t kDeviceSetLimit = 65'536;

enum class DeviceSetError : std::uint8_t {
    TooLarge,
    MissingIds,
    InvalidIdentity,
    InvalidDisplayName,
    TooManyDevices,
    DuplicateClient,
    DuplicatePairing,
    // Not a device set buffer: wrong identifier, failed verification, an
    // unknown payload or identifiers of the wrong length.
    Malformed,
};

std::string_view debug_name(DeviceSetError error);

struct DeviceEntry {
    std::string client_identity;  // canonical identity text
    std::string display_name;
    std::array<std::uint8_t, 16> pairing_id{};
    std::array<std::uint8_t, 16> confirmation_request_id{};
    std::uint8_t marker = 0;  // 0 or 1
};

struct DeviceSetRecord {
    std::string host_identity;  // canonical identity text
    std::vector<DeviceEntry> devices;
};

// The key of an identity text only in its canonical form (43 characters of
// unpadded URL-safe Base64): padded or standard-alphabet spellings of the
// same key are refused.
std::expected<crypto::PublicKeyBytes, DeviceSetError> parse_canonical_identity(std::string_view text);

std::expected<void, DeviceSetError> validate_device_set(const DeviceSetRecord& set);

std::expected<std::vector<std::uint8_t>, DeviceSetError> encode_device_set(const DeviceSetRecord& set);

// Reads a buffer written by `encode_device_set`: at most kDeviceSetLimit
// bytes with identifier "RLDS", verified, then held to the same rules as the
// writer's (`validate_device_set`).
std::expected<DeviceSetRecord, DeviceSetError> decode_device_set(std::span<const std::uint8_t> bytes);

}  // namespace korvane::relay::api
