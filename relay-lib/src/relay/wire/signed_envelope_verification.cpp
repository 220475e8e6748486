/*
 * Decides whether a received envelope may be used, and gives either the envelope with its signer,
 * digest and command state or the first reason for refusal. The checks depend on each other: the
 * block is read from the envelope's data, the signer is parsed from a key already matched with the
 * block's author, and one digest of the data serves both the envelope's signature and the
 * command's. `message` turns a refusal into text.
 */
#include "relay/wire/signed_envelope_verification.hpp"

#include <fmt/format.h>

#include "relay/crypto/command_signature.hpp"
#include "relay/crypto/public_key_cache.hpp"
#include "relay/wire/block_proof.hpp"
#include "relay/wire/routed_block.hpp"

namespace korvane::relay::wire {

namespace {

constexpr std::size_t quoted_key_limit = 50;

// The first 50 bytes of a key text, cut back to a character boundary.
std::string quoted_key(std::string_view key) {
    if (key.size() <= quoted_key_limit) {
        return std::string(key);
    }
    std::size_t cut = quoted_key_limit;
    // Bytes of the form 10xxxxxx continue a UTF-8 character, so a cut in front of one would split
    // it. If a two-byte character occupies bytes 49 and 50, the cut moves from 50 to 49 and the
    // whole character is left out. Reading `key[50]` is in range because the key is longer than 50
    // bytes here.
    while (cut > 0 && (static_cast<unsigned char>(key[cut]) & 0xC0) == 0x80) {
        --cut;
    }
    return std::string(key.substr(0, cut));
}

std::unexpected<SignedEnvelopeError> refuse(SignedEnvelopeError::Kind kind) {
    return std::unexpected(SignedEnvelopeError{.kind = kind});
}

}  // namespace

std::string message(const SignedEnvelopeError& error) {
    using Kind = SignedEnvelopeError::Kind;
    switch (error.kind) {
        case Kind::Serializer: return fmt::format("Serializer error: {}", error.detail);
        case Kind::Block:
        // Both carry complete text from a lower layer in `detail`, which is passed on without a
        // prefix.
        case Kind::InvalidCommandSigner: return error.detail;
        case Kind::AuthorMismatch: return "block author does not match envelope signer";
        case Kind::InvalidSignerKey:
            return fmt::format("Failed to parse public key '{}': {}", error.detail, error.reason);
        case Kind::SignatureLength:
            return fmt::format("Invalid signature length: expected {}, got {}", crypto::kEd25519SignatureSize,
                               error.length);
        case Kind::InvalidSignature: return "Invalid envelope signature";
        case Kind::CommandSignatureLength: return "Invalid csig length";
        case Kind::CommandSignature: return "command signature is missing, invalid, or unexpected";
        case Kind::MissingProofOfWork: return "signed block does not contain valid proof-of-work";
    }
    return {};
}

std::expected<VerifiedSignedEnvelope, SignedEnvelopeError> verify_signed_envelope(
    std::span<const std::uint8_t> envelope_bytes) {
    using Kind = SignedEnvelopeError::Kind;
    auto envelope = read_envelope_view(envelope_bytes);
    if (!envelope) {
        return std::unexpected(SignedEnvelopeError{.kind = Kind::Serializer, .detail = envelope.error()});
    }
    auto block = parse_block_view(envelope->data);
    if (!block) {
        return std::unexpected(SignedEnvelopeError{.kind = Kind::Block, .detail = block.error()});
    }
    // Only success matters here, not the value: a missing or out-of-bounds difficulty is reported
    // as a block error instead of surfacing later as missing proof of work.
    if (auto difficulty = block->difficulty(); !difficulty) {
        return std::unexpected(SignedEnvelopeError{.kind = Kind::Block, .detail = difficulty.error()});
    }
    // The two key texts are compared byte for byte, so the one key parsed below stands for both
    // the author and the signer.
    if (block->pub_key() != envelope->pub_key) {
        return refuse(Kind::AuthorMismatch);
    }
    // The signers of a process's envelopes are few and come back: their
    // points come from the process's cache.
    auto signer = crypto::parse_cached_identity_public_key(envelope->pub_key);
    if (!signer) {
        return std::unexpected(SignedEnvelopeError{.kind = Kind::InvalidSignerKey,
                                                   .detail = quoted_key(envelope->pub_key),
                                                   .reason = signer.error().message()});
    }
    // Checked ahead of the verification so that a wrong size is reported with its length and not
    // as a bad signature.
    if (envelope->sig.size() != crypto::kEd25519SignatureSize) {
        return std::unexpected(SignedEnvelopeError{.kind = Kind::SignatureLength, .length = envelope->sig.size()});
    }
    // Taken over the data bytes exactly as received, not over a re-encoded block, because another
    // encoding of the same fields could hash differently.
    const crypto::Blake3Digest digest = crypto::blake3_hash(envelope->data);
    if (!crypto::verify_ed25519_signature(*signer, envelope->sig, digest)) {
        return refuse(Kind::InvalidSignature);
    }

    const auto command = crypto::verify_command_signature(
        crypto::CommandFields{.command = envelope->cmd, .csig = envelope->csig, .cpub = envelope->cpub}, *signer,
        digest);
    // An error here means that the command's signature could not be judged; a signature judged and
    // rejected comes back as the Invalid state, handled further down.
    if (!command) {
        if (command.error().kind == crypto::CommandSignatureError::Kind::InvalidCsigLength) {
            return refuse(Kind::CommandSignatureLength);
        }
        return std::unexpected(
            SignedEnvelopeError{.kind = Kind::InvalidCommandSigner, .detail = command.error().message()});
    }
    if (*command == crypto::CommandSignatureState::Invalid) {
        return refuse(Kind::CommandSignature);
    }

    if (!block_has_valid_proof(*block)) {
        return refuse(Kind::MissingProofOfWork);
    }
    return VerifiedSignedEnvelope{
        .envelope = std::move(*envelope),
        .signer = *signer,
        .block_digest = digest,
        .command_state =
            *command == crypto::CommandSignatureState::Valid ? CommandState::VerifiedCommand : CommandState::NoCommand,
    };
}

}  // namespace korvane::relay::wire
