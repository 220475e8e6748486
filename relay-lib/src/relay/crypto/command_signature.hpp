// Command signatures of relay envelopes: the BLAKE3 command digest that binds
// a command code to its block, signing it, and the check that a received
// command envelope was signed by the identity that signed the envelope. The
// envelope builder and the signed-envelope verifier call these.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "relay/crypto/blake3_hasher.hpp"
#include "relay/crypto/identity_key.hpp"

namespace korvane::relay::crypto {

// BLAKE3 of "pirvola-command-v1" || block digest || command code (2 bytes,
// little-endian).
Blake3Digest command_digest(const Blake3Digest& block_digest, std::uint16_t command);

// Ed25519 signature of the identity over command_digest(block_digest, command).
Ed25519Signature sign_command(const IdentityKey& identity, const Blake3Digest& block_digest, std::uint16_t command);

// The command fields of a decoded envelope; absent fields are nullopt.
struct CommandFields {
    std::optional<std::uint16_t> command;               // `cmd`; 0 is still a command
    std::optional<std::span<const std::uint8_t>> csig;  // command signature
    std::optional<std::string_view> cpub;               // command signer, identity text
};

enum class CommandSignatureState : std::uint8_t { Valid, Invalid, NotCommand };

struct CommandSignatureError {
    enum class Kind : std::uint8_t {
        InvalidSigner,      // `cpub` does not parse
        InvalidCsigLength,  // `csig` is not 64 bytes
    };
    Kind kind = Kind::InvalidSigner;
    IdentityKeyError signer{};  // the parser's complaint, for InvalidSigner

    std::string message() const;
    friend bool operator==(const CommandSignatureError&, const CommandSignatureError&) = default;
};

// Checks the command signature of an envelope whose signer and block digest
// are already known: only the envelope's own signer can sign its command.
std::expected<CommandSignatureState, CommandSignatureError> verify_command_signature(
    const CommandFields& fields, const ParsedPublicKey& envelope_signer, const Blake3Digest& block_digest);

}  // namespace korvane::relay::crypto
