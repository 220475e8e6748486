/*
 * Pins the message, the diagnostic form and the numeric value of the listed EncryptionError kinds
 * in one table.
 */
#include "relay/crypto/encryption_error.hpp"

#include <gtest/gtest.h>

namespace korvane::relay::crypto {
namespace {

TEST(EncryptionError, TextsAndDiagnosticForms) {
    using K = EncryptionError::Kind;
    struct Case {
        EncryptionError error;
        const char* text;
        const char* debug;
    };
    // A row's position is the expected numeric value of its kind, so a kind added in the middle of
    // the enum needs its row at the same place. The first row is the only one that carries a text
    // of its own: the message shows it as it is, while the diagnostic form puts it in quotes and
    // escapes the quotes inside.
    const Case cases[] = {
        {EncryptionError::invalid_recipient("key \"x\" unusable"), "Invalid encryption recipient: key \"x\" unusable",
         R"(InvalidRecipient("key \"x\" unusable"))"},
        {K::NonContributoryKey, "Encryption key exchange is noncontributory", "NonContributoryKey"},
        {K::KeyDerivationFailed, "Unable to derive encryption key", "KeyDerivationFailed"},
        {K::NonceExhausted, "Encryption nonce sequence exhausted", "NonceExhausted"},
        {K::PayloadTooLarge, "Encrypted payload exceeds the supported size", "PayloadTooLarge"},
        {K::AllocationFailed, "Unable to allocate encrypted payload", "AllocationFailed"},
        {K::MalformedPayload, "Malformed encrypted payload", "MalformedPayload"},
        {K::WrongSender, "Encrypted payload does not match the prepared sender", "WrongSender"},
        {K::EncryptionFailed, "Unable to encrypt payload", "EncryptionFailed"},
        {K::AuthenticationFailed, "Encrypted payload authentication failed", "AuthenticationFailed"},
    };
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        const auto& c = cases[i];
        EXPECT_EQ(static_cast<std::size_t>(c.error.kind()), i) << "declaration order";
        EXPECT_EQ(c.error.message(), c.text);
        EXPECT_EQ(c.error.debug_form(), c.debug);
    }
}

}  // namespace
}  // namespace korvane::relay::crypto
