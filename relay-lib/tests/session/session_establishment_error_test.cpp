#include "relay/session/session_establishment_error.hpp"

#include <gtest/gtest.h>

namespace korvane::relay::session {
namespace {

TEST(SessionEstablishmentError, TextsAndDiagnosticForms) {
    using K = SessionEstablishmentError::Kind;
    struct Case {
        SessionEstablishmentError error;
        const char* text;
        const char* debug;
    };
    const Case cases[] = {
        {K::MalformedEstablishment, "Malformed session establishment", "MalformedEstablishment"},
        {K::EstablishmentTooLarge, "Session establishment exceeds its size limit", "EstablishmentTooLarge"},
        {K::BindingMismatch, "Session identity, challenge, version or context does not match", "BindingMismatch"},
        {K::InvalidCertificate, "Session certificate signature is invalid", "InvalidCertificate"},
        {K::AuthenticationFailed, "Session authentication failed", "AuthenticationFailed"},
        {K::Expired, "Session has expired", "Expired"},
        {K::InvalidLifetime, "Session lifetime is invalid", "InvalidLifetime"},
        {K::SequenceExhausted, "Session sequence is exhausted", "SequenceExhausted"},
        {K::Replay, "Session record is duplicate or stale", "Replay"},
        {K::ReplayStateUnavailable, "Session replay state is unavailable", "ReplayStateUnavailable"},
        {K::Retired, "Session has been retired", "Retired"},
        {crypto::EncryptionError(crypto::EncryptionError::Kind::NonContributoryKey),
         "Encryption key exchange is noncontributory", "Cipher(NonContributoryKey)"},
    };
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        const auto& c = cases[i];
        EXPECT_EQ(static_cast<std::size_t>(c.error.kind()), i) << "declaration order";
        EXPECT_EQ(c.error.message(), c.text);
        EXPECT_EQ(c.error.debug_form(), c.debug);
    }
    const SessionEstablishmentError wrapped(crypto::EncryptionError::invalid_recipient("x"));
    EXPECT_EQ(wrapped.debug_form(), R"(Cipher(InvalidRecipient("x")))");
}

}  // namespace
}  // namespace korvane::relay::session
