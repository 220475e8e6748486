#include "relay/crypto/command_signature.hpp"

#include "relay/crypto/domain_labels.hpp"

namespace korvane::relay::crypto {

Blake3Digest command_digest(const Blake3Digest& block_digest, std::uint16_t command) {
    const std::uint8_t code[2] = {static_cast<std::uint8_t>(command & 0xFF), static_cast<std::uint8_t>(command >> 8)};
    return Blake3Hasher().update(labels::kCommand).update(block_digest).update(code).finalize();
}

Ed25519Signature sign_command(const IdentityKey& identity, const Blake3Digest& block_digest, std::uint16_t command) {
    return identity.sign(command_digest(block_digest, command));
}

std::string CommandSignatureError::message() const {
    switch (kind) {
        case Kind::InvalidSigner: return signer.message();
        case Kind::InvalidCsigLength: return "Invalid csig length";
    }
    return "Invalid csig length";
}

std::expected<CommandSignatureState, CommandSignatureError> verify_command_signature(
    const CommandFields& fields, const ParsedPublicKey& envelope_signer, const Blake3Digest& block_digest) {
    if (!fields.command) {
        return fields.csig || fields.cpub ? CommandSignatureState::Invalid : CommandSignatureState::NotCommand;
    }
    if (!fields.csig || !fields.cpub) {
        return CommandSignatureState::Invalid;
    }
    const auto signer = parse_identity_public_key(*fields.cpub);
    if (!signer) {
        return std::unexpected(CommandSignatureError{CommandSignatureError::Kind::InvalidSigner, signer.error()});
    }
    if (fields.csig->size() != kEd25519SignatureSize) {
        return std::unexpected(CommandSignatureError{CommandSignatureError::Kind::InvalidCsigLength});
    }
    const Blake3Digest digest = command_digest(block_digest, *fields.command);
    if (signer->bytes() != envelope_signer.bytes()) {
        return CommandSignatureState::Invalid;
    }
    return verify_ed25519_signature(*signer, *fields.csig, digest) ? CommandSignatureState::Valid
                                                                   : CommandSignatureState::Invalid;
}

}  // namespace korvane::relay::crypto
