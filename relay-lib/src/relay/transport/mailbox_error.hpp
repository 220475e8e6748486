// Failures of a relay's mailbox (messages a relay holds for an identity
// until it collects them). The client meets them on the mailbox receive
// path, which reports them by their text, and when a mailbox delivery does
// not verify. Kept with the relay transport, whose mailbox receive path will
// raise them.
#pragma once

#include <cstdint>
#include <string>
#include <variant>

namespace korvane::relay::transport {

struct MailboxError {
    // The mailbox store's own error, by its text.
    struct Database {
        std::string text;
    };
    struct Transaction {
        std::string text;
    };
    // A mailbox buffer that fails verification; carries the verifier's text.
    struct InvalidFlatBuffer {
        std::string text;
    };
    struct InvalidIdentityKey {};
    struct InvalidLimits {};
    struct InvalidRetention {};
    struct QuotaExceeded {
        std::uint64_t message_size;
        std::uint64_t identity_quota;
    };
    struct IdentityNotRegistered {};
    // Names the field that is missing or malformed.
    struct CorruptMetadata {
        std::string description;
    };
    struct ClockBeforeEpoch {};

    using Kind =
        std::variant<Database, Transaction, InvalidFlatBuffer, InvalidIdentityKey, InvalidLimits, InvalidRetention,
                     QuotaExceeded, IdentityNotRegistered, CorruptMetadata, ClockBeforeEpoch>;
    Kind kind;
};

std::string to_string(const MailboxError& error);
std::string debug_form(const MailboxError& error);

}  // namespace korvane::relay::transport
