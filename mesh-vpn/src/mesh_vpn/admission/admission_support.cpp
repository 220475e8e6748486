/*
 * Turns times, byte strings and failures into the forms that admission code passes on. Failures
 * travel as ServiceError values, except for a failed digest, which throws.
 */
#include "mesh_vpn/admission/admission_support.hpp"

#include <array>
#include <stdexcept>

#include <openssl/evp.h>

namespace korvane::mesh_vpn::admission {

ServiceError admission_state_unavailable_error() {
    return ServiceError{ServiceError::State{"Home admission state is unavailable"}};
}

ServiceError service_state_error_from_text(std::string_view text) {
    return ServiceError{ServiceError::State{std::string(text)}};
}

std::expected<std::uint64_t, ServiceError> unix_time_at(std::chrono::system_clock::time_point now) {
    const auto since = now.time_since_epoch();
    // This has to come before the cast: a negative count would wrap to a huge unsigned number of
    // seconds.
    if (since < std::chrono::system_clock::duration::zero())
        return std::unexpected(service_state_error_from_text("system clock is before the Unix epoch"));
    // Part seconds are dropped, so 1.9 s after the epoch gives 1.
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(since).count());
}

std::expected<std::uint64_t, ServiceError> unix_time_now() {
    return unix_time_at(std::chrono::system_clock::now());
}

std::string sha256_hex(std::span<const std::uint8_t> bytes) {
    std::array<unsigned char, 32> digest{};
    unsigned int length = 0;
    if (EVP_Digest(bytes.data(), bytes.size(), digest.data(), &length, EVP_sha256(), nullptr) != 1 ||
        length != digest.size()) {
        // Only an allocation failure inside OpenSSL gets here.
        throw std::runtime_error("SHA-256 digest failed");
    }
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string text(64, '0');
    // Each byte fills two places, high half first: 0xaf at index 1 puts 'a' at 2 and 'f' at 3.
    for (std::size_t i = 0; i < digest.size(); ++i) {
        text[2 * i] = kDigits[digest[i] >> 4];
        text[2 * i + 1] = kDigits[digest[i] & 0x0f];
    }
    return text;
}

std::string sha256_hex(std::string_view text) {
    return sha256_hex(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

// When the restore failed too, the result is a Config error whatever kind the primary was, and the
// primary survives only as text. Callers that branch on the kind should do so before combining.
ServiceError combine_restore_error(ServiceError primary, const std::expected<void, ServiceError>& restored) {
    if (restored) return primary;
    return ServiceError{
        ServiceError::Config{errors::to_string(primary) +
                             "; restoring the previous Home also failed: " + errors::to_string(restored.error())}};
}

}  // namespace korvane::mesh_vpn::admission
