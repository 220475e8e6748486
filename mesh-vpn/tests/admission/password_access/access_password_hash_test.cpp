// The PHC texts and Argon2 behind access-password verifiers: the official
// Argon2id vector, texts made by libargon2's own encoder read and verified
// here and ours verified by libargon2, and the strict reader's refusals.
#include <gtest/gtest.h>

#include <argon2.h>

#include <array>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "mesh_vpn/admission/password_access/configuration/access_password_hash.hpp"

namespace korvane::mesh_vpn::admission::password_access {
namespace {

// "match", "mismatch" or the error's text.
std::string checked(std::string_view text, std::string_view password) {
    // Two levels of answer: the outer one fails when the text cannot be used, and the inner bool
    // tells whether the password fits. Testing the result alone would take a mismatch for a
    // success.
    const auto result = verify_password_hash(text, password);
    if (!result) return errors::to_string(result.error());
    return *result ? "match" : "mismatch";
}

// Parentheses matter: braces would ask for a list of two bytes instead of n copies of one.
std::vector<std::uint8_t> filled(std::size_t n, std::uint8_t byte) {
    return std::vector<std::uint8_t>(n, byte);
}

TEST(AccessPasswordHash, MatchesTheArgon2idTestVector) {
    // Argon2id, version 0x13, 32 KiB, 3 passes, 4 lanes, with secret and
    // associated data, as published with the algorithm.
    const Argon2Parameters parameters{Argon2Variant::argon2id, kArgon2Version13, 32, 3, 4};
    // The order is password, salt, tag length, secret, associated data. Swapping two byte strings
    // would still compile and would give a different tag.
    const auto tag = derive_argon2_tag(parameters, filled(32, 1), filled(16, 2), 32, filled(8, 3), filled(12, 4));
    ASSERT_TRUE(tag);
    const std::vector<std::uint8_t> expected{0x0d, 0x64, 0x0d, 0xf5, 0x8d, 0x78, 0x76, 0x6c, 0x08, 0xc0, 0x37,
                                             0xa3, 0x4a, 0x8b, 0x53, 0xc9, 0xd0, 0x1e, 0xf0, 0x45, 0x2d, 0x75,
                                             0xb6, 0x5e, 0xb5, 0x25, 0x20, 0xe9, 0x6b, 0x01, 0xe6, 0x59};
    EXPECT_EQ(*tag, expected);
}

// Agreement is tested in both directions, since a reader and a writer that share the same mistake
// would still accept each other.
TEST(AccessPasswordHash, AgreesWithLibargon2Encoding) {
    // A text from libargon2's encoder reads, formats back to itself and
    // verifies here; a text of ours verifies in libargon2.
    const std::string password = "correct horse";
    const auto salt = filled(16, 0x5a);
    // Larger than needed: the text takes 31 characters of prefix, 22 of salt, a separator and 43
    // of hash, 97 in all, plus the final NUL.
    std::array<char, 256> encoded{};
    // Two passes, 19456 KiB and one lane. These must equal the default Argon2Parameters, which are
    // compared with the parsed text below.
    ASSERT_EQ(argon2id_hash_encoded(2, 19456, 1, password.data(), password.size(), salt.data(), salt.size(), 32,
                                    encoded.data(), encoded.size()),
              ARGON2_OK);
    const std::string theirs = encoded.data();
    const auto read = parse_password_hash(theirs);
    ASSERT_TRUE(read);
    EXPECT_EQ(read->parameters, Argon2Parameters{});
    EXPECT_EQ(read->salt, salt);
    // An exact round trip fixes the order of the fields and the unpadded Base64.
    EXPECT_EQ(format_password_hash(*read), theirs);
    EXPECT_EQ(checked(theirs, password), "match");
    // Same length, with the last letter changed.
    EXPECT_EQ(checked(theirs, "correct horsf"), "mismatch");

    const auto ours = hash_access_password(config::SecretText(password));
    ASSERT_TRUE(ours);
    EXPECT_TRUE(ours->starts_with("$argon2id$v=19$m=19456,t=2,p=1$")) << *ours;
    // libargon2 expects a NUL-terminated text, hence c_str().
    EXPECT_EQ(argon2id_verify(ours->c_str(), password.data(), password.size()), ARGON2_OK);
    EXPECT_NE(argon2id_verify(ours->c_str(), "x", 1), ARGON2_OK);
    // Each hash has a salt of its own.
    EXPECT_NE(*ours, *hash_access_password(config::SecretText(password)));
}

// Runs Debian's Python with PyNaCl (libsodium's Argon2id) on a script and
// answers its standard output, or nothing when PyNaCl is not installed.
std::optional<std::string> run_nacl(const std::string& script) {
    // A nonzero status covers a missing interpreter as well as a missing module; both end in a
    // skipped test.
    if (std::system("/usr/bin/python3 -c 'import nacl.pwhash' >/dev/null 2>&1") != 0) return std::nullopt;
    // The script sits between single quotes, so it must not contain one itself. The quotes also
    // keep the shell from expanding the `$` signs in a hash text.
    const std::string command = "/usr/bin/python3 -c '" + script + "'";
    FILE* pipe = ::popen(command.c_str(), "r");
    if (!pipe) return std::nullopt;
    // At most 512 bytes are read; longer output would be cut off. Three short lines fit easily.
    std::string output(512, '\0');
    // Shrinks the string to the bytes that arrived, so no trailing NULs remain.
    output.resize(std::fread(output.data(), 1, output.size(), pipe));
    ::pclose(pipe);
    return output;
}

TEST(AccessPasswordHash, AgreesWithLibsodiumThroughPyNaCl) {
    const auto ours = hash_access_password(config::SecretText("sodium check"));
    ASSERT_TRUE(ours);
    // Prints three lines: whether our text accepts the right password, whether it accepts one that
    // lacks the last letter, and a text made by PyNaCl. Its memlimit is in bytes, so 19456 * 1024
    // matches m=19456, which counts KiB.
    const auto output = run_nacl(
        "import nacl.pwhash as p, nacl.exceptions as e\n"
        "try:\n"
        "    p.argon2id.verify(b\"" +
        *ours +
        "\", b\"sodium check\"); print(\"ours-ok\")\n"
        "except e.InvalidkeyError: print(\"ours-rejected\")\n"
        "try:\n"
        "    p.argon2id.verify(b\"" +
        *ours +
        "\", b\"sodium chec\"); print(\"wrong-ok\")\n"
        "except e.InvalidkeyError: print(\"wrong-rejected\")\n"
        "print(p.argon2id.str(b\"sodium check\", opslimit=2, memlimit=19456 * 1024).decode())\n");
    if (!output) GTEST_SKIP() << "python3-nacl is not installed";
    EXPECT_TRUE(output->starts_with("ours-ok\nwrong-rejected\n")) << *output;
    // "rejected\n" is 9 characters long, so this starts right after the second line, where
    // PyNaCl's own text begins.
    const auto lines = output->substr(output->find("rejected\n") + 9);
    const std::string theirs = lines.substr(0, lines.find('\n'));
    // Also catches a script that stopped early, before its output is passed on as a hash text.
    ASSERT_TRUE(theirs.starts_with("$argon2id$v=19$m=19456,t=2,p=1$")) << theirs;
    EXPECT_EQ(checked(theirs, "sodium check"), "match");
    EXPECT_EQ(checked(theirs, "sodium chec"), "mismatch");
}

TEST(AccessPasswordHash, VerifiesOtherVariantsAndVersions) {
    const std::string password = "";
    // Eight bytes is the shortest salt libargon2 takes.
    const auto salt = filled(8, 1);
    std::array<char, 256> encoded{};
    // The smallest setting: one pass, 8 KiB, one lane and a 4-byte tag. The nullptr leaves out the
    // raw hash, as the encoded text is enough.
    ASSERT_EQ(argon2_hash(1, 8, 1, password.data(), 0, salt.data(), salt.size(), nullptr, 4, encoded.data(),
                          encoded.size(), Argon2_i, ARGON2_VERSION_10),
              ARGON2_OK);
    const std::string text = encoded.data();
    // The text gives the version in decimal: 16 is 0x10, version 1.0.
    EXPECT_TRUE(text.starts_with("$argon2i$v=16$")) << text;
    EXPECT_EQ(checked(text, ""), "match");
    // Without "v=", the text names version 1.0.
    const std::string unversioned = "$argon2i" + text.substr(text.find("$m="));
    // The version is part of what Argon2 hashes, so assuming 1.3 here would end in a mismatch.
    EXPECT_EQ(checked(unversioned, ""), "match");
}

TEST(AccessPasswordHash, RefusesMalformedTexts) {
    // The accepted counterpart to the list below; without it, a reader that refuses everything
    // would pass.
    const std::string good =
        "$argon2id$v=19$m=19456,t=2,p=1$WlpaWlpaWlpaWlpaWlpaWg$"
        "j8rg9Jg9+JY2HvSuPeWpQFl27g/4U4wBDGcMuA7bWPw";
    ASSERT_TRUE(parse_password_hash(good));
    // Among the rules broken: parameters come in the order m, t, p without leading zeros or
    // extras; memory is at least 8 KiB per lane, so 15 is too little for two lanes, which need 16;
    // 4294967296 is one more than 32 bits hold; and Base64 has neither padding nor "_".
    const std::vector<std::string> bad{
        "",
        "argon2id$v=19$m=19456,t=2,p=1$WlpaWlpaWlpaWlpaWlpaWg$j8rg9Jg9",
        "$argon2x$v=19$m=19456,t=2,p=1$WlpaWlpaWlpaWlpaWlpaWg$j8rg9Jg9",
        "$argon2id$v=18$m=19456,t=2,p=1$WlpaWlpaWlpaWlpaWlpaWg$j8rg9Jg9",
        "$argon2id$v=19$t=2,m=19456,p=1$WlpaWlpaWlpaWlpaWlpaWg$j8rg9Jg9",
        "$argon2id$v=19$m=019456,t=2,p=1$WlpaWlpaWlpaWlpaWlpaWg$j8rg9Jg9",
        "$argon2id$v=19$m=19456,t=0,p=1$WlpaWlpaWlpaWlpaWlpaWg$j8rg9Jg9",
        "$argon2id$v=19$m=7,t=1,p=1$WlpaWlpaWlpaWlpaWlpaWg$j8rg9Jg9",
        "$argon2id$v=19$m=15,t=1,p=2$WlpaWlpaWlpaWlpaWlpaWg$j8rg9Jg9",
        "$argon2id$v=19$m=19456,t=2,p=1,k=1$WlpaWlpaWlpaWlpaWlpaWg$j8rg9Jg9",
        "$argon2id$v=19$m=4294967296,t=2,p=1$WlpaWlpaWlpaWlpaWlpaWg$j8rg9Jg9",
        "$argon2id$v=19$m=19456,t=2,p=1$WlpaWlpa$j8rg9Jg9",            // 6-byte salt
        "$argon2id$v=19$m=19456,t=2,p=1$WlpaWlpaWlpaWlpaWlpaWg$j8rg",  // 3-byte hash
        "$argon2id$v=19$m=19456,t=2,p=1$WlpaWlpaWlpaWlpaWlpaWg==$j8rg9Jg9",
        "$argon2id$v=19$m=19456,t=2,p=1$WlpaWlpaWlpaWlpaWlpaWg$j8rg9Jg9$",
        "$argon2id$v=19$m=19456,t=2,p=1$WlpaWlpaWlpaWlpaWlpaWg$j8rg9Jg9$x",
        "$argon2id$v=19$m=19456,t=2,p=1$WlpaWlpa_lpaWlpaWlpaWg$j8rg9Jg9",
    };
    for (const auto& text : bad) {
        const auto read = parse_password_hash(text);
        ASSERT_FALSE(read) << text;
        // The same sentence comes in two error classes: reading the text alone is a configuration
        // error, while checking a password against it is a service state error.
        EXPECT_EQ(errors::to_string(read.error()), "configuration error: Home access password verifier is invalid")
            << text;
        EXPECT_EQ(checked(text, "pw"), "service state error: Home access password verifier is invalid");
    }
}

}  // namespace
}  // namespace korvane::mesh_vpn::admission::password_access
