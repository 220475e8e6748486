// Settings shared read-only by an endpoint and its connections: offered
// versions, the stateless-reset key, the local id generator, the largest
// UDP payload and QUIC-bit greasing.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "quic/cid/id_generator.hpp"
#include "quic/protection/packet_key.hpp"
#include "quic/timing/duration.hpp"

namespace korvane::quic {

// HMAC-SHA256 under a key that exists only in memory; stateless-reset
// tokens are derived with it. The key is wiped when the object goes.
class HmacKey {
public:
    static constexpr std::size_t kSignatureLength = 32;

    explicit HmacKey(std::span<const std::uint8_t> key);
    ~HmacKey();
    HmacKey(const HmacKey&) = delete;
    HmacKey& operator=(const HmacKey&) = delete;

    std::size_t signature_length() const { return kSignatureLength; }
    std::array<std::uint8_t, kSignatureLength> sign(std::span<const std::uint8_t> data) const;
    // Checks a signature in constant time.
    std::expected<void, CryptoError> verify(std::span<const std::uint8_t> data,
                                            std::span<const std::uint8_t> signature) const;

private:
    std::vector<std::uint8_t> key_;
};

// The stateless-reset token of one of our connection ids: the first 16
// bytes of its signature under the endpoint's reset key.
ResetToken compute_reset_token(const HmacKey& key, const ConnectionId& id);

// Versions offered and accepted, in order of preference.
inline constexpr std::array<std::uint32_t, 7> kSupportedVersions{0x00000001, 0xff00001d, 0xff00001e, 0xff00001f,
                                                                 0xff000020, 0xff000021, 0xff000022};

struct EndpointSettings {
    // Every setting at its default under the given stateless-reset key.
    explicit EndpointSettings(std::shared_ptr<const HmacKey> reset_key);

    std::vector<std::uint32_t> offered_versions{kSupportedVersions.begin(), kSupportedVersions.end()};
    Duration reset_min_spacing = Duration::from_millis(20);
    std::shared_ptr<const HmacKey> reset_hmac_key;
    LocalIdGeneratorFactory local_id_generator_factory = default_id_generator_factory();
    std::uint16_t max_udp_payload = 1472;
    bool quic_bit_greasing = true;
    // Test builds only: a fixed seed for the endpoint's random generator.
    std::optional<std::array<std::uint8_t, 32>> fixed_rng_seed;
};

// The settings the relay transport's endpoint uses, with a fresh random
// reset key.
std::shared_ptr<const EndpointSettings> default_endpoint_config();

}  // namespace korvane::quic
