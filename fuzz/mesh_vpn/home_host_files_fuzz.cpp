// The Home host's own files over any bytes: the device registry and pending
// replacements reader ("RLDS") and the account binding reader ("RLHA").
// Each either refuses or gives a value that holds its rules: a device set it
// accepts writes back to bytes it reads the same, and an accepted binding
// names the host it was read for.
// Seeds: a device set of two devices, an account binding of this host.
#include <algorithm>

#include "harness/fuzz_seeds.hpp"
#include "harness/identities.hpp"
#include "harness/round_trip.hpp"
#include "mesh_vpn/home_runtime/account_binding.hpp"
#include "mesh_vpn/home_runtime/schema/generated/account_binding_generated.h"
#include "relay/api/device_set.hpp"

namespace {

using korvane::relay::api::DeviceEntry;
using korvane::relay::api::DeviceSetRecord;

const korvane::relay::crypto::IdentityKey& host_key() {
    static const auto key = korvane::fuzz::seeded_identity(200);
    return key;
}

korvane::fuzz::Input device_set_seed() {
    DeviceSetRecord set{.host_identity = host_key().text(), .devices = {}};
    for (std::uint8_t n = 1; n <= 2; ++n) {
        DeviceEntry device{.client_identity = korvane::fuzz::seeded_identity(n).text(),
                           .display_name = "Device " + std::to_string(n),
                           .pairing_id = {},
                           .confirmation_request_id = {},
                           .marker = static_cast<std::uint8_t>(n - 1)};
        device.pairing_id.fill(n);
        device.confirmation_request_id.fill(static_cast<std::uint8_t>(n + 100));
        set.devices.push_back(device);
    }
    return *korvane::relay::api::encode_device_set(set);
}

korvane::fuzz::Input binding_seed() {
    namespace schema = korvane::mesh_vpn::home_runtime::schema;
    flatbuffers::FlatBufferBuilder builder(256);
    const std::array<std::uint8_t, 16> host_id{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
    const auto& key = host_key().public_key().bytes();
    const auto binding =
        schema::CreateAccountBinding(builder, builder.CreateVector(host_id.data(), host_id.size()),
                                     builder.CreateVector(key.data(), key.size()), builder.CreateString("Den host"));
    schema::FinishAccountBindingBuffer(builder, binding);
    return {builder.GetBufferPointer(), builder.GetBufferPointer() + builder.GetSize()};
}

}  // namespace

namespace korvane::fuzz {

std::vector<Input> seeds() {
    return {device_set_seed(), binding_seed()};
}

}  // namespace korvane::fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using korvane::fuzz::require;
    const std::span<const std::uint8_t> bytes(data, size);
    if (auto set = korvane::relay::api::decode_device_set(bytes)) {
        require(set->devices.size() <= korvane::relay::api::kMaxPairedDevices);
        const auto again = korvane::relay::api::encode_device_set(*set);
        require(again.has_value());
        const auto reread = korvane::relay::api::decode_device_set(*again);
        require(reread.has_value() && reread->host_identity == set->host_identity &&
                reread->devices.size() == set->devices.size());
        for (std::size_t i = 0; i < set->devices.size(); ++i) {
            const auto& a = set->devices[i];
            const auto& b = reread->devices[i];
            require(a.client_identity == b.client_identity && a.display_name == b.display_name &&
                    a.pairing_id == b.pairing_id && a.confirmation_request_id == b.confirmation_request_id &&
                    a.marker == b.marker);
        }
    }
    const auto binding = korvane::mesh_vpn::home_runtime::parse_account_binding(bytes, host_key().public_key().bytes());
    if (binding) {
        require(size >= korvane::mesh_vpn::home_runtime::kMinAccountBindingBytes &&
                size <= korvane::mesh_vpn::home_runtime::kMaxAccountBindingBytes);
    } else {
        require(binding.error().is<korvane::mesh_vpn::errors::ServiceError::State>());
    }
    return 0;
}
