/*
 * Checks signatures that bind a command code to a block digest. The digest layout is compared with
 * b3sum, after which a fixture with two identities signs commands and hands code, signature and
 * key text to verify_command_signature. The verifier has two ways to say no: a verdict of Invalid
 * for fields that do not fit together or do not verify, and an error for a signature or key of the
 * wrong length.
 */
#include "relay/crypto/command_signature.hpp"

#include <gtest/gtest.h>

#include "crypto/test_peers.hpp"
#include "relay/crypto/domain_labels.hpp"

namespace korvane::relay::crypto {
namespace {

using testing::run_with_input;
using testing::to_hex;

// The bytes run 1, 8, 15 up to 218 without wrapping, so all differ and a reordered or shortened
// digest would change the hash.
Blake3Digest sample_digest() {
    Blake3Digest digest{};
    for (std::size_t i = 0; i < digest.size(); ++i) {
        digest[i] = static_cast<std::uint8_t>(i * 7 + 1);
    }
    return digest;
}

TEST(CommandDigest, LayoutMatchesB3sum) {
    // label || block digest || code little-endian, hashed by an independent tool.
    const Blake3Digest block = sample_digest();
    // 1 and 0x0100 are each other's byte swap, and 0xBEEF has two different non-zero bytes,
    // appended as EF BE.
    for (const std::uint16_t code :
         {std::uint16_t{0}, std::uint16_t{1}, std::uint16_t{0x0100}, std::uint16_t{0xBEEF}}) {
        SCOPED_TRACE(code);
        std::vector<std::uint8_t> input(labels::kCommand.begin(), labels::kCommand.end());
        input.insert(input.end(), block.begin(), block.end());
        input.push_back(static_cast<std::uint8_t>(code & 0xFF));
        input.push_back(static_cast<std::uint8_t>(code >> 8));
        std::string expected = run_with_input("b3sum --no-names", input);
        // Keeps the hex before the first space or newline. If the tool printed neither, erase
        // throws and the test fails.
        expected.erase(expected.find_first_of(" \n"));
        EXPECT_EQ(to_hex(command_digest(block, code)), expected);
    }
    // 1 is hashed as 01 00 and 0x0100 as 00 01, so both bytes of the code and their order count.
    EXPECT_NE(command_digest(block, 1), command_digest(block, 0x0100));
}

class CommandSignatureCheck : public ::testing::Test {
protected:
    IdentityKey signer = testing::seeded_identity(1);
    IdentityKey other = testing::seeded_identity(2);
    Blake3Digest block = sample_digest();
    // Initialised from signer, so it has to stay declared after it; the same goes for other_text
    // and other.
    std::string signer_text = signer.text();
    std::string other_text = other.text();
};

TEST_F(CommandSignatureCheck, Verdicts) {
    const auto csig = sign_command(signer, block, 7);
    const auto csig_zero = sign_command(signer, block, 0);
    const auto foreign_csig = sign_command(other, block, 7);
    auto tampered = csig;
    tampered[10] ^= 1;
    using S = CommandSignatureState;
    struct Case {
        const char* name;
        CommandFields fields;
        S expected;
    };
    // The foreign row carries a signature that matches its own key text, so it is invalid only
    // because that key is not the signer's, which is passed separately. Code 0 is a real command,
    // and absence is expressed by nullopt alone.
    const Case cases[] = {
        {"valid", {7, csig, signer_text}, S::Valid},
        {"command zero is a command", {0, csig_zero, signer_text}, S::Valid},
        {"signed for another code", {8, csig, signer_text}, S::Invalid},
        {"tampered signature", {7, tampered, signer_text}, S::Invalid},
        {"foreign signer, own valid signature", {7, foreign_csig, other_text}, S::Invalid},
        {"command without csig", {0, std::nullopt, signer_text}, S::Invalid},
        {"command without cpub", {7, csig, std::nullopt}, S::Invalid},
        {"no command but csig", {std::nullopt, csig, std::nullopt}, S::Invalid},
        {"no command but cpub", {std::nullopt, std::nullopt, signer_text}, S::Invalid},
        {"no command fields at all", {std::nullopt, std::nullopt, std::nullopt}, S::NotCommand},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto result = verify_command_signature(c.fields, signer.public_key(), block);
        ASSERT_TRUE(result) << result.error().message();
        EXPECT_EQ(*result, c.expected);
    }
}

TEST_F(CommandSignatureCheck, Errors) {
    const auto csig = sign_command(signer, block, 7);
    // One byte short of the 64 that an Ed25519 signature has.
    const auto short_csig = std::span<const std::uint8_t>(csig).first(63);
    const auto length = verify_command_signature({7, short_csig, signer_text}, signer.public_key(), block);
    ASSERT_FALSE(length);
    EXPECT_EQ(length.error().message(), "Invalid csig length");

    // "AAAA" is valid Base64 for three zero bytes, so the length check is what refuses it.
    const auto key = verify_command_signature({7, csig, std::string_view("AAAA")}, signer.public_key(), block);
    ASSERT_FALSE(key);
    EXPECT_EQ(key.error().message(), "Invalid key length");
}

}  // namespace
}  // namespace korvane::relay::crypto
