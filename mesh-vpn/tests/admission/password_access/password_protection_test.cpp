// Access-password checks through the protection: outcomes, proofs (and
// their agreement with b3sum's keyed mode), the limiter as the checks meet
// it, concurrent guesses, a verifier replaced during a check, and the log.
#include "platform/runtime/clock.hpp"

#include <gtest/gtest.h>

#include <argon2.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "mesh_vpn/admission/password_access/configuration/access_password_hash.hpp"
#include "mesh_vpn/admission/password_access/password_protection.hpp"
#include "platform/logging/test_sink.hpp"
#include "platform/runtime/runtime.hpp"
#include "relay/crypto/identity_key.hpp"

namespace korvane::mesh_vpn::admission::password_access {
namespace {

namespace rt = platform::runtime;
using Outcome = PasswordCheckOutcome;

constexpr std::string_view kPassword = "hunter2-kept-secret";

// Every byte of the seed is n, so equal numbers give the same key and therefore the same client to
// the limiter, while different numbers stand for separate clients with their own counts.
AuthenticatedIdentity identity(std::uint8_t n) {
    std::array<std::uint8_t, 32> seed{};
    seed.fill(n);
    return AuthenticatedIdentity(relay::crypto::IdentityKey::from_seed(seed).public_key());
}

// A cheap Argon2id text (8 KiB, one pass) so checks stay fast.
std::string cheap_hash(std::string_view password, std::uint8_t salt_byte = 9) {
    // A different salt byte gives a different text for the same password, which is how the tests
    // install a second verifier that still accepts kPassword.
    const std::vector<std::uint8_t> salt(16, salt_byte);
    std::array<char, 256> encoded{};
    // The cost is one pass, 8 KiB and one lane, and 8 KiB is the least memory Argon2 takes for one
    // lane. The text ends in a zero, so data() converts to a string without the rest of the
    // buffer.
    EXPECT_EQ(argon2id_hash_encoded(1, 8, 1, password.data(), password.size(), salt.data(), salt.size(), 32,
                                    encoded.data(), encoded.size()),
              ARGON2_OK);
    return encoded.data();
}

// Each test starts with a protection that has no verifier, a clock moved by hand, and a runtime
// that runs spawned checks while block_on or run_until_idle drives it.
class PasswordProtectionTest : public ::testing::Test {
protected:
    PasswordCheck check(std::uint8_t client, std::optional<std::string_view> offered,
                        std::optional<PasswordProof> proof = std::nullopt) {
        // Two layers come back: block_on's own result, and inside it either a PasswordCheck or a
        // ServiceError. Rejected and Limited are ordinary outcomes and do not count as errors
        // here.
        auto result = runtime.block_on(verify_access_password(protection, identity(client), secret(offered), proof));
        EXPECT_TRUE(result);
        EXPECT_TRUE(*result) << errors::to_string(result->error());
        return **result;
    }

    // Absent and empty stay apart: nullopt ends as Missing and costs no attempt, while an empty
    // text is a guess that is rejected and counted.
    static std::optional<config::SecretText> secret(std::optional<std::string_view> text) {
        if (!text) return std::nullopt;
        return config::SecretText(*text);
    }

    std::size_t window() {
        return protection->with_attempts([](PasswordAttemptLimiter& l) { return l.window_size(); });
    }

    // Must stand before protection: members are initialized in the order of their declaration, and
    // protection is built from this clock.
    std::shared_ptr<rt::ManualClock> clock = rt::ManualClock::create();
    rt::Runtime runtime{rt::Runtime::current_thread("password-test")};
    std::shared_ptr<PasswordProtection> protection = new_password_protection(clock);
};

TEST_F(PasswordProtectionTest, AnswersEachOutcomeAndHonoursProofs) {
    EXPECT_EQ(check(1, kPassword).outcome, Outcome::NotRequired);
    EXPECT_EQ(check(1, std::nullopt).outcome, Outcome::NotRequired);
    ASSERT_TRUE(install_password_verifier(*protection, cheap_hash(kPassword)));
    EXPECT_TRUE(has_password_verifier(*protection));

    EXPECT_EQ(check(1, std::nullopt).outcome, Outcome::Missing);
    EXPECT_EQ(check(1, "").outcome, Outcome::Rejected);
    EXPECT_EQ(window(), 1u);
    const auto accepted = check(1, kPassword);
    ASSERT_EQ(accepted.outcome, Outcome::Accepted);
    ASSERT_TRUE(accepted.proof);
    EXPECT_EQ(accepted.proof->generation, 0u);
    EXPECT_TRUE(is_current_password_generation(*protection, *accepted.proof));

    // A stored proof passes without the limiter; a wrong digest does not.
    const auto renewed = check(1, kPassword, accepted.proof);
    EXPECT_EQ(renewed.outcome, Outcome::Accepted);
    // Still two, the empty guess and the accepted password: the matching proof spared the renewal
    // an entry.
    EXPECT_EQ(window(), 2u);
    auto forged = *accepted.proof;
    forged.digest[31] ^= 1;
    EXPECT_EQ(check(2, "guess", forged).outcome, Outcome::Rejected);
    EXPECT_EQ(window(), 3u);

    // A new verifier: the old proof no longer matches, a full check runs.
    ASSERT_TRUE(install_password_verifier(*protection, cheap_hash(kPassword, 10)));
    EXPECT_FALSE(is_current_password_generation(*protection, *accepted.proof));
    const auto again = check(1, kPassword, accepted.proof);
    ASSERT_EQ(again.outcome, Outcome::Accepted);
    // The generation rises with the second install, from 0 to 1. The password is the same, yet the
    // digest differs, because a proof also depends on the verifier's own key.
    EXPECT_EQ(again.proof->generation, 1u);
    EXPECT_NE(again.proof->digest, accepted.proof->digest);
    EXPECT_EQ(window(), 4u);
}

TEST_F(PasswordProtectionTest, ProofIsTheKeyedBlake3OfThePassword) {
    if (std::system("command -v b3sum >/dev/null 2>&1") != 0) GTEST_SKIP() << "b3sum is not installed";
    ASSERT_TRUE(install_password_verifier(*protection, cheap_hash(kPassword)));
    const auto verifier = current_password_verifier(*protection);
    const auto proof = password_proof(*verifier, kPassword);
    const auto folder = std::filesystem::temp_directory_path() / ("proof-" + std::to_string(::getpid()));
    std::filesystem::create_directories(folder);
    {
        // Each stream is a temporary that is closed at its semicolon, so both files are complete
        // before b3sum reads them. The key is 32 raw bytes, hence binary mode.
        std::ofstream(folder / "key", std::ios::binary)
            .write(reinterpret_cast<const char*>(verifier->proof_key.data()), 32);
        std::ofstream(folder / "input", std::ios::binary).write(kPassword.data(), kPassword.size());
    }
    // b3sum takes the key of its keyed mode from standard input, so the password has to come from
    // a file. --no-names leaves the digest alone on the line.
    const std::string command =
        "b3sum --keyed --no-names '" + (folder / "input").string() + "' < '" + (folder / "key").string() + "'";
    std::string output(128, '\0');
    FILE* pipe = ::popen(command.c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    output.resize(std::fread(output.data(), 1, output.size(), pipe));
    ::pclose(pipe);
    std::filesystem::remove_all(folder);
    std::string expected;
    // High half first, in lower case as b3sum prints it: the byte 0xA3 becomes a3, and 32 bytes
    // become 64 digits.
    for (const auto byte : proof.digest) {
        constexpr char kHex[] = "0123456789abcdef";
        expected += kHex[byte >> 4];
        expected += kHex[byte & 15];
    }
    EXPECT_EQ(output.substr(0, 64), expected);
}

TEST_F(PasswordProtectionTest, LimitsGuessingButNotMatchingProofs) {
    ASSERT_TRUE(install_password_verifier(*protection, cheap_hash(kPassword)));
    const auto proof = check(9, kPassword).proof;
    for (int i = 0; i < 5; ++i)
        ASSERT_EQ(check(1, "wrong").outcome, Outcome::Rejected);
    // Five failures use up client 1's allowance, so even the right password is turned away.
    EXPECT_EQ(check(1, kPassword).outcome, Outcome::Limited);
    EXPECT_EQ(window(), 6u);
    // After 60 seconds the five failures no longer count, and client 1 gets a real answer again.
    clock->advance(std::chrono::seconds(60));
    EXPECT_EQ(check(1, "wrong").outcome, Outcome::Rejected);

    // Fill the host window: anyone without a proof is limited.
    protection->with_attempts([&](PasswordAttemptLimiter& l) {
        // A false answer from the limiter means the attempt may go on. Release ends it but leaves
        // its entry in the window, so the loop reaches the limit; with no failure recorded, the
        // client named other does not run into a limit of its own.
        while (l.window_size() < kHostAttemptLimit) {
            ASSERT_FALSE(password_attempt_limiter_check(l, "other", clock->now()));
            password_attempt_limiter_release(l, "other");
        }
    });
    EXPECT_EQ(check(2, kPassword).outcome, Outcome::Limited);
    EXPECT_EQ(check(9, kPassword, proof).outcome, Outcome::Accepted);
}

TEST_F(PasswordProtectionTest, ChecksOneOfEightSimultaneousGuessesAfterFourFailures) {
    ASSERT_TRUE(install_password_verifier(*protection, cheap_hash(kPassword)));
    for (int i = 0; i < 4; ++i)
        ASSERT_EQ(check(1, "wrong").outcome, Outcome::Rejected);
    std::vector<rt::JoinHandle<std::expected<PasswordCheck, ServiceError>>> guesses;
    for (int i = 0; i < 8; ++i) {
        guesses.push_back(
            runtime.spawn(verify_access_password(protection, identity(1), config::SecretText("guess"), {})));
    }
    std::map<Outcome, int> outcomes;
    for (auto& guess : guesses) {
        auto result = runtime.block_on(guess.join());
        ASSERT_TRUE(result && *result && result->has_value());
        ++outcomes[(**result)->outcome];
    }
    // A check in progress counts like a failure: 4 failures and the first guess make 5, so the
    // other seven are limited. Counting finished failures alone would let guesses that start
    // together slip through.
    EXPECT_EQ(outcomes[Outcome::Rejected], 1);
    EXPECT_EQ(outcomes[Outcome::Limited], 7);
    // A dropped check gives its place back.
    auto gate = protection->gate().try_acquire(kPasswordCheckPermits);
    ASSERT_TRUE(gate);
    // Lets client 1 past the limiter again, so that the next check gets as far as the gate, where
    // the permits held above keep it waiting.
    clock->advance(std::chrono::seconds(60));
    {
        auto waiting = runtime.spawn(verify_access_password(protection, identity(1), config::SecretText("x"), {}));
        runtime.run_until_idle();
        EXPECT_EQ(
            protection->with_attempts([](PasswordAttemptLimiter& l) { return l.in_progress(identity(1).text()); }), 1u);
        waiting.abort();
        // The runtime has to run once more for the aborted check to be dropped, and with it the
        // place it held.
        runtime.run_until_idle();
    }
    EXPECT_EQ(protection->with_attempts([](PasswordAttemptLimiter& l) { return l.in_progress(identity(1).text()); }),
              0u);
}

TEST_F(PasswordProtectionTest, AVerifierReplacedDuringTheCheckIsUnavailable) {
    ASSERT_TRUE(install_password_verifier(*protection, cheap_hash(kPassword)));
    // With the permits taken, the check below stops at the gate after it has read the verifier of
    // generation 0, which leaves time to replace that verifier.
    auto gate = protection->gate().try_acquire(kPasswordCheckPermits);
    ASSERT_TRUE(gate);
    auto running = runtime.spawn(verify_access_password(protection, identity(1), config::SecretText(kPassword), {}));
    runtime.run_until_idle();
    ASSERT_TRUE(install_password_verifier(*protection, cheap_hash(kPassword, 10)));
    { auto released = std::move(*gate); }
    auto result = runtime.block_on(running.join());
    ASSERT_TRUE(result && *result && result->has_value());
    // The password fits the old and the new verifier alike, but an answer from a replaced verifier
    // is withheld and not given as Accepted.
    EXPECT_EQ((**result)->outcome, Outcome::Unavailable);

    protection->gate().close();
    auto closed = runtime.block_on(verify_access_password(protection, identity(1), config::SecretText(kPassword), {}));
    // A closed gate is a fault of the service, so it comes back as an error and not as an outcome.
    ASSERT_TRUE(closed && !closed->has_value());
    EXPECT_EQ(errors::to_string(closed->error()), "service state error: Home password verification gate closed");
}

TEST_F(PasswordProtectionTest, InstallsOnlyReadableVerifiers) {
    const auto refused = protect_home_access_password(clock, "$argon2id$v=19$nonsense");
    ASSERT_FALSE(refused);
    EXPECT_EQ(errors::to_string(refused.error()), "configuration error: Home access password verifier is invalid");
    auto hashed = hash_access_password(config::SecretText(kPassword));
    ASSERT_TRUE(hashed);
    auto made = protect_home_access_password(clock, *hashed);
    ASSERT_TRUE(made);
    protection = *made;
    EXPECT_EQ(check(1, kPassword).outcome, Outcome::Accepted);
}

TEST_F(PasswordProtectionTest, GenerationsCountFromZeroAndAnEmptyStoreClearsTheSlot) {
    const std::string first = cheap_hash(kPassword, 1);
    ASSERT_TRUE(configure_access_password_verifier(*protection, first));
    const auto admitted = current_password_verifier(*protection);
    ASSERT_TRUE(admitted);
    EXPECT_EQ(admitted->generation, 0u);
    // is_current_password_generation looks at the generation alone, so a proof with an unfilled
    // digest is enough here.
    const PasswordProof with_first{.digest = {}, .generation = admitted->generation};
    EXPECT_TRUE(is_current_password_generation(*protection, with_first));

    ASSERT_TRUE(configure_access_password_verifier(*protection, cheap_hash(kPassword, 2)));
    EXPECT_FALSE(is_current_password_generation(*protection, with_first));
    const PasswordProof with_second{.digest = {}, .generation = 1};
    EXPECT_TRUE(is_current_password_generation(*protection, with_second));

    // An unreadable text leaves the verifier in force.
    const auto refused = configure_access_password_verifier(*protection, std::string_view("$argon2id$v=19$m=8"));
    ASSERT_FALSE(refused);
    EXPECT_EQ(errors::to_string(refused.error()), "configuration error: Home access password verifier is invalid");
    EXPECT_EQ(current_password_verifier(*protection)->generation, 1u);

    ASSERT_TRUE(configure_access_password_verifier(*protection, std::nullopt));
    EXPECT_FALSE(has_password_verifier(*protection));
    EXPECT_FALSE(is_current_password_generation(*protection, with_second));
    EXPECT_EQ(check(1, kPassword).outcome, Outcome::NotRequired);
    // The next verifier still gets a generation of its own.
    ASSERT_TRUE(configure_access_password_verifier(*protection, first));
    // Clearing does not restart the count, and neither the refused text nor the clearing used up a
    // number. The text is the one that had generation 0, yet proofs from that time do not become
    // current again.
    EXPECT_EQ(current_password_verifier(*protection)->generation, 2u);
}

TEST_F(PasswordProtectionTest, KeepsPasswordsOutOfTheLog) {
    platform::logging::TestSink sink;
    ASSERT_TRUE(install_password_verifier(*protection, cheap_hash(kPassword)));
    check(1, kPassword);
    // Both passwords contain the word secret, so one search in the events below finds either of
    // them.
    check(2, "wrong-but-also-secret");
    protection->with_attempts([&](PasswordAttemptLimiter& l) {
        while (l.window_size() < kHostAttemptLimit) {
            ASSERT_FALSE(password_attempt_limiter_check(l, "other", clock->now()));
            password_attempt_limiter_release(l, "other");
        }
    });
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(check(3, kPassword).outcome, Outcome::Limited);
    clock->advance(std::chrono::seconds(10));
    EXPECT_EQ(check(3, kPassword).outcome, Outcome::Limited);
    // The three limited checks at one instant give one event, and the check 10 seconds later gives
    // the second: repeats close together are not logged.
    EXPECT_EQ(sink.count("mesh_vpn::admission::password_access", "Home access password attempts limited"), 2u);
    for (const auto& event : sink.events()) {
        EXPECT_EQ(event.message.find("secret"), std::string::npos) << event.message;
        for (const auto& [key, value] : event.fields)
            EXPECT_EQ(value.find("secret"), std::string::npos) << key;
    }
}

}  // namespace
}  // namespace korvane::mesh_vpn::admission::password_access
