// The client's renewal exchange on a manual clock: attempt identifiers from
// a scripted random source, the Renew request built from the current
// authorization, and which acknowledgements extend it: only the one of the
// renewal in flight, and only while the admission is unchanged. Also the
// renewal task's requests built through `HomeClientRenewal`.
#include "mesh_vpn/service/home/home_renewal.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <deque>
#include <string>
#include <vector>

#include "mesh_vpn/service/renewal/home_client_renewal.hpp"
#include "support/ip_values.hpp"

namespace korvane::mesh_vpn::service::home {
namespace {

namespace rt = platform::runtime;
namespace authz = admission::home_authorization;
using namespace std::chrono_literals;
using test_support::ip;
using test_support::net;

// ---- Attempt identifiers ---------------------------------------------------

// One answer of the scripted source: a count of bytes (1, 2, 3, ... across
// the reads) or a failure with its errno.
struct Step {
    ssize_t result;
    int error = 0;
};
std::deque<Step> script;
std::vector<std::size_t> asked;
std::uint8_t next_byte = 1;

ssize_t scripted_read(void* buffer, std::size_t length, unsigned) {
    asked.push_back(length);
    const Step step = script.front();
    script.pop_front();
    if (step.result < 0) {
        errno = step.error;
        return -1;
    }
    auto* out = static_cast<std::uint8_t*>(buffer);
    for (ssize_t i = 0; i < step.result; ++i)
        out[i] = next_byte++;
    return step.result;
}

class AttemptIdTest : public ::testing::Test {
protected:
    void SetUp() override {
        script.clear();
        asked.clear();
        next_byte = 1;
    }
};

TEST_F(AttemptIdTest, InterruptedAndShortReadsFillAllSixteenBytes) {
    script = {{-1, EINTR}, {5}, {-1, EINTR}, {7}, {4}};
    const auto id = new_home_attempt_id(&scripted_read);
    ASSERT_TRUE(id) << errors::to_string(id.error());
    std::array<std::uint8_t, 16> expected{};
    for (std::size_t i = 0; i < 16; ++i)
        expected[i] = static_cast<std::uint8_t>(i + 1);
    EXPECT_EQ(id->bytes(), expected);
    EXPECT_EQ(asked, (std::vector<std::size_t>{16, 16, 11, 11, 4}));
    EXPECT_TRUE(script.empty());
}

TEST_F(AttemptIdTest, FailuresAndAZeroDraw) {
    script = {{3}, {-1, EIO}};
    const auto failed = new_home_attempt_id(&scripted_read);
    ASSERT_FALSE(failed);
    EXPECT_TRUE(failed.error().is<ServiceError::State>());
    EXPECT_EQ(errors::to_string(failed.error()), std::string("service state error: ") + std::strerror(EIO));

    script = {{0}};
    EXPECT_EQ(errors::to_string(new_home_attempt_id(&scripted_read).error()),
              "service state error: random source returned no bytes");

    const auto zero = new_home_attempt_id(+[](void* buffer, std::size_t length, unsigned) -> ssize_t {
        std::memset(buffer, 0, length);
        return static_cast<ssize_t>(length);
    });
    ASSERT_FALSE(zero);
    EXPECT_TRUE(zero.error().is<ServiceError::Protocol>());
    EXPECT_EQ(std::get<ServiceError::Protocol>(zero.error().kind).text, "HomeAttemptId is zero");

    EXPECT_TRUE(new_home_attempt_id()) << "the system's source";
}

// ---- Renewal ----------------------------------------------------------------

constexpr std::uint8_t kStrictHome = 0;
constexpr std::uint8_t kHostFallback = 2;

vpn_messages::HomeAcceptance acceptance(std::uint8_t attempt, home_helper::HomeDnsKind dns) {
    std::array<std::uint8_t, 16> attempt_id{};
    attempt_id.fill(attempt);
    std::array<std::uint8_t, 16> session{};
    session.fill(0x11);
    home_helper::HomeNetworkPolicy policy;
    policy.routes = std::make_shared<const std::vector<platform::records::IpNetwork>>(
        test_support::nets({"192.168.50.0/24", "10.77.0.1/32"}));
    policy.home_networks = test_support::nets({"192.168.50.0/24"});
    policy.virtual_dns_endpoints = test_support::ips({"10.77.0.1", "fd77:a4c1:5e29::1"});
    policy.policy_generation = 9;
    policy.mode = home_helper::HomePolicyMode::HomeInternet;
    policy.dns_kind = dns;
    return vpn_messages::HomeAcceptance{.tunnel_ipv4 = ip("10.77.0.5"),
                                        .tunnel_ipv6 = ip("fd77:a4c1:5e29::5"),
                                        .attempt_id = *mesh_vpn::home::require_home_attempt_id(attempt_id),
                                        .session_id = *mesh_vpn::home::require_home_session_id(session),
                                        .policy = std::move(policy),
                                        .host_name = std::nullopt,
                                        .directory_available = false,
                                        .dns_observation = std::nullopt,
                                        .home_internet = std::nullopt};
}

// The acceptance answering `request` (an encoded Renew request).
vpn_messages::HomeAcceptance answer_to(const vpn_messages::Bytes& request, const vpn_messages::HomeAcceptance& base) {
    auto decoded = vpn_messages::decode_home_control(request);
    EXPECT_TRUE(decoded);
    auto answer = base;
    answer.attempt_id = std::get<vpn_messages::HomeAdmissionRequest>(*decoded).attempt_id;
    return answer;
}

class HomeRenewalTest : public ::testing::Test {
protected:
    HomeClientAuthorization client(std::uint8_t dns_mode) {
        authz::HomeLeaseRecord lease;
        lease.home_session_id.fill(0x11);
        lease.policy_generation = 9;
        lease.dns_mode = dns_mode;
        const auto dns = static_cast<home_helper::HomeDnsKind>(dns_mode);
        return HomeClientAuthorization{authz::create_active_home_authorization(clock_, lease, session_),
                                       std::make_shared<const vpn_messages::HomeAcceptance>(acceptance(0x01, dns))};
    }

    rt::Instant deadline(const HomeClientAuthorization& c) const {
        return *authz::home_authorization_deadline(c.authorization);
    }

    std::shared_ptr<rt::ManualClock> clock_ = rt::ManualClock::create();
    authz::PeerSessionBinding session_{clock_->now() + 1h, {7}};
};

TEST_F(HomeRenewalTest, TheRenewRequestCarriesTheCurrentAdmission) {
    struct Row {
        std::uint8_t dns_mode;
        bool strict_dns;
    };
    for (const Row row : {Row{kHostFallback, false}, Row{kStrictHome, true}}) {
        const auto c = client(row.dns_mode);
        const auto bytes = begin_home_renewal(c, 77, true);
        ASSERT_TRUE(bytes) << errors::to_string(bytes.error());
        ASSERT_EQ(std::string(bytes->begin() + 4, bytes->begin() + 8), "RLVC");
        const auto decoded = vpn_messages::decode_home_control(*bytes);
        ASSERT_TRUE(decoded) << errors::to_string(decoded.error());
        const auto& request = std::get<vpn_messages::HomeAdmissionRequest>(*decoded);
        EXPECT_EQ(request.strict_dns, row.strict_dns) << int(row.dns_mode);
        EXPECT_EQ(request.operation, vpn_messages::HomeOperation::Renew);
        EXPECT_EQ(request.version, 1);
        EXPECT_EQ(request.supported_capabilities, 0x1fu);
        EXPECT_EQ(request.required_capabilities, 0x1fu);
        EXPECT_EQ(request.mode, home_helper::HomePolicyMode::HomeInternet);
        ASSERT_TRUE(request.session_id);
        EXPECT_EQ(request.session_id->bytes(), c.authorization.home_session_id());
        EXPECT_EQ(request.known_policy_generation, 9u);
        EXPECT_FALSE(request.access_password);
        EXPECT_EQ(request.directory_revision, 77u);
        EXPECT_TRUE(request.sharing_hidden);
        EXPECT_TRUE(*authz::home_authorization_renewal_matches(c.authorization, request.attempt_id.bytes()));
    }

    // A client admitted with the Home access password offers it again: the
    // host refuses a password client's renewal that offers none.
    {
        const auto c = client(kStrictHome);
        const auto bytes = begin_home_renewal(c, 0, false, config::SecretText("home access password 1"));
        ASSERT_TRUE(bytes) << errors::to_string(bytes.error());
        const auto decoded = vpn_messages::decode_home_control(*bytes);
        ASSERT_TRUE(decoded) << errors::to_string(decoded.error());
        const auto& request = std::get<vpn_messages::HomeAdmissionRequest>(*decoded);
        EXPECT_EQ(request.access_password, std::optional<std::string>("home access password 1"));
        EXPECT_EQ(request.operation, vpn_messages::HomeOperation::Renew);
    }

    // An authorization that ended renews nothing.
    const auto ended = client(kStrictHome);
    authz::cancel_home_authorization(ended.authorization);
    const auto refused = begin_home_renewal(ended, 1, false);
    ASSERT_FALSE(refused);
    EXPECT_TRUE(refused.error().is<ServiceError::HomeReadmissionRequired>());
}

TEST_F(HomeRenewalTest, OnlyTheRenewalInFlightWithAnUnchangedAdmissionExtends) {
    const auto c = client(kHostFallback);
    const auto base = acceptance(0x01, home_helper::HomeDnsKind::HomeWithFallback);
    const rt::Instant first_deadline = deadline(c);

    // Nothing in flight yet.
    EXPECT_FALSE(*check_home_renewal_acknowledgement(c, base, session_));

    const auto first = begin_home_renewal(c, 0, false);
    const auto second = begin_home_renewal(c, 0, false);
    ASSERT_TRUE(first && second);
    clock_->advance(30s);
    // The earlier attempt's acknowledgement arrives after the later began.
    EXPECT_FALSE(*check_home_renewal_acknowledgement(c, answer_to(*first, base), session_));
    EXPECT_EQ(deadline(c), first_deadline);

    // One home network differs: refused, the deadline stays.
    auto changed = answer_to(*second, base);
    changed.policy.home_networks = test_support::nets({"192.168.51.0/24"});
    const auto refused = check_home_renewal_acknowledgement(c, changed, session_);
    ASSERT_FALSE(refused);
    EXPECT_EQ(errors::to_string(refused.error()),
              "security validation failed: Home renewal acknowledgement changed admission");
    EXPECT_EQ(deadline(c), first_deadline);
    // So does any other part of the admission.
    auto other_routes = answer_to(*second, base);
    other_routes.policy.routes = std::make_shared<const std::vector<platform::records::IpNetwork>>(
        test_support::nets({"10.77.0.1/32", "192.168.50.0/24"}));
    auto other_dns = answer_to(*second, base);
    other_dns.policy.dns_kind = home_helper::HomeDnsKind::Strict;
    auto other_address = answer_to(*second, base);
    other_address.tunnel_ipv6 = ip("fd77:a4c1:5e29::6");
    for (const auto* answer : {&other_routes, &other_dns, &other_address})
        EXPECT_FALSE(check_home_renewal_acknowledgement(c, *answer, session_));

    // The later attempt, unchanged, on the same session.
    const auto epoch = c.authorization.shared()->change_epoch();
    EXPECT_TRUE(*check_home_renewal_acknowledgement(c, answer_to(*second, base), session_));
    EXPECT_EQ(deadline(c), clock_->now() + 60s);
    EXPECT_EQ(c.authorization.shared()->change_epoch(), epoch) << "the same session: extended silently";

    // Over a new session the authorization takes its binding.
    const authz::PeerSessionBinding renewed{clock_->now() + 2h, {8}};
    clock_->advance(10s);
    EXPECT_TRUE(*check_home_renewal_acknowledgement(c, answer_to(*second, base), renewed));
    EXPECT_TRUE(authz::require_home_session_binding(c.authorization, renewed));
    EXPECT_EQ(deadline(c), clock_->now() + 60s);
}

TEST(HomeUtilitiesTest, ElapsedMillisAndStateErrors) {
    const auto clock = rt::ManualClock::create();
    const rt::Instant start = clock->now();
    clock->advance(1'999'900us);
    EXPECT_EQ(elapsed_millis_since(*clock, start), 1999u);
    EXPECT_EQ(elapsed_millis_since(*clock, clock->now()), 0u);
    EXPECT_EQ(elapsed_millis_since(*clock, clock->now() + 5s), 0u) << "an instant in the future";

    const ServiceError error = service_error_from_text("update hand-off failed");
    EXPECT_TRUE(error.is<ServiceError::State>());
    EXPECT_EQ(errors::to_string(error), "service state error: update hand-off failed");
}

TEST_F(HomeRenewalTest, TheRenewalTaskBuildsRequestsWithTheHeldDirectoryRevision) {
    const auto c = client(kStrictHome);
    std::uint64_t held = 41;
    auto home = std::make_shared<renewal::HomeClientRenewal>(c, [&held] { return held; });
    auto [visibility, visibility_changes] = rt::watch::channel<bool>(false);
    auto record = std::make_shared<renewal::SharingRecordCell>(
        std::in_place, std::make_shared<const home_runtime::SharingRecord>(home_runtime::SharingRecord{}));
    auto state =
        renewal::start_admission_renewal(home, renewal::RenewalSharingSource{std::move(visibility_changes), record});
    ASSERT_TRUE(state) << errors::to_string(state.error());
    EXPECT_EQ(*authz::home_authorization_deadline(home->authorization()), deadline(c));

    const auto request_of = [](const std::vector<std::uint8_t>& bytes) {
        auto decoded = vpn_messages::decode_home_control(bytes);
        EXPECT_TRUE(decoded);
        return std::get<vpn_messages::HomeAdmissionRequest>(*decoded);
    };
    auto request = request_of(state->request);
    EXPECT_EQ(request.directory_revision, 41u);
    EXPECT_TRUE(request.sharing_hidden);

    // Visible now, with a newer revision held: the refresh rebuilds.
    held = 42;
    (void)visibility.send(true);
    ASSERT_TRUE(renewal::refresh_renewal_request(*state));
    request = request_of(state->request);
    EXPECT_EQ(request.directory_revision, 42u);
    EXPECT_FALSE(request.sharing_hidden);

    // The request built last is the renewal in flight.
    const auto base = acceptance(0x01, home_helper::HomeDnsKind::Strict);
    EXPECT_TRUE(*check_home_renewal_acknowledgement(c, answer_to(state->request, base), session_));

    // Without a sharing source: revision 0, nothing hidden.
    auto plain = renewal::start_admission_renewal(home, std::nullopt);
    ASSERT_TRUE(plain);
    request = request_of(plain->request);
    EXPECT_EQ(request.directory_revision, 0u);
    EXPECT_FALSE(request.sharing_hidden);
}

}  // namespace
}  // namespace korvane::mesh_vpn::service::home
