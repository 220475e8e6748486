/*
 * Turns a session error into its display text and its debug form. Kinds without a wrapped error
 * are looked up in one constant table by enumerator value, while Cipher passes on what its wrapped
 * error says.
 */
#include "relay/session/session_establishment_error.hpp"

#include <array>
#include <string_view>

#include "platform/diagnostic/debug_form.hpp"

namespace korvane::relay::session {
namespace {

struct KindText {
    std::string_view name;
    std::string_view text;
};

// Row n belongs to the enumerator with value n, so a new kind needs its row at the same position:
// Expired is 5 and finds "Session has expired". Cipher, value 11, has no row.
constexpr std::array<KindText, 11> kTexts = {{
    {"MalformedEstablishment", "Malformed session establishment"},
    {"EstablishmentTooLarge", "Session establishment exceeds its size limit"},
    {"BindingMismatch", "Session identity, challenge, version or context does not match"},
    {"InvalidCertificate", "Session certificate signature is invalid"},
    {"AuthenticationFailed", "Session authentication failed"},
    {"Expired", "Session has expired"},
    {"InvalidLifetime", "Session lifetime is invalid"},
    {"SequenceExhausted", "Session sequence is exhausted"},
    {"Replay", "Session record is duplicate or stale"},
    {"ReplayStateUnavailable", "Session replay state is unavailable"},
    {"Retired", "Session has been retired"},
}};

}  // namespace

std::string SessionEstablishmentError::message() const {
    // Cipher has to branch off before the lookup, since at(11) on 11 rows would throw. An error
    // built from the bare Cipher kind has no wrapped error and gives an empty text.
    if (kind_ == Kind::Cipher) {
        return cipher_ ? cipher_->message() : std::string();
    }
    return std::string(kTexts.at(static_cast<std::size_t>(kind_)).text);
}

std::string SessionEstablishmentError::debug_form() const {
    if (kind_ == Kind::Cipher) {
        return platform::diag::tuple("Cipher", cipher_ ? cipher_->debug_form() : std::string());
    }
    return std::string(kTexts.at(static_cast<std::size_t>(kind_)).name);
}

std::ostream& operator<<(std::ostream& out, const SessionEstablishmentError& error) {
    return out << error.message();
}

}  // namespace korvane::relay::session
