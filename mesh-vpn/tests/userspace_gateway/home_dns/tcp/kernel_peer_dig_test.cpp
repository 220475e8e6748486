// `dig +tcp` in a namespace made for the test, through a TUN device into a
// user-space stack whose accepted connection the local side serves, with a
// resolver side that answers every query itself: the answer dig prints is
// the one the resolver side made, and the local side ends with success when
// dig closes.
#include <gtest/gtest.h>

#include <string>
#include <thread>

#include "mesh_vpn/userspace_gateway/home_dns/tcp/local_io.hpp"
#include "support/run_program.hpp"
#include "support/tun_namespace.hpp"
#include "support/tun_stack.hpp"
#include "userspace_gateway/home_dns/tcp/dns_tcp_fixture.hpp"

namespace korvane::mesh_vpn::userspace_gateway::home_dns::tcp {
namespace {

using namespace std::chrono_literals;
namespace rt = platform::runtime;
using testing::Bytes;

// The query with the response bit, no error and one A record for the
// question's name (by pointer) holding 192.0.2.77.
Bytes local_answer(const Bytes& query) {
    Bytes answer = query;
    answer[2] = 0x81;
    answer[3] = 0x80;
    answer[7] = 1;
    answer[11] = 0;  // no additional records (dig's OPT stays out)
    answer[9] = 0;
    // Cut after the question: name, type, class.
    std::size_t at = 12;
    while (at < answer.size() && answer[at] != 0)
        at += answer[at] + 1;
    answer.resize(at + 5);
    answer.insert(answer.end(), {0xC0, 0x0C, 0, 1, 0, 1, 0, 0, 0, 60, 0, 4, 192, 0, 2, 77});
    return answer;
}

rt::Task<void> answering_resolver(rt::mpsc::Receiver<HomeDnsTcpQuery> queries,
                                  rt::mpsc::Sender<HomeDnsTcpAnswer> answers) {
    for (;;) {
        std::optional<HomeDnsTcpQuery> query = co_await queries.receive();
        if (!query) co_return;
        auto send = answers.send(HomeDnsTcpAnswer{local_answer(query->message), std::move(query->reservation)});
        auto sent = co_await std::move(send);
        if (!sent) co_return;
    }
}

rt::Task<std::expected<void, errors::ServiceError>> serve(tcpip::tcp::StackTcpStream stream) {
    admission::home_authorization::PeerSessionBinding binding;
    binding.session_expiry = rt::system_clock()->now() + std::chrono::hours(1);
    auto authorization = admission::home_authorization::create_active_home_authorization(
        rt::system_clock(), admission::home_authorization::HomeLeaseRecord{}, binding);
    auto [query_tx, query_rx] = rt::mpsc::channel<HomeDnsTcpQuery>(kHomeDnsTcpQuerySlots);
    auto [answer_tx, answer_rx] = rt::mpsc::channel<HomeDnsTcpAnswer>(kHomeDnsTcpAnswerSlots);
    auto resolver = rt::spawn(answering_resolver(std::move(query_rx), std::move(answer_tx)));
    HomeDnsReadBuffer client(std::make_shared<StackTcpDnsStream>(std::move(stream)));
    auto local = run_home_dns_tcp_local_io(authorization, testing::roomy_budget(), home_budget::new_home_device_share(),
                                           rt::CancellationToken(), std::move(client), std::move(query_tx),
                                           std::move(answer_rx), false);
    auto ended = co_await std::move(local);
    co_await resolver.join();
    co_return ended;
}

TEST(KernelPeerHomeDnsTcp, DigOverTcpIsAnsweredThroughTheStack) {
    auto opened = tcpip::test::open_tun_namespace("hd0", 1500);
    if (!opened) {
        if (opened.error().skip) GTEST_SKIP() << opened.error().reason;
        FAIL() << opened.error().reason;
    }
    tcpip::test::TunStackSettings settings;
    settings.stack.tcp_enabled = true;
    tcpip::test::TunStack stack(std::move(opened->tun), settings);

    test_support::ProgramResult dig;
    std::thread asking([&] {
        dig = test_support::run_program("/usr/sbin/ip",
                                        {"netns", "exec", opened->ns->name(), "dig", "+tcp", "+tries=1", "+time=10",
                                         "+noedns", "@203.0.113.53", "nas.home.test", "A"},
                                        {{"PATH", "/usr/sbin:/usr/bin:/sbin:/bin"}});
    });
    auto accepted = stack.accept(20s);
    if (!accepted) {
        asking.join();
        FAIL() << "no connection reached the stack:\n" << dig.out << dig.err;
    }
    rt::Runtime runtime{rt::Runtime::current_thread("dig-test")};
    auto served = runtime.block_on(serve(std::move(accepted->stream)));
    asking.join();
    ASSERT_TRUE(served.has_value());
    EXPECT_TRUE(served->has_value()) << errors::to_string(served->error());
    EXPECT_EQ(dig.status, 0) << dig.out << dig.err;
    EXPECT_NE(dig.out.find("192.0.2.77"), std::string::npos) << dig.out;
    EXPECT_NE(dig.out.find("status: NOERROR"), std::string::npos) << dig.out;
}

}  // namespace
}  // namespace korvane::mesh_vpn::userspace_gateway::home_dns::tcp
