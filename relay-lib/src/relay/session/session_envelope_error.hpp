// Why a received session envelope (a session-authenticated relay envelope
// and its block) was refused. Raised by the session envelope checks; the
// receive path and the end-point session errors show its text.
#pragma once

#include <cstdint>
#include <string>
#include <variant>

namespace korvane::relay::session {

// Holds one refusal as a variant: the alternative held is the reason, and those with fields add a
// size, count, length or text. Callers branch with is() or read `kind` directly, and the two free
// functions are there to turn the error into text. The order of the list in Kind fixes each index,
// from 0 for EnvelopeTooLarge to 18 for SizeOverflow, so a reordering shifts the numbers for code
// that uses index().
struct SessionEnvelopeError {
    struct EnvelopeTooLarge {
        std::uint64_t actual;
        std::uint64_t limit;
    };
    struct MalformedEnvelope {
        std::string text;
    };
    struct MissingOwner {};
    struct InvalidOwner {};
    struct MissingBlock {};
    struct BlockTooLarge {
        std::uint64_t actual;
        std::uint64_t limit;
    };
    struct MalformedBlock {
        std::string text;
    };
    struct OwnerMismatch {};
    struct InvalidOriginalRoute {};
    struct EmptyOriginalRoute {};
    struct InvalidProofCount {
        std::uint64_t count;
    };
    struct InvalidSessionIdLength {
        std::uint64_t length;
    };
    struct InvalidTagLength {
        std::uint64_t length;
    };
    struct DuplicateSessionId {};
    struct MissingEndpointProof {};
    struct LegacyAuthenticationFields {};
    struct InvalidRecipientStage {};
    struct FirstHopMismatch {};
    struct SizeOverflow {};

    using Kind =
        std::variant<EnvelopeTooLarge, MalformedEnvelope, MissingOwner, InvalidOwner, MissingBlock, BlockTooLarge,
                     MalformedBlock, OwnerMismatch, InvalidOriginalRoute, EmptyOriginalRoute, InvalidProofCount,
                     InvalidSessionIdLength, InvalidTagLength, DuplicateSessionId, MissingEndpointProof,
                     LegacyAuthenticationFields, InvalidRecipientStage, FirstHopMismatch, SizeOverflow>;
    // A default-made error holds the first alternative, EnvelopeTooLarge, with both numbers zero,
    // so set this whenever one is built.
    Kind kind;

    // K must be one of Kind's alternatives, or the call does not compile.
    template <typename K>
    bool is() const {
        return std::holds_alternative<K>(kind);
    }
};

std::string to_string(const SessionEnvelopeError& error);
std::string debug_form(const SessionEnvelopeError& error);

}  // namespace korvane::relay::session
