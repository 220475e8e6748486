// What the resolver loop and DNS observer tests share: a recording
// observation store, a loop driven through its two queues on a
// current-thread runtime with a manual clock, the scripted TCP resolver
// (tcp_resolver.py beside this file) and DNS answer readers.
#pragma once

// First, so that Asio configures itself as it does inside the runtime.
#include "platform/runtime/clock.hpp"

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "mesh_vpn/userspace_gateway/home_dns/observer/dns_observer.hpp"
#include "mesh_vpn/userspace_gateway/home_dns/observer/observation_store.hpp"
#include "mesh_vpn/userspace_gateway/home_dns/tcp/resolver_loop.hpp"
#include "userspace_gateway/home_dns/tcp/dns_tcp_fixture.hpp"
#include "userspace_gateway/home_dns/udp/scripted_resolver.hpp"

namespace korvane::mesh_vpn::userspace_gateway::home_dns::tcp::testing {

using admission::home_authorization::HomeAuthorization;
using admission::home_authorization::testing::AuthorizationFixture;
using home_runtime::HomeDnsFailure;
using home_runtime::HomeDnsOutcome;
using Result = std::expected<void, errors::ServiceError>;

class RecordingStore final : public HomeDnsObservationStore {
public:
    std::expected<HomeDnsObservationToken, errors::ServiceError> next_home_dns_observation(
        home_runtime::HomeDnsTransport transport) override {
        return HomeDnsObservationToken{++issued, transport};
    }
    std::expected<void, errors::ServiceError> record_home_dns_observation(const HomeDnsObservationToken& token,
                                                                          const HomeDnsOutcome& outcome) override {
        records.emplace_back(token, outcome);
        return {};
    }
    std::vector<HomeDnsOutcome> outcomes() const {
        std::vector<HomeDnsOutcome> out;
        for (const auto& [token, outcome] : records)
            out.push_back(outcome);
        return out;
    }
    std::uint64_t issued = 0;
    std::vector<std::pair<HomeDnsObservationToken, HomeDnsOutcome>> records;
};

// The scripted TCP resolver serving its connections by `modes` in turn.
inline test_support::ScriptedResolver tcp_resolver(const std::vector<std::string>& modes) {
    return test_support::ScriptedResolver("userspace_gateway/home_dns/tcp/tcp_resolver.py", modes);
}

inline std::size_t connections(const test_support::ScriptedResolver& resolver) {
    const auto lines = resolver.names();
    return static_cast<std::size_t>(std::count(lines.begin(), lines.end(), "connection"));
}

// A port of 127.0.0.1 that refuses connections while the object lives.
class RefusingPort {
public:
    RefusingPort() : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        socklen_t length = sizeof address;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length);
        port_ = ntohs(address.sin_port);
    }
    ~RefusingPort() { ::close(fd_); }
    RefusingPort(const RefusingPort&) = delete;
    RefusingPort& operator=(const RefusingPort&) = delete;
    tcpip::ip_wire::IpEndpoint endpoint() const {
        return tcpip::ip_wire::IpEndpoint{tcpip::ip_wire::Ipv4Address(127, 0, 0, 1), port_};
    }

private:
    int fd_;
    std::uint16_t port_ = 0;
};

inline std::uint16_t answer_id(const Bytes& answer) {
    return static_cast<std::uint16_t>((answer.at(0) << 8) | answer.at(1));
}
inline std::uint8_t answer_code(const Bytes& answer) {
    return answer.at(3) & 0x0F;
}

inline std::string result_text(const Result& result) {
    return result ? std::string("ok") : errors::to_string(result.error());
}

inline rt::Task<std::shared_ptr<observer::DnsObserver>> start_observer(
    HomeAuthorization authorization, std::shared_ptr<home_budget::HomeBudget> budget,
    std::shared_ptr<home_budget::HomeDeviceShare> device, std::shared_ptr<HomeDnsObservationStore> store) {
    co_return observer::start_dns_observation(std::move(authorization), std::move(budget), std::move(device),
                                              std::move(store));
}

// The loop through its two queues, its slot in the test's hands.
class ResolverRig {
public:
    ResolverRig() = default;

    // `watch_slot` runs the loop over `upstream`; otherwise the upstream
    // side runs as the programs run it.
    void start(HomeDnsResolverSet resolvers, std::shared_ptr<observer::DnsObserver> observer = nullptr,
               bool watch_slot = false) {
        HomeDnsResolverContext context{
            authorization,       cancel, std::make_shared<const HomeDnsResolverSet>(std::move(resolvers)),
            std::move(observer), store,  nullptr};
        auto [query_sender, query_receiver] = rt::mpsc::channel<HomeDnsTcpQuery>(kHomeDnsTcpQuerySlots);
        auto [answer_sender, answer_receiver] = rt::mpsc::channel<HomeDnsTcpAnswer>(kHomeDnsTcpAnswerSlots);
        queries.emplace(std::move(query_sender));
        answers.emplace(std::move(answer_receiver));
        if (watch_slot)
            loop.emplace(f.runtime.spawn(
                run(std::move(context), upstream, std::move(query_receiver), std::move(answer_sender))));
        else
            loop.emplace(f.runtime.spawn(
                run_home_dns_tcp_upstream(std::move(context), std::move(query_receiver), std::move(answer_sender))));
        f.runtime.run_until_idle();
    }

    // Each query with a reservation of its own; a device holds at most 8,
    // so the queries past 8 take a share of another device.
    void ask(const Bytes& query) {
        auto reservation = home_budget::reserve_home_flow_budget(budget, device);
        if (!reservation) {
            if (devices.empty() || !(reservation = home_budget::reserve_home_flow_budget(budget, devices.back()))) {
                devices.push_back(home_budget::new_home_device_share());
                reservation = home_budget::reserve_home_flow_budget(budget, devices.back());
            }
        }
        ASSERT_TRUE(reservation);
        ASSERT_TRUE(queries->try_send(HomeDnsTcpQuery{std::move(*reservation), query}));
        f.runtime.run_until_idle();
    }

    // The next `count` answers the client side gets (fewer after 10 s).
    std::vector<Bytes> collect(std::size_t count) {
        std::vector<Bytes> got;
        pump_until(f.runtime, [&] {
            while (auto answer = answers->try_receive())
                got.push_back(std::move(answer->message));
            return got.size() >= count;
        });
        return got;
    }

    // No answer within a few turns of the runtime and of the kernel.
    bool quiet() {
        for (int i = 0; i < 50; ++i) {
            f.runtime.run_until_idle();
            if (answers->size() > 0) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        return true;
    }

    void close_input() {
        queries.reset();
        f.runtime.run_until_idle();
    }

    // DNS-over-TCP query reservations still held, over every device used.
    std::uint64_t held_queries() const {
        std::uint64_t held = dns_tcp_queries(*budget, *device);
        for (const auto& other : devices)
            held += dns_tcp_queries(*budget, *other);
        return held;
    }

    // An observer of this rig's client started on its runtime.
    std::shared_ptr<observer::DnsObserver> observe() {
        auto started = f.runtime.block_on(start_observer(authorization, budget, device, store));
        return started ? *started : nullptr;
    }

    bool running() {
        f.runtime.run_until_idle();
        return !loop->is_finished();
    }

    // The loop's result once it has ended.
    std::string ended() {
        if (!pump_until(f.runtime, [&] { return loop->is_finished(); })) return "still running";
        auto joined = loop->try_join();
        if (!joined || !*joined) return "join failed";
        return result_text(**joined);
    }

    AuthorizationFixture f;
    HomeAuthorization authorization = f.client_side(f.binding());
    std::shared_ptr<home_budget::HomeBudget> budget = roomy_budget();
    std::shared_ptr<home_budget::HomeDeviceShare> device = home_budget::new_home_device_share();
    std::vector<std::shared_ptr<home_budget::HomeDeviceShare>> devices;
    std::shared_ptr<RecordingStore> store = std::make_shared<RecordingStore>();
    rt::CancellationToken cancel;
    std::shared_ptr<HomeDnsUpstream> upstream = std::make_shared<HomeDnsUpstream>();
    std::optional<rt::mpsc::Sender<HomeDnsTcpQuery>> queries;
    std::optional<rt::mpsc::Receiver<HomeDnsTcpAnswer>> answers;
    std::optional<rt::JoinHandle<Result>> loop;

private:
    // `run_home_dns_tcp_upstream` over a slot the test can look into.
    static rt::Task<Result> run(HomeDnsResolverContext context, std::shared_ptr<HomeDnsUpstream> upstream,
                                rt::mpsc::Receiver<HomeDnsTcpQuery> queries,
                                rt::mpsc::Sender<HomeDnsTcpAnswer> answers) {
        auto running = run_home_dns_resolver(context, upstream, queries, std::move(answers));
        Result result = co_await std::move(running);
        auto closing = close_home_dns_upstream(*upstream);
        co_await std::move(closing);
        co_return result;
    }
};

// A server-failure answer to `query`: its ID, code 2.
inline bool is_server_failure_for(const Bytes& answer, std::uint16_t id) {
    return answer.size() >= 12 && answer_id(answer) == id && answer_code(answer) == 2 && (answer[2] & 0x80) != 0;
}

}  // namespace korvane::mesh_vpn::userspace_gateway::home_dns::tcp::testing
