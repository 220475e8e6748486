#include "relay/crypto/blake3_hasher.hpp"

namespace korvane::relay::crypto {

Blake3Hasher::Blake3Hasher() {
    blake3_hasher_init(&state_);
}

Blake3Hasher Blake3Hasher::keyed(std::span<const std::uint8_t, 32> key) {
    Blake3Hasher hasher;
    blake3_hasher_init_keyed(&hasher.state_, key.data());
    return hasher;
}

Blake3Hasher Blake3Hasher::derive_key(std::string_view context) {
    Blake3Hasher hasher;
    blake3_hasher_init_derive_key_raw(&hasher.state_, context.data(), context.size());
    return hasher;
}

Blake3Hasher& Blake3Hasher::update(std::span<const std::uint8_t> data) {
    blake3_hasher_update(&state_, data.data(), data.size());
    return *this;
}

Blake3Hasher& Blake3Hasher::update(std::string_view text) {
    blake3_hasher_update(&state_, text.data(), text.size());
    return *this;
}

Blake3Digest Blake3Hasher::finalize() const {
    Blake3Digest out;
    blake3_hasher_finalize(&state_, out.data(), out.size());
    return out;
}

void Blake3Hasher::finalize(std::span<std::uint8_t> out) const {
    blake3_hasher_finalize(&state_, out.data(), out.size());
}

Blake3Digest blake3_hash(std::span<const std::uint8_t> data) {
    return Blake3Hasher().update(data).finalize();
}

Blake3Digest blake3_keyed_hash(std::span<const std::uint8_t, 32> key, std::span<const std::uint8_t> data) {
    return Blake3Hasher::keyed(key).update(data).finalize();
}

Blake3Digest blake3_derive_key(std::string_view context, std::span<const std::uint8_t> material) {
    return Blake3Hasher::derive_key(context).update(material).finalize();
}

}  // namespace korvane::relay::crypto
