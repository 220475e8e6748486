// The paired-device set: identity texts in canonical form, and a set built
// from the input's pieces checked and written ("RLDS"); what the writer
// produces must pass the shared buffer verifier.
#include <cstdlib>

#include "harness/fuzz_seeds.hpp"
#include "harness/identities.hpp"
#include "relay/api/device_set.hpp"
#include "relay/schema/generated/host_pairing_bfbs_generated.h"
#include "wire/buffer_verifier.hpp"

namespace korvane::fuzz {

// Host identity text, device identity text and display name, one a line.
std::vector<Input> seeds() {
    const std::string host = seeded_identity(200).text();
    const std::string device = seeded_identity(1).text();
    return {bytes_of(host + "\n" + device + "\nDevice 1"), bytes_of(host + "=\n" + device)};
}

}  // namespace korvane::fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace korvane::relay::api;
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    std::vector<std::string_view> parts;
    for (std::size_t at = 0; parts.size() < 3;) {
        const std::size_t end = std::min(text.find('\n', at), text.size());
        parts.push_back(text.substr(at, end - at));
        if (end == text.size()) break;
        at = end + 1;
    }
    for (const auto part : parts)
        (void)parse_canonical_identity(part);
    DeviceSetRecord set{.host_identity = std::string(parts[0]), .devices = {}};
    if (parts.size() > 1) {
        DeviceEntry device{.client_identity = std::string(parts[1]),
                           .display_name = parts.size() > 2 ? std::string(parts[2]) : std::string(),
                           .pairing_id = {},
                           .confirmation_request_id = {},
                           .marker = static_cast<std::uint8_t>(size % 2)};
        set.devices.push_back(device);
    }
    (void)validate_device_set(set);
    auto bytes = encode_device_set(set);
    if (!bytes) return 0;
    static const auto format =
        korvane::wire::BufferFormat::embedded<korvane::relay::schema::host_pairing::DeviceSetFileBinarySchema>(
            "korvane.relay.schema.host_pairing.DeviceSetFile");
    const auto placed = korvane::wire::AlignedBytes::borrow_or_copy(*bytes, format.alignment());
    if (!korvane::wire::verify_buffer(format, placed.bytes())) std::abort();
    return 0;
}
