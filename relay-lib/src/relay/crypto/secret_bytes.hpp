// Secret material (seeds, X25519 secrets, AES keys) for the relay crypto
// layer: the bytes are wiped when the holder goes away or is moved from, and
// compared only in constant time. Fixed-size secrets and, for secrets whose
// length the caller chooses, a byte string that is never copied.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <utility>
#include <vector>

#include <openssl/crypto.h>

namespace korvane::relay::crypto {

// Compares two byte ranges of equal length without an early exit, so the time
// taken tells nothing about where they differ. Ranges of unequal length are
// unequal.
inline bool constant_time_equal(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b) {
    return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

template <std::size_t N>
class SecretBytes {
public:
    SecretBytes() = default;
    explicit SecretBytes(std::span<const std::uint8_t, N> bytes) {
        std::copy(bytes.begin(), bytes.end(), bytes_.begin());
    }
    SecretBytes(const SecretBytes&) = default;
    SecretBytes& operator=(const SecretBytes&) = default;
    SecretBytes(SecretBytes&& other) noexcept : bytes_(other.bytes_) { other.wipe(); }
    SecretBytes& operator=(SecretBytes&& other) noexcept {
        if (this != &other) {
            bytes_ = other.bytes_;
            other.wipe();
        }
        return *this;
    }
    ~SecretBytes() { wipe(); }

    static constexpr std::size_t size() { return N; }
    std::uint8_t* data() { return bytes_.data(); }
    const std::uint8_t* data() const { return bytes_.data(); }
    std::span<std::uint8_t, N> span() { return bytes_; }
    std::span<const std::uint8_t, N> span() const { return bytes_; }

    void wipe() { OPENSSL_cleanse(bytes_.data(), N); }

    friend bool operator==(const SecretBytes& a, const SecretBytes& b) {
        return constant_time_equal(a.span(), b.span());
    }

private:
    std::array<std::uint8_t, N> bytes_{};
};

// Secret bytes of a length the caller chooses (an envelope seed). Moved,
// never copied; wiped when the holder goes away or is assigned over.
class SecretByteString {
public:
    SecretByteString() = default;
    explicit SecretByteString(std::span<const std::uint8_t> bytes) : bytes_(bytes.begin(), bytes.end()) {}
    SecretByteString(const SecretByteString&) = delete;
    SecretByteString& operator=(const SecretByteString&) = delete;
    SecretByteString(SecretByteString&& other) noexcept : bytes_(std::move(other.bytes_)) { other.bytes_.clear(); }
    SecretByteString& operator=(SecretByteString&& other) noexcept {
        if (this != &other) {
            wipe();
            bytes_ = std::move(other.bytes_);
            other.bytes_.clear();
        }
        return *this;
    }
    ~SecretByteString() { wipe(); }

    std::span<const std::uint8_t> span() const { return bytes_; }
    std::size_t size() const { return bytes_.size(); }

private:
    void wipe() { OPENSSL_cleanse(bytes_.data(), bytes_.size()); }

    std::vector<std::uint8_t> bytes_;
};

}  // namespace korvane::relay::crypto
