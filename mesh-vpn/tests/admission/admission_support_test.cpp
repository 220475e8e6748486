/*
 * Pins the results of the small admission helpers: SHA-256 as hex text, a clock time as Unix
 * seconds, and the fixed and combined service errors. Errors are checked by variant and by full
 * text, so rewording one fails here.
 */
#include "mesh_vpn/admission/admission_support.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace korvane::mesh_vpn::admission {
namespace {

using namespace std::chrono_literals;

TEST(Sha256Hex, MatchesTheStandardVectors) {
    EXPECT_EQ(sha256_hex(std::string_view("")), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    EXPECT_EQ(sha256_hex(std::string_view("abc")), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    // At 56 bytes this input no longer fits one 64-byte block with its padding, so the hash has to
    // run a second block.
    EXPECT_EQ(sha256_hex(std::string_view("abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq")),
              "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1");
    const std::vector<std::uint8_t> high(1000, 0xff);
    const std::string text = sha256_hex(high);
    ASSERT_EQ(text.size(), 64u);
    EXPECT_EQ(text.find_first_not_of("0123456789abcdef"), std::string::npos);
}

TEST(UnixTime, SecondsSinceTheEpochOrTheClockError) {
    using std::chrono::system_clock;
    EXPECT_EQ(unix_time_at(system_clock::time_point{}), 0u);
    // The 999 ms are dropped, not rounded up.
    EXPECT_EQ(unix_time_at(system_clock::time_point{1'700'000'000s + 999ms}), 1'700'000'000u);
    // Dividing first would turn -1 ns into 0 seconds and hide the error, so the sign has to be
    // judged on the unrounded time.
    const auto before = unix_time_at(system_clock::time_point{-1ns});
    ASSERT_FALSE(before);
    EXPECT_TRUE(before.error().is<ServiceError::State>());
    EXPECT_EQ(to_string(before.error()), "service state error: system clock is before the Unix epoch");
    EXPECT_GT(unix_time_now().value(), 1'600'000'000u);
}

TEST(AdmissionErrors, FixedTextsAndTheCombinedRestoreError) {
    EXPECT_EQ(to_string(admission_state_unavailable_error()),
              "service state error: Home admission state is unavailable");
    const ServiceError copied = service_state_error_from_text("a text");
    EXPECT_TRUE(copied.is<ServiceError::State>());
    EXPECT_EQ(to_string(copied), "service state error: a text");

    const ServiceError primary{ServiceError::Config{"Home names must be unique"}};
    // The empty braces are a successful restore: the primary error comes back with its own variant
    // and text.
    const ServiceError kept = combine_restore_error(primary, {});
    EXPECT_TRUE(kept.is<ServiceError::Config>());
    EXPECT_EQ(to_string(kept), "configuration error: Home names must be unique");

    const std::expected<void, ServiceError> restore_failed =
        std::unexpected(service_state_error_from_text("catalog is locked"));
    // With a failed restore the HomeRouteOverlap variant is lost: the result is a Config error
    // that carries both texts, the primary one first.
    const ServiceError combined = combine_restore_error(ServiceError{ServiceError::HomeRouteOverlap{}}, restore_failed);
    EXPECT_TRUE(combined.is<ServiceError::Config>());
    EXPECT_EQ(to_string(combined),
              "configuration error: " + to_string(ServiceError{ServiceError::HomeRouteOverlap{}}) +
                  "; restoring the previous Home also failed: service state error: catalog is locked");
}

}  // namespace
}  // namespace korvane::mesh_vpn::admission
