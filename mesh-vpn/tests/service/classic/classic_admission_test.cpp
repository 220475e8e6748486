// Classic gateway admission on a manual clock: requests built by flatc from
// JSON (no classic client exists in this system), answers read back with
// the control-message decoder. The identity lists, the password with its
// keyed-digest readmission and its attempt limiter, lease reuse and
// replacement, the empty pool, the sorting of control messages into lanes
// and the refusal of a Home host.
#include "platform/runtime/clock.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "mesh_vpn/admission/password_access/configuration/access_password_hash.hpp"
#include "mesh_vpn/service/classic/classic_admission.hpp"
#include "platform/logging/test_sink.hpp"
#include "platform/runtime/runtime.hpp"
#include "support/admitted_clients.hpp"
#include "vpn_messages/json_fixtures.hpp"

// Where g++ 12 inlines a coroutine's frame handling, it takes Asio's
// recycling frame allocator for a mismatched new and delete.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace korvane::mesh_vpn::service::classic {
namespace {

using namespace std::chrono_literals;
namespace rt = platform::runtime;
namespace ma = mesh_vpn::admission;
namespace pa = mesh_vpn::admission::password_access;
using errors::ServiceError;
using nlohmann::json;
using test_support::admission_identity;
using test_support::with;

const std::string kSchema = test_support::schema_file("vpn_messages/schema/vpn_control");
constexpr std::string_view kLogTarget = "mesh_vpn::service::classic";

json request(std::optional<std::string> password = std::nullopt) {
    json message = {{"routes", json::array({json::object()})},
                    {"ipv6_routes", json::array({{{"address", std::vector<int>(16, 0)}}})}};
    if (password) message["password"] = *password;
    return message;
}

// What the admission answered, decoded: the last octet of the tunnel IPv4
// address for an acceptance (the IPv6 twin checked), or the refusal text.
struct Answer {
    std::optional<std::uint8_t> host;
    std::string refusal;
};

// One Argon2 hash for the whole program: hashing is the slow part.
const std::string& hash_of(const std::string& password) {
    static std::map<std::string, std::string> hashes;
    auto found = hashes.find(password);
    if (found == hashes.end()) {
        found = hashes.emplace(password, pa::hash_access_password(config::SecretText(password)).value()).first;
    }
    return found->second;
}

class ClassicGatewayAdmission : public ::testing::Test {
protected:
    ClassicGatewayAdmission() { reset(); }

    void reset() {
        config::AppConfig config;
        context = ma::new_admission_context(config, true, pa::new_password_protection(clock), clock);
        set_lists(false, {}, false, {});
        hub = telemetry::new_status_hub(clock);
        sent.clear();
    }

    void set_lists(bool allow_on, std::vector<std::uint8_t> allow, bool deny_on, std::vector<std::uint8_t> deny) {
        auto lists = std::make_shared<ma::HomeDeviceAccessLists>();
        lists->allow_in_force = allow_on;
        lists->deny_in_force = deny_on;
        for (auto n : allow)
            lists->allow.insert(admission_identity(n).key().bytes());
        for (auto n : deny)
            lists->deny.insert(admission_identity(n).key().bytes());
        context->set_device_access_lists(std::move(lists));
    }

    void install_password(const std::string& password) {
        ASSERT_TRUE(pa::install_password_verifier(*context->protection(), hash_of(password)));
    }

    ClassicReplySend recording_reply() {
        return
            [this](mesh::PeerIdentity peer,
                   std::vector<std::uint8_t> payload) -> rt::Task<std::expected<mesh::DeliveryReceipt, ServiceError>> {
                sent.push_back({peer, std::move(payload)});
                co_return mesh::DeliveryReceipt{};
            };
    }

    // Runs one admission job for client `n` with the request built from
    // `message` and answers what the client was sent.
    Answer admit(std::uint8_t n, const json& message) {
        auto decoded = vpn_messages::decode_vpn_control_message(test_support::build_fixture(kSchema, message));
        EXPECT_TRUE(decoded);
        auto* parsed = std::get_if<vpn_messages::VpnConnectionRequest>(&*decoded);
        EXPECT_NE(parsed, nullptr);
        const std::size_t before = sent.size();
        rt::Runtime runtime{rt::Runtime::current_thread("classic-admission-test")};
        auto job = classic_admission_job(admission_identity(n), std::move(*parsed), context, recording_reply(), hub);
        EXPECT_TRUE(parsed->password.empty()) << "the request's copy of the password is wiped";
        auto done = runtime.block_on(serve_classic_admission(std::move(job)));
        EXPECT_TRUE(done);
        EXPECT_EQ(sent.size(), before + 1) << "every admission that runs is answered";
        if (sent.size() != before + 1) return {};
        EXPECT_EQ(sent.back().first, admission_identity(n).key().bytes());
        return read_answer(sent.back().second);
    }

    static Answer read_answer(const std::vector<std::uint8_t>& bytes) {
        auto decoded = vpn_messages::decode_vpn_control_message(bytes);
        EXPECT_TRUE(decoded);
        if (!decoded) return {};
        if (const auto* refused = std::get_if<vpn_messages::VpnAdmissionRefused>(&*decoded)) {
            return {std::nullopt, refused->message};
        }
        const auto& accepted = std::get<vpn_messages::VpnAdmissionAccepted>(*decoded);
        EXPECT_EQ(accepted.message, "Connected");
        const auto octet = static_cast<std::uint8_t>(accepted.tunnel_ipv4.to_v4().to_uint() & 0xff);
        EXPECT_EQ(accepted.tunnel_ipv6.to_v6().to_bytes()[15], octet);
        return {octet, {}};
    }

    ma::AdmissionEntryPtr lease_of(std::uint8_t n) {
        std::shared_lock lock(context->table_mutex());
        const auto& identities = context->table_locked().identities;
        const auto found = identities.find(admission_identity(n).text());
        return found == identities.end() ? nullptr : found->second;
    }

    std::uint64_t drops() const { return telemetry::read_status_snapshot(*hub).packets_dropped; }

    std::shared_ptr<rt::ManualClock> clock = rt::ManualClock::create();
    ma::AdmissionContextPtr context;
    std::shared_ptr<telemetry::StatusHub> hub;
    std::vector<std::pair<mesh::PeerIdentity, std::vector<std::uint8_t>>> sent;
    platform::logging::TestSink sink{"warn"};
};

constexpr std::string_view kNotAllowed = "identity is not allowed";
constexpr std::string_view kNoPassword = "authentication required; enter the VPN host password";
constexpr std::string_view kWrongPassword = "authentication failed; check the VPN host password";
constexpr std::string_view kLimited = "too many failed password attempts; try again later";

TEST_F(ClassicGatewayAdmission, IdentityListsDecideBeforeAnyLease) {
    struct Case {
        const char* name;
        bool allow_on;
        std::vector<std::uint8_t> allow;
        bool deny_on;
        std::vector<std::uint8_t> deny;
        bool admitted;
    };
    const Case cases[] = {
        {"both switches off", false, {}, false, {}, true},
        {"allow switch on with an empty set admits nobody", true, {}, false, {}, false},
        {"allow switch on with the sender", true, {1}, false, {}, true},
        {"allow switch on with another client only", true, {2}, false, {}, false},
        {"deny wins over allow", true, {1}, true, {1}, false},
        {"deny switch on with another client", false, {}, true, {2}, true},
        {"deny set ignored while its switch is off", false, {}, false, {1}, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        reset();
        set_lists(c.allow_on, c.allow, c.deny_on, c.deny);
        const Answer answer = admit(1, request());
        EXPECT_EQ(answer.host.has_value(), c.admitted);
        EXPECT_EQ(answer.refusal, c.admitted ? "" : kNotAllowed);
        EXPECT_EQ(lease_of(1) != nullptr, c.admitted);
        EXPECT_EQ(drops(), c.admitted ? 0u : 1u);
        EXPECT_EQ(context->address_pool()->free_count(), ma::kLeasedAddressCount - (c.admitted ? 1 : 0));
    }
    // The refusal is logged with the error as the host sees it.
    EXPECT_GE(sink.count(kLogTarget, "VPN client admission rejected"), 1u);
}

TEST_F(ClassicGatewayAdmission, PasswordRefusalsAndTheLimiterAtItsThreshold) {
    install_password("correct horse");
    EXPECT_EQ(admit(1, request()).refusal, kNoPassword);
    EXPECT_EQ(admit(1, request("")).refusal, kNoPassword) << "an empty password is no password";
    for (std::uint32_t attempt = 0; attempt < pa::kClientAttemptLimit; ++attempt) {
        SCOPED_TRACE(attempt);
        EXPECT_EQ(admit(1, request("battery staple")).refusal, kWrongPassword);
    }
    // Past the threshold even the right password is refused unverified.
    EXPECT_EQ(admit(1, request("correct horse")).refusal, kLimited);
    EXPECT_EQ(admit(1, request("battery staple")).refusal, kLimited);
    EXPECT_EQ(lease_of(1), nullptr);
    // The limiter counts per client: another client is verified and admitted.
    EXPECT_EQ(admit(2, request("correct horse")).host, 2);
    // Once the window has passed the client is verified again; client 2
    // went idle meanwhile, so its address is free again.
    clock->advance(pa::kAttemptWindow + 1s);
    EXPECT_EQ(admit(1, request("correct horse")).host, 2);
    EXPECT_EQ(drops(), 2u + pa::kClientAttemptLimit + 2u);
}

TEST_F(ClassicGatewayAdmission, ReadmissionWithTheSamePasswordSkipsTheVerifier) {
    install_password("correct horse");
    ASSERT_EQ(admit(1, request("correct horse")).host, 2);
    const auto lease = lease_of(1);
    ASSERT_TRUE(lease && lease->password_proof());

    // With the gate closed any verification fails: the lease's keyed
    // digest alone lets the same password through, on the same lease.
    context->protection()->gate().close();
    clock->advance(10s);
    EXPECT_EQ(admit(1, request("correct horse")).host, 2);
    EXPECT_EQ(lease_of(1), lease);
    EXPECT_EQ(lease->last_activity().load(), 10'000u);
    // Another password needs the verifier; the client reads the host's
    // general text, and keeps its lease.
    EXPECT_EQ(admit(1, request("battery staple")).refusal, kNotValidatedText);
    EXPECT_EQ(sink.count(kLogTarget, "VPN client admission rejected"), 1u);
    EXPECT_EQ(admit(1, request()).refusal, kNoPassword);
    EXPECT_EQ(lease_of(1), lease) << "a refused readmission leaves the live lease";
}

TEST_F(ClassicGatewayAdmission, NewVerifierGenerationReplacesTheOldLease) {
    install_password("correct horse");
    ASSERT_EQ(admit(1, request("correct horse")).host, 2);
    const auto old_lease = lease_of(1);
    install_password("correct horse");
    EXPECT_EQ(admit(1, request("correct horse")).host, 2) << "the old address went back before the new one";
    const auto new_lease = lease_of(1);
    ASSERT_TRUE(new_lease);
    EXPECT_NE(new_lease, old_lease);
    EXPECT_EQ(ma::admission_forwarding_state(*context, *old_lease, false), ma::AdmissionForwarding::Expired);
    EXPECT_EQ(new_lease->password_proof()->generation, old_lease->password_proof()->generation + 1);
    EXPECT_EQ(context->address_pool()->free_count(), ma::kLeasedAddressCount - 1);
}

TEST_F(ClassicGatewayAdmission, LeaseReuseReplacementAndExhaustion) {
    // Without a verifier a password is not checked and no proof is kept.
    ASSERT_EQ(admit(1, request("anything")).host, 2);
    const auto first = lease_of(1);
    ASSERT_TRUE(first);
    EXPECT_FALSE(first->password_proof());
    ASSERT_EQ(admit(2, request()).host, 3);

    // A returning client within its idle limit keeps its lease.
    clock->advance(29s);
    EXPECT_EQ(admit(1, request()).host, 2);
    EXPECT_EQ(lease_of(1), first);
    // Idle beyond 30 s the lease is swept and the client leased anew.
    clock->advance(31s);
    EXPECT_EQ(admit(1, request()).host, 2);
    EXPECT_NE(lease_of(1), first);
    EXPECT_EQ(lease_of(2), nullptr) << "client 2 went idle and was swept";

    // A live Home lease with other routes blocks a classic lease until idle.
    const auto home = test_support::admit_home_client(*context, clock, 9);
    EXPECT_EQ(admit(9, request()).refusal, "identity already owns a different tunnel lease");
    EXPECT_EQ(lease_of(9), home);
    clock->advance(60s);
    EXPECT_TRUE(admit(9, request()).host);
    EXPECT_NE(lease_of(9), home);
}

TEST_F(ClassicGatewayAdmission, EmptyPoolRefusesWithoutLeasing) {
    std::vector<ma::AddressLease> taken;
    while (auto address = ma::allocate_vpn_host_address(context->address_pool()))
        taken.push_back(std::move(*address));
    EXPECT_EQ(admit(1, request()).refusal, kNotValidatedText);
    EXPECT_EQ(lease_of(1), nullptr);
    const auto events = sink.events();
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.back().message, "VPN client admission rejected");
    EXPECT_EQ(events.back().field("error"), "service state error: VPN host address pool is exhausted");
    // One address back: the next request gets it.
    taken.pop_back();
    EXPECT_EQ(admit(1, request()).host, 254);
}

// The service loop's side: which messages are handed back, dropped or
// dispatched, to which lane, and what a Home host answers.
class ClassicHandlingTest : public ClassicGatewayAdmission {
protected:
    struct Outcome {
        bool handed_back = false;
        std::uint64_t drops = 0;
        std::vector<std::size_t> busy_lanes;  // lanes holding a task afterwards
    };

    Outcome handle(std::vector<std::uint8_t> payload, bool authenticated, std::uint8_t n = 1) {
        const std::uint64_t before = drops();
        Outcome outcome;
        rt::Runtime runtime{rt::Runtime::current_thread("classic-handling-test")};
        auto done = runtime.block_on([&]() -> rt::Task<void> {
            auto lanes = admission::new_admission_lanes();
            mesh::EngineMessage message;
            message.sender = admission_identity(n).text();
            message.payload = std::move(payload);
            message.delivery.authenticated = authenticated;
            const ClassicGateway gateway{context, recording_reply(), hub};
            auto handling = handle_classic_admission(std::move(message), gateway, lanes);
            auto handled = co_await std::move(handling);
            if (auto* back = std::get_if<ClassicHandBack>(&handled)) {
                outcome.handed_back = true;
                EXPECT_EQ(back->message.sender, admission_identity(n).text());
            }
            for (std::size_t lane = 0; lane < admission::kAdmissionLaneCount; ++lane)
                if (!lanes.lanes[lane].empty()) outcome.busy_lanes.push_back(lane);
            while (true) {
                auto joined = admission::join_next_admission_lane(lanes);
                auto end = co_await std::move(joined);
                if (!end) break;
            }
        }());
        EXPECT_TRUE(done);
        outcome.drops = drops() - before;
        return outcome;
    }

    std::vector<std::uint8_t> build(const json& message) { return test_support::build_fixture(kSchema, message); }
};

// A packet batch names its sender only when its peer session authenticated
// it; any other is a counted drop before any lease is looked at.
TEST_F(ClassicHandlingTest, APacketBatchHasASenderOnlyOverAnAuthenticatedSession) {
    struct Case {
        const char* name;
        std::string sender;
        bool authenticated;
        bool named;
    };
    const Case cases[] = {
        {"authenticated", admission_identity(1).text(), true, true},
        {"not authenticated", admission_identity(1).text(), false, false},
        {"no key", "not-a-key", true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        sink.clear();
        const std::uint64_t before = drops();
        mesh::EngineMessage message;
        message.sender = c.sender;
        message.delivery.authenticated = c.authenticated;
        const auto sender = classic_batch_sender(message, *hub);
        EXPECT_EQ(sender.has_value(), c.named);
        if (sender) {
            EXPECT_EQ(*sender, admission_identity(1));
        }
        EXPECT_EQ(drops() - before, c.named ? 0u : 1u);
        EXPECT_EQ(sink.count(kLogTarget, "VPN packet batch dropped"), c.named ? 0u : 1u);
    }
}

TEST_F(ClassicHandlingTest, SortsControlMessagesBeforeAnyAdmissionWork) {
    struct Case {
        const char* name;
        std::vector<std::uint8_t> payload;
        bool handed_back;
        const char* logged;  // the warning, or none
    };
    std::vector<std::uint8_t> batch = build(request());
    batch[4] = 'R', batch[5] = 'L', batch[6] = 'V', batch[7] = 'P';
    const Case cases[] = {
        {"shorter than 8 bytes", {1, 2, 3}, true, nullptr},
        {"a batch identifier", batch, true, nullptr},
        {"an acceptance",
         build({{"kind", 1},
                {"tunnel_ip", 0x0A4D0002},
                {"tunnel_ipv6", json::array({0xfd, 0x77, 0xa4, 0xc1, 0x5e, 0x29, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2})},
                {"message", "Connected"}}),
         false, "unexpected VPN control message"},
        {"a refusal", build({{"kind", 2}, {"message", "no"}}), false, "unexpected VPN control message"},
        {"a response carrying request fields", build(with(request(), {{"kind", 2}, {"message", "no"}})), false,
         "VPN control message dropped"},
        {"a split-tunnel request", build({{"routes", json::array({{{"address", 0x0A000000}, {"prefix", 8}}})}}), false,
         "VPN control message dropped"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        sink.clear();
        const Outcome outcome = handle(c.payload, true);
        EXPECT_EQ(outcome.handed_back, c.handed_back);
        EXPECT_EQ(outcome.drops, c.logged ? 1u : 0u);
        EXPECT_TRUE(outcome.busy_lanes.empty());
        if (c.logged) {
            EXPECT_EQ(sink.count(kLogTarget, c.logged), 1u);
        }
        EXPECT_TRUE(sent.empty());
    }
}

TEST_F(ClassicHandlingTest, RequestsGoToTheirLaneOnlyFromAuthenticatedSenders) {
    // No authenticated peer session: no answer, one counted drop, no lease.
    auto outcome = handle(build(request()), false);
    EXPECT_EQ(outcome.drops, 1u);
    EXPECT_TRUE(outcome.busy_lanes.empty());
    EXPECT_TRUE(sent.empty());
    EXPECT_EQ(lease_of(1), nullptr);
    EXPECT_EQ(sink.count(kLogTarget, "VPN control message dropped"), 1u);

    // A fresh client goes to lane 0 and is admitted there.
    outcome = handle(build(request()), true);
    EXPECT_EQ(outcome.busy_lanes, std::vector<std::size_t>{kFreshAdmissionLane});
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(read_answer(sent.back().second).host, 2);
    // With its live lease it goes to lane 1.
    EXPECT_EQ(handle(build(request()), true).busy_lanes, std::vector<std::size_t>{kLiveLeaseLane});
    // With a verifier installed, a client without a lease goes to lane 2.
    install_password("correct horse");
    EXPECT_EQ(handle(build(request("correct horse")), true, 2).busy_lanes,
              std::vector<std::size_t>{kPasswordAdmissionLane});
    EXPECT_EQ(read_answer(sent.back().second).host, 3);
}

TEST_F(ClassicHandlingTest, HomeHostRefusesClassicRequestsOnTheRefusalLane) {
    config::AppConfig config;
    context = ma::new_admission_context(config, false, pa::new_password_protection(clock), clock);
    const Outcome outcome = handle(build(request()), true);
    EXPECT_EQ(outcome.busy_lanes, std::vector<std::size_t>{admission::kClassicRefusalLane});
    EXPECT_EQ(outcome.drops, 1u);
    EXPECT_EQ(sink.count("mesh_vpn::service", "classic VPN admission refused"), 1u);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(read_answer(sent.back().second).refusal,
              "This Korvane host serves paired Home devices only. Pair this device with the host again.");
    EXPECT_EQ(lease_of(1), nullptr);
}

}  // namespace
}  // namespace korvane::mesh_vpn::service::classic
