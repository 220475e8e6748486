// The presence answer for real: inside a network namespace made for the
// test, the home network is a veth subnet (10.99.1.0/24) where a UDP socket
// of the "client" waits for the nonce. The admission is a committed Home
// admission on the decision fixture's manual clock, so probe spacing and
// silence are set by moving that clock.
// Where g++ 12 inlines a coroutine's frame handling, it takes Asio's
// recycling frame allocator for a mismatched new and delete.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <array>
#include <string>

#include "admission/home_admission/decision_fixture.hpp"
#include "mesh_vpn/service/home/presence_answer.hpp"
#include "support/private_network.hpp"

namespace korvane::mesh_vpn::service::home {
namespace {

namespace rt = platform::runtime;
namespace fixture = admission::home_admission::testing;
using namespace std::chrono_literals;

constexpr std::uint16_t kClientPort = 40555;
constexpr const char* kNotAuthorized = "security validation failed: Home presence is not authorized";
constexpr const char* kRateExceeded = "security validation failed: Home presence probe rate exceeded";
constexpr const char* kLeaseNotCurrent = "security validation failed: Home lease is no longer current";

// The client's socket on the home network.
class ClientSocket {
public:
    ClientSocket() {
        fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in at{};
        at.sin_family = AF_INET;
        at.sin_port = htons(kClientPort);
        at.sin_addr.s_addr = htonl(0x0a630102);  // 10.99.1.2
        bound_ = fd_ >= 0 && ::bind(fd_, reinterpret_cast<const sockaddr*>(&at), sizeof at) == 0;
    }
    ~ClientSocket() {
        if (fd_ >= 0) ::close(fd_);
    }
    bool bound() const { return bound_; }
    // What arrived: one datagram's bytes, or "" when none is queued (the
    // kernel queues a local datagram before `sendto` returns; the poll only
    // guards against a slow machine).
    std::string take(bool expect) const {
        pollfd ready{fd_, POLLIN, 0};
        if (::poll(&ready, 1, expect ? 5000 : 0) <= 0) return "";
        std::array<char, 64> buffer{};
        const ssize_t got = ::recv(fd_, buffer.data(), buffer.size(), MSG_DONTWAIT);
        return got > 0 ? std::string(buffer.data(), static_cast<std::size_t>(got)) : "";
    }

private:
    int fd_ = -1;
    bool bound_ = false;
};

std::string nonce_text(std::uint8_t fill) {
    return std::string(16, static_cast<char>(fill));
}

vpn_messages::HomePresenceProbe probe_of(const admission::AdmissionEntryPtr& entry, std::uint8_t nonce,
                                         const char* address = "10.99.1.2") {
    std::array<std::uint8_t, 16> bytes{};
    bytes.fill(nonce);
    return vpn_messages::HomePresenceProbe{
        .session_id = *mesh_vpn::home::require_home_session_id(entry->home()->authorization.home_session_id()),
        .nonce = *mesh_vpn::home::require_home_presence_nonce(bytes),
        .address = asio::ip::make_address(address),
        .port = kClientPort};
}

// The host's policy with the veth subnet and an unrouted subnet as its home
// networks, at `generation`.
void use_home_networks(fixture::DecisionHost& host, std::uint64_t generation) {
    auto policy = fixture::home_policy(true);
    policy.generation.value = generation;
    policy.approved_networks = {*platform::records::parse_ip_network("10.99.1.0/24"),
                                *platform::records::parse_ip_network("10.99.2.0/24")};
    host.context().set_home_host_policy(policy);
}

struct PresenceRig {
    PresenceRig() {
        session = host.session(1);
        entry = host.admit(fixture::initial_request(), client, *session);
        use_home_networks(host, fixture::kPolicyGeneration);
    }
    std::string answer(const vpn_messages::HomePresenceProbe& probe,
                       const admission::AuthenticatedIdentity& from = fixture::device_identity(1)) {
        auto result = host.runtime.block_on(answer_presence_probe(host.host->context, from, probe));
        if (!result) return "task failed";
        return *result ? "answered" : errors::to_string(result->error());
    }

    fixture::DecisionHost host;
    admission::AuthenticatedIdentity client = fixture::device_identity(1);
    std::shared_ptr<fixture::TestSession> session;
    admission::AdmissionEntryPtr entry;
};

void make_home_network() {
    test_support::ip_batch({"link add kvh0 type veth peer name kvh1", "addr add 10.99.1.1/24 dev kvh0",
                            "addr add 10.99.1.2/24 dev kvh1", "link set kvh0 up", "link set kvh1 up"});
}

TEST(PresenceAnswerTest, ProbesAreAnsweredWithTheNonceAtMostTwiceASecond) {
    const std::string unavailable = test_support::in_private_network([] {
        make_home_network();
        ClientSocket socket;
        ASSERT_TRUE(socket.bound());
        PresenceRig rig;
        ASSERT_TRUE(rig.entry);

        // The spacing is counted from the last answered probe: 0 ms
        // answered, 100 ms refused (the clock does not move), 600 ms
        // answered.
        struct Step {
            rt::Duration after;
            std::uint8_t nonce;
            const char* outcome;
        };
        const Step steps[] = {{0ms, 0x11, "answered"}, {100ms, 0x22, kRateExceeded}, {500ms, 0x33, "answered"}};
        for (const Step& step : steps) {
            rig.host.clock->advance(step.after);
            EXPECT_EQ(rig.answer(probe_of(rig.entry, step.nonce)), step.outcome) << int(step.nonce);
            const bool answered = std::string(step.outcome) == "answered";
            EXPECT_EQ(socket.take(answered), answered ? nonce_text(step.nonce) : "") << int(step.nonce);
        }

        // An unreachable address still spends the session's turn.
        rig.host.clock->advance(600ms);
        const std::string unreachable = rig.answer(probe_of(rig.entry, 0x44, "10.99.2.9"));
        EXPECT_NE(unreachable, "answered");
        EXPECT_EQ(unreachable.rfind("security", 0), std::string::npos) << unreachable;
        rig.host.clock->advance(100ms);
        EXPECT_EQ(rig.answer(probe_of(rig.entry, 0x55)), kRateExceeded);
        EXPECT_EQ(socket.take(false), "");
    });
    if (!unavailable.empty()) GTEST_SKIP() << unavailable;
}

TEST(PresenceAnswerTest, ProbesOutsideACurrentSessionOrItsPolicyGetNoAnswer) {
    const std::string unavailable = test_support::in_private_network([] {
        make_home_network();
        ClientSocket socket;
        ASSERT_TRUE(socket.bound());

        {
            PresenceRig rig;
            ASSERT_TRUE(rig.entry);
            // Another session's identifier, another device, an address off
            // the home networks.
            auto other_session = probe_of(rig.entry, 0x61);
            std::array<std::uint8_t, 16> other{};
            other.fill(0x77);
            other_session.session_id = *mesh_vpn::home::require_home_session_id(other);
            EXPECT_EQ(rig.answer(other_session), kNotAuthorized);
            EXPECT_EQ(rig.answer(probe_of(rig.entry, 0x62), fixture::device_identity(2)), kNotAuthorized);
            EXPECT_EQ(rig.answer(probe_of(rig.entry, 0x63, "192.168.7.20")), kNotAuthorized);
            // The session was admitted under an older policy generation.
            use_home_networks(rig.host, fixture::kPolicyGeneration + 1);
            EXPECT_EQ(rig.answer(probe_of(rig.entry, 0x64)), kNotAuthorized);
            rig.host.context().set_home_host_policy(std::nullopt);
            EXPECT_EQ(rig.answer(probe_of(rig.entry, 0x65)), kNotAuthorized);
            // None of these used the session's turn.
            use_home_networks(rig.host, fixture::kPolicyGeneration);
            EXPECT_EQ(rig.answer(probe_of(rig.entry, 0x66)), "answered");
            EXPECT_EQ(socket.take(true), nonce_text(0x66));
        }
        {
            // A client silent for longer than its activity window, whose
            // authorization was kept alive meanwhile.
            PresenceRig rig;
            ASSERT_TRUE(rig.entry);
            rig.host.clock->advance(59s);
            ASSERT_TRUE(admission::home_authorization::renew_home_authorization(rig.entry->home()->authorization));
            rig.host.clock->advance(2s);
            EXPECT_EQ(rig.answer(probe_of(rig.entry, 0x71)), kLeaseNotCurrent);
        }
        EXPECT_EQ(socket.take(false), "");
    });
    if (!unavailable.empty()) GTEST_SKIP() << unavailable;
}

}  // namespace
}  // namespace korvane::mesh_vpn::service::home
