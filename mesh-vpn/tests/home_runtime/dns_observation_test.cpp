// The consistency rules of a Home DNS observation: the outcome groups that
// are accepted, the zero sequence and ordinal, and the age bound.
#include "mesh_vpn/home_runtime/dns_observation.hpp"

#include <gtest/gtest.h>

#include <limits>

namespace {

using namespace korvane::mesh_vpn::home_runtime;
using F = HomeDnsFailure;

TEST(HomeDnsObservation, OutcomeGroups) {
    // An answer needs a code of at most 4095 and no failure. An error response needs its code, and
    // codes 0 and 3 do not qualify because they count as answers, while 2 does. A timeout or
    // protocol failure must come without a code.
    const struct {
        std::optional<std::uint16_t> code;
        bool failed;
        std::optional<F> failure;
        bool accepted;
    } rows[] = {
        {0, false, std::nullopt, true},
        {3, false, std::nullopt, true},  // NXDOMAIN answered
        {4095, false, std::nullopt, true},
        {4096, false, std::nullopt, false},
        {2, true, F::ErrorResponse, true},
        {4096, true, F::ErrorResponse, false},
        {3, true, F::ErrorResponse, false},
        {0, true, F::ErrorResponse, false},
        {2, true, F::Timeout, false},
        {2, false, F::ErrorResponse, false},
        {std::nullopt, true, F::Timeout, true},
        {std::nullopt, true, F::Protocol, true},
        {std::nullopt, true, F::ErrorResponse, false},
        {std::nullopt, true, std::nullopt, false},
        {std::nullopt, false, std::nullopt, false},
    };
    for (const auto& row : rows) {
        // 65535 and -1 only mark a missing code or failure in the trace; no row uses them as real
        // values.
        SCOPED_TRACE(testing::Message() << row.code.value_or(65535) << " " << row.failed << " "
                                        << (row.failure ? static_cast<int>(*row.failure) : -1));
        const auto checked = check_dns_observation_outcome({row.code, row.failed, row.failure});
        EXPECT_EQ(checked.has_value(), row.accepted);
        // Each refused row gives the same text, so the error does not tell which rule was broken.
        if (!checked) {
            EXPECT_EQ(korvane::mesh_vpn::errors::to_string(checked.error()),
                      "VPN protocol error: Home DNS observation is inconsistent");
        }
    }
}

TEST(HomeDnsObservation, SequenceOrdinalAndAge) {
    const HomeDnsObservation valid{.sequence = 1,
                                   .query_ordinal = 1,
                                   .transport = HomeDnsTransport::Udp,
                                   .outcome = {0, false, std::nullopt},
                                   .age = {.seconds = 1, .nanoseconds = 999'999'999}};
    EXPECT_TRUE(check_dns_observation(valid));
    // The age is 1999.999999 ms, and the part below a millisecond is cut off, not rounded up to
    // 2000.
    EXPECT_EQ(age_millis(valid.age), 1999u);

    constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
    // Each zero copy differs from the valid observation in one field, so its refusal has a single
    // cause.
    auto zero_sequence = valid;
    zero_sequence.sequence = 0;
    auto zero_ordinal = valid;
    zero_ordinal.query_ordinal = 0;
    auto largest_age = valid;  // 2^64 - 1 milliseconds
    // 2^64-1 is 18,446,744,073,709,551,615, which splits into 18,446,744,073,709,551 seconds and
    // 615 ms, or 615,000,000 ns.
    largest_age.age = {kMax / 1000, static_cast<std::uint32_t>(kMax % 1000) * 1'000'000u};
    auto too_old = largest_age;  // 2^64 milliseconds
    // 616,000,000 ns is still less than a second, so the refusal comes from the total in
    // milliseconds and not from the nanoseconds field.
    too_old.age.nanoseconds += 1'000'000;
    EXPECT_FALSE(check_dns_observation(zero_sequence));
    EXPECT_FALSE(check_dns_observation(zero_ordinal));
    EXPECT_TRUE(check_dns_observation(largest_age));
    EXPECT_EQ(age_millis(largest_age.age), kMax);
    EXPECT_FALSE(check_dns_observation(too_old));
}

}  // namespace
