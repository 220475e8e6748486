// Argon2 password hashes as access-password verifiers keep them: the PHC
// string format ("$argon2id$v=19$m=19456,t=2,p=1$<salt>$<hash>", salt and
// hash in unpadded standard Base64), the job that hashes a password given
// at start, and the check of an offered password against a hash text, both
// through libargon2.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "mesh_vpn/config/secret_text.hpp"
#include "mesh_vpn/errors/service_error.hpp"

namespace korvane::mesh_vpn::admission::password_access {

using errors::ServiceError;

enum class Argon2Variant : std::uint8_t { argon2d, argon2i, argon2id };

// Argon2 versions 1.0 (0x10) and 1.3 (0x13, 19).
inline constexpr std::uint32_t kArgon2Version10 = 0x10;
inline constexpr std::uint32_t kArgon2Version13 = 0x13;

// The parameters new hashes are made with.
inline constexpr std::uint32_t kAccessPasswordMemoryKib = 19456;
inline constexpr std::uint32_t kAccessPasswordIterations = 2;
inline constexpr std::uint32_t kAccessPasswordParallelism = 1;
inline constexpr std::size_t kAccessPasswordSaltBytes = 16;
inline constexpr std::size_t kAccessPasswordHashBytes = 32;

struct Argon2Parameters {
    Argon2Variant variant = Argon2Variant::argon2id;
    std::uint32_t version = kArgon2Version13;
    std::uint32_t memory_kib = kAccessPasswordMemoryKib;
    std::uint32_t iterations = kAccessPasswordIterations;
    std::uint32_t parallelism = kAccessPasswordParallelism;

    friend bool operator==(const Argon2Parameters&, const Argon2Parameters&) = default;
};

// One hash text, read.
struct PasswordHash {
    Argon2Parameters parameters;
    std::vector<std::uint8_t> salt;
    std::vector<std::uint8_t> hash;

    friend bool operator==(const PasswordHash&, const PasswordHash&) = default;
};

// The text a verifier that does not read fails with (kind `Config`).
inline constexpr std::string_view kInvalidVerifierText = "Home access password verifier is invalid";

// Reads a PHC hash text strictly: the variant name, an optional "v=16" or
// "v=19" (absent means 1.0), "m=,t=,p=" in that order as plain decimals
// within libargon2's limits, a salt of at least 8 bytes and a hash of at
// least 4. Anything else is `Config` "Home access password verifier is
// invalid".
std::expected<PasswordHash, ServiceError> parse_password_hash(std::string_view text);

// The PHC text of a hash, with the version always written.
std::string format_password_hash(const PasswordHash& hash);

// The raw Argon2 tag of `password` under the parameters, of `tag_length`
// bytes, with the optional secret and associated data of the algorithm
// (access passwords use neither). Fails with `State` "cannot protect the
// Home access password" when libargon2 refuses.
std::expected<std::vector<std::uint8_t>, ServiceError> derive_argon2_tag(
    const Argon2Parameters& parameters, std::span<const std::uint8_t> password, std::span<const std::uint8_t> salt,
    std::size_t tag_length, std::span<const std::uint8_t> secret = {}, std::span<const std::uint8_t> associated = {});

// Hashes a password given at start into a verifier's hash text: a fresh
// 16-byte salt from the system's random source, Argon2id 1.3 with 19456 KiB,
// 2 passes, 1 lane, a 32-byte hash. The password is wiped before this
// returns. Failure: `State` "cannot protect the Home access password".
// Blocking: run it on the blocking pool.
std::expected<std::string, ServiceError> hash_access_password(config::SecretText password);

// Whether `password` hashes to the hash text's hash under the text's own
// variant, version, parameters and salt; compared in constant time. A text
// that does not read fails with `State` "Home access password verifier is
// invalid". Blocking.
std::expected<bool, ServiceError> verify_password_hash(std::string_view hash_text, std::string_view password);

// Fills `out` from the system's random source (getrandom), or answers the
// system's error text.
std::expected<void, std::string> fill_system_random(std::span<std::uint8_t> out);

}  // namespace korvane::mesh_vpn::admission::password_access
