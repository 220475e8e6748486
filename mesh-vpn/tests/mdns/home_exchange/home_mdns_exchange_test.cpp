// The Home multicast DNS exchange against avahi-daemon publishing
// "printer.local" on the far end of a veth, in namespaces of the test's own,
// and against a python responder that sends what a case asks for: answers
// with another ID, from another port or from outside the approved networks,
// oversized ones, a run of unusable datagrams, or a pause while the test
// changes the interface or cancels the authorization.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <array>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <asio/ip/udp.hpp>
#include <asio/redirect_error.hpp>
#include <asio/use_awaitable.hpp>

#include "mesh_vpn/mdns/home_exchange/home_mdns_exchange.hpp"
#include "platform/runtime/clock.hpp"
#include "platform/runtime/runtime.hpp"
#include "support/eventually.hpp"
#include "support/isolated_host.hpp"
#include "support/run_program.hpp"
#include "support/test_avahi.hpp"

namespace {

namespace mdns = korvane::mesh_vpn::mdns;
namespace authz = korvane::mesh_vpn::admission::home_authorization;
using korvane::platform::runtime::Runtime;
using korvane::platform::runtime::Task;
using Addresses = mdns::HomeMdnsInterfaceAddresses;
using Read = std::expected<Addresses, korvane::mesh_vpn::errors::ServiceError>;

std::vector<std::uint8_t> printer_query(std::uint16_t qtype) {
    std::vector<std::uint8_t> query{0x12, 0x34, 0x01, 0x00, 0, 1, 0, 0, 0, 0, 0, 0};
    for (std::string_view label : {"printer", "local"}) {
        query.push_back(static_cast<std::uint8_t>(label.size()));
        query.insert(query.end(), label.begin(), label.end());
    }
    query.insert(query.end(), {0, 0, static_cast<std::uint8_t>(qtype), 0, 1});
    return query;
}

// Gives the listed snapshots in turn, then the last one again.
class ScriptedReader final : public mdns::HomeMdnsAddressReader {
public:
    explicit ScriptedReader(std::vector<Read> reads) : reads_(std::move(reads)) {}
    Task<Read> read(std::string_view) override {
        Read next = reads_.at(std::min(calls_, reads_.size() - 1));
        ++calls_;
        co_return next;
    }

private:
    std::vector<Read> reads_;
    std::size_t calls_ = 0;
};

struct AnswerRecord {
    std::uint32_t ttl = 0;
    std::vector<std::uint8_t> data;
};

// The records of an uncompressed answer to `query`.
std::vector<AnswerRecord> records_of(const std::vector<std::uint8_t>& query, const std::vector<std::uint8_t>& answer) {
    std::vector<AnswerRecord> records;
    const std::size_t name = query.size() - 12 - 4;
    std::size_t at = query.size();
    const std::size_t count = static_cast<std::size_t>(answer.at(6) << 8 | answer.at(7));
    for (std::size_t i = 0; i < count; ++i) {
        at += name + 4;
        AnswerRecord record;
        record.ttl = static_cast<std::uint32_t>(answer.at(at) << 24 | answer.at(at + 1) << 16 | answer.at(at + 2) << 8 |
                                                answer.at(at + 3));
        const std::size_t length = static_cast<std::size_t>(answer.at(at + 4) << 8 | answer.at(at + 5));
        at += 6;
        record.data.assign(answer.begin() + static_cast<std::ptrdiff_t>(at),
                           answer.begin() + static_cast<std::ptrdiff_t>(at + length));
        at += length;
        records.push_back(std::move(record));
    }
    return records;
}

TEST(HomeMdnsExchange, AvahiAnswersThroughTheSelectedInterface) {
    if (!korvane::test_support::avahi_installed()) GTEST_SKIP() << "avahi-daemon is not installed";
    const std::string refused = korvane::test_support::in_isolated_host([] {
        const pid_t avahi = korvane::test_support::start_avahi();
        ASSERT_GT(avahi, 0);
        Runtime runtime(Runtime::current_thread());
        auto clock = korvane::platform::runtime::system_clock();
        const auto authorization = authz::create_active_home_authorization(clock, {}, {});
        const std::vector<korvane::platform::records::IpNetwork> approved{{asio::ip::make_address("192.0.2.0"), 24},
                                                                          {asio::ip::make_address("2001:db8::"), 64}};
        const auto scope = mdns::build_home_mdns_scope("kv0", approved);
        const auto query = printer_query(1);
        mdns::CurrentInterfaceAddressReader reader;

        // avahi answers once it has claimed its host name.
        std::optional<std::vector<std::uint8_t>> answer;
        for (int attempt = 0; attempt < 15 && !answer; ++attempt) {
            auto exchange = mdns::run_home_mdns_exchange(query, scope, reader, authorization);
            auto result = runtime.block_on(
                korvane::platform::runtime::timeout(*clock, std::chrono::seconds(1), std::move(exchange)));
            if (result && *result && **result) answer = ***result;
        }
        korvane::test_support::stop_avahi(avahi);
        ASSERT_TRUE(answer) << "no answer from avahi";
        const auto records = records_of(query, *answer);
        ASSERT_FALSE(records.empty());
        for (const AnswerRecord& record : records) {
            EXPECT_LE(record.ttl, 10u);
            ASSERT_EQ(record.data.size(), 4u);
            EXPECT_NE(record.data[0], 169);
        }
        EXPECT_EQ(records[0].data, (std::vector<std::uint8_t>{192, 0, 2, 1}));
        EXPECT_EQ((*answer)[0], 0x12);
        EXPECT_EQ((*answer)[1], 0x34);
    });
    if (!refused.empty()) GTEST_SKIP() << refused;
}

TEST(HomeMdnsExchange, ReaderOutcomesBeforeAnyLane) {
    Runtime runtime(Runtime::current_thread());
    auto clock = korvane::platform::runtime::system_clock();
    const auto authorization = authz::create_active_home_authorization(clock, {}, {});
    const auto scope = mdns::build_home_mdns_scope("lo", {});
    const auto query = printer_query(1);
    struct Case {
        const char* what;
        Read read;
        std::string text;
    };
    const std::vector<Case> cases{
        {"neither address", Addresses{},
         "security validation failed: Home multicast DNS has no selected interface address"},
        {"reader failed",
         std::unexpected(korvane::mesh_vpn::errors::ServiceError{
             korvane::mesh_vpn::errors::ServiceError::State{mdns::home_mdns_interface_error()}}),
         "security validation failed: Home multicast DNS interface requires review: service state error: Home "
         "multicast DNS requires interface change notifications"},
    };
    for (const Case& c : cases) {
        ScriptedReader reader({c.read});
        auto joined = runtime.block_on(mdns::run_home_mdns_exchange(query, scope, reader, authorization));
        ASSERT_TRUE(joined) << c.what;
        const auto& result = *joined;
        ASSERT_FALSE(result) << c.what;
        EXPECT_EQ(korvane::mesh_vpn::errors::to_string(result.error()), c.text) << c.what;
    }
}

TEST(HomeMdnsExchange, MulticastQueryIsQuestionOnly) {
    auto query = printer_query(28);
    query[2] = 0x01;  // RD
    query[14] = 'R';  // "pRinter"
    const auto built = mdns::build_home_mdns_query(query);
    ASSERT_TRUE(built);
    auto expected = printer_query(28);
    expected[2] = 0;
    EXPECT_EQ(*built, expected);
    auto mx = printer_query(15);
    EXPECT_FALSE(mdns::build_home_mdns_query(mx));
}

// A responder on kv1 of the router namespace, joined to the IPv4 group. For
// each query it takes, in turn, it runs the next plan: a list of steps, each
// either "hold" (tell the test on 192.0.2.2:<signal port> that it has the
// query and wait for its word) or [source address, source port, ID xor,
// size (0: as small as it comes), address, count]: `count` answers to the
// query with one A record of `address`, padded to `size` bytes with a NULL
// record. It gives up after 10 s without a query or the test's word.
constexpr std::string_view kResponderScript = R"(
import json,socket,struct,sys
plans=json.loads(sys.argv[1])
signal=('192.0.2.2',int(sys.argv[2]))
def sock(addr,port):
    s=socket.socket(socket.AF_INET,socket.SOCK_DGRAM)
    s.setsockopt(socket.SOL_SOCKET,socket.SO_REUSEADDR,1)
    s.bind((addr,port))
    return s
def answer(q,flip,size,addr):
    a=bytes([q[0]^flip,q[1],0x84,0,0,1,0,2 if size else 1,0,0,0,0])+q[12:]
    a+=bytes([0xc0,0x0c,0,1,0,1,0,0,0,120,0,4])+socket.inet_aton(addr)
    if size:
        pad=size-len(a)-12
        a+=bytes([0xc0,0x0c,0,10,0,1,0,0,0,120])+struct.pack('!H',pad)+bytes(pad)
    return a
group=sock('0.0.0.0',5353)
group.settimeout(10)
group.setsockopt(socket.IPPROTO_IP,socket.IP_ADD_MEMBERSHIP,socket.inet_aton('224.0.0.251')+socket.inet_aton('192.0.2.1'))
senders={}
open('/run/responder-ready','w').close()
for plan in plans:
    q,client=group.recvfrom(4096)
    for step in plan:
        if step=='hold':
            s=sock('192.0.2.1',0)
            s.settimeout(10)
            s.sendto(b'held',signal)
            s.recvfrom(16)
            continue
        addr,port,flip,size,address,count=step
        if (addr,port) not in senders:
            senders[(addr,port)]=sock(addr,port)
        for _ in range(count):
            senders[(addr,port)].sendto(answer(q,flip,size,address),client)
)";

// Runs the responder with `plans` (a JSON list) until it has served them all.
class PlannedResponder {
public:
    PlannedResponder(std::string plans, std::uint16_t signal_port) {
        std::filesystem::remove("/run/responder-ready");
        thread_ = std::thread([this, plans = std::move(plans), signal_port] {
            result_ =
                korvane::test_support::run_program("/bin/ip",
                                                   {"netns", "exec", "router", "python3", "-c",
                                                    std::string(kResponderScript), plans, std::to_string(signal_port)},
                                                   {{"PATH", "/usr/sbin:/usr/bin:/sbin:/bin"}});
        });
        ready_ = korvane::test_support::eventually([] { return std::filesystem::exists("/run/responder-ready"); });
    }
    ~PlannedResponder() {
        if (thread_.joinable()) thread_.join();
    }
    bool ready() const { return ready_; }
    korvane::test_support::ProgramResult finish() {
        thread_.join();
        return result_;
    }

private:
    std::thread thread_;
    korvane::test_support::ProgramResult result_;
    bool ready_ = false;
};

std::string result_text(const std::expected<std::vector<std::uint8_t>, korvane::mesh_vpn::errors::ServiceError>& result,
                        const std::vector<std::uint8_t>& query) {
    if (!result) return korvane::mesh_vpn::errors::to_string(result.error());
    std::string text;
    for (const AnswerRecord& record : records_of(query, *result)) {
        if (!text.empty()) text += " ";
        for (std::size_t i = 0; i < record.data.size(); ++i)
            text += (i ? "." : "") + std::to_string(record.data[i]);
    }
    return text;
}

TEST(HomeMdnsExchange, KernelPeerResponderCasesOnTheIpv4Lane) {
    const std::string refused = korvane::test_support::in_isolated_host([] {
        korvane::test_support::ip({"-n", "router", "addr", "add", "198.51.100.7/32", "dev", "kv1"});
        struct Case {
            const char* what;
            std::string plan;
            std::string result;
        };
        const std::string good = R"(["192.0.2.1",5353,0,0,"192.0.2.1",1])";
        const std::string limit = "VPN protocol error: Home multicast DNS datagram limit reached";
        const std::vector<Case> cases{
            {"another ID first", R"(["192.0.2.1",5353,1,0,"10.0.0.9",1],)" + good, "192.0.2.1"},
            {"another port first", R"(["192.0.2.1",5354,0,0,"10.0.0.9",1],)" + good, "192.0.2.1"},
            {"outside the approved networks first", R"(["198.51.100.7",5353,0,0,"10.0.0.9",1],)" + good, "192.0.2.1"},
            {"4,097 bytes first", R"(["192.0.2.1",5353,0,4097,"10.0.0.9",1],)" + good, "192.0.2.1"},
            {"exactly 4,096 bytes", R"(["192.0.2.1",5353,0,4096,"10.0.0.96",1],)" + good, "10.0.0.96"},
            {"63 unusable datagrams first", R"(["192.0.2.1",5353,1,0,"10.0.0.9",63],)" + good, "192.0.2.1"},
            {"64 unusable datagrams first", R"(["192.0.2.1",5353,1,0,"10.0.0.9",64],)" + good, limit},
        };
        std::string plans = "[";
        for (const Case& c : cases)
            plans += (plans.size() > 1 ? ",[" : "[") + c.plan + "]";
        plans += "]";

        Runtime runtime(Runtime::current_thread());
        auto clock = korvane::platform::runtime::system_clock();
        const auto authorization = authz::create_active_home_authorization(clock, {}, {});
        const std::vector<korvane::platform::records::IpNetwork> approved{{asio::ip::make_address("192.0.2.0"), 24}};
        const auto scope = mdns::build_home_mdns_scope("kv0", approved);
        const auto query = printer_query(1);
        mdns::CurrentInterfaceAddressReader reader;
        PlannedResponder responder(plans, 9);
        ASSERT_TRUE(responder.ready());
        for (const Case& c : cases) {
            auto exchange = mdns::run_home_mdns_exchange(query, scope, reader, authorization);
            // Only a safety net: every case ends on its own datagrams.
            auto bounded = korvane::platform::runtime::timeout(*clock, std::chrono::seconds(5), std::move(exchange));
            auto joined = runtime.block_on(std::move(bounded));
            ASSERT_TRUE(joined && *joined) << c.what << ": the exchange did not end";
            EXPECT_EQ(result_text(**joined, query), c.result) << c.what;
        }
        const auto served = responder.finish();
        EXPECT_EQ(served.status, 0) << served.err;
    });
    if (!refused.empty()) GTEST_SKIP() << refused;
}

// Waits for the responder's word that it holds the query, runs `act`, and
// tells it to go on.
Task<void> when_query_held(asio::ip::udp::socket& signal, std::function<void()> act) {
    std::error_code error;
    co_await signal.async_wait(asio::socket_base::wait_read, asio::redirect_error(asio::use_awaitable, error));
    std::array<char, 16> word{};
    asio::ip::udp::endpoint from;
    signal.receive_from(asio::buffer(word), from, 0, error);
    act();
    signal.send_to(asio::buffer("go", 2), from, 0, error);
}

TEST(HomeMdnsExchange, KernelPeerInterfaceChangeAndCancellationWhileWaiting) {
    const std::string refused = korvane::test_support::in_isolated_host([] {
        Runtime runtime(Runtime::current_thread());
        auto clock = korvane::platform::runtime::system_clock();
        const std::vector<korvane::platform::records::IpNetwork> approved{{asio::ip::make_address("192.0.2.0"), 24}};
        const auto scope = mdns::build_home_mdns_scope("kv0", approved);
        const auto query = printer_query(1);
        mdns::CurrentInterfaceAddressReader reader;
        asio::ip::udp::socket signal(runtime.handle().executor(),
                                     asio::ip::udp::endpoint(asio::ip::make_address("192.0.2.2"), 0));
        const std::string answer = R"(["192.0.2.1",5353,0,0,"192.0.2.1",1])";
        PlannedResponder responder("[[\"hold\"," + answer + "],[\"hold\"," + answer + "]]",
                                   signal.local_endpoint().port());
        ASSERT_TRUE(responder.ready());

        struct Case {
            const char* what;
            std::function<void(const authz::HomeAuthorization&)> act;
            std::string result;
        };
        const std::vector<Case> cases{
            {"the authorization is cancelled",
             [](const auto& authorization) { authz::cancel_home_authorization(authorization); },
             "service state error: Home multicast DNS query was cancelled"},
            // The interface's first IPv4 address becomes 192.0.2.3; the
            // socket's address stays, second, so the answer still arrives.
            {"the interface address changes",
             [](const auto&) {
                 korvane::test_support::ip_batch({"addr del 192.0.2.2/24 dev kv0", "addr add 192.0.2.3/24 dev kv0",
                                                  "addr add 192.0.2.2/24 dev kv0"});
             },
             "security validation failed: Home multicast DNS interface changed"},
        };
        for (const Case& c : cases) {
            const auto authorization = authz::create_active_home_authorization(clock, {}, {});
            auto watcher = runtime.spawn(when_query_held(signal, [&] { c.act(authorization); }));
            auto exchange = mdns::run_home_mdns_exchange_authorized(query, scope, reader, authorization);
            auto bounded = korvane::platform::runtime::timeout(*clock, std::chrono::seconds(5), std::move(exchange));
            auto joined = runtime.block_on(std::move(bounded));
            ASSERT_TRUE(joined && *joined) << c.what << ": the exchange did not end";
            EXPECT_EQ(result_text(**joined, query), c.result) << c.what;
            (void)runtime.block_on(watcher.join());
        }
        const auto served = responder.finish();
        EXPECT_EQ(served.status, 0) << served.err;
    });
    if (!refused.empty()) GTEST_SKIP() << refused;
}

TEST(HomeMdnsExchange, KernelPeerIpv6OnlyInterfaceAsksAvahiOnOneLane) {
    if (!korvane::test_support::avahi_installed()) GTEST_SKIP() << "avahi-daemon is not installed";
    const std::string refused = korvane::test_support::in_isolated_host([] {
        korvane::test_support::ip({"-4", "addr", "flush", "dev", "kv0"});
        korvane::test_support::ip({"addr", "add", "fe80::2/64", "dev", "kv0", "nodad"});
        const pid_t avahi = korvane::test_support::start_avahi();
        ASSERT_GT(avahi, 0);
        Runtime runtime(Runtime::current_thread());
        auto clock = korvane::platform::runtime::system_clock();
        const auto authorization = authz::create_active_home_authorization(clock, {}, {});
        const std::vector<korvane::platform::records::IpNetwork> approved{{asio::ip::make_address("192.0.2.0"), 24},
                                                                          {asio::ip::make_address("2001:db8::"), 64}};
        const auto scope = mdns::build_home_mdns_scope("kv0", approved);
        const auto query = printer_query(28);
        mdns::CurrentInterfaceAddressReader reader;

        auto addresses = runtime.block_on(reader.read("kv0"));
        ASSERT_TRUE(addresses && *addresses);
        EXPECT_FALSE((*addresses)->ipv4);
        ASSERT_TRUE((*addresses)->ipv6);
        EXPECT_EQ((*addresses)->ipv6->address, asio::ip::make_address_v6("fe80::2%kv0"));

        std::optional<std::vector<std::uint8_t>> answer;
        for (int attempt = 0; attempt < 15 && !answer; ++attempt) {
            auto exchange = mdns::run_home_mdns_exchange(query, scope, reader, authorization);
            auto result = runtime.block_on(
                korvane::platform::runtime::timeout(*clock, std::chrono::seconds(1), std::move(exchange)));
            if (result && *result && **result) answer = ***result;
        }
        korvane::test_support::stop_avahi(avahi);
        ASSERT_TRUE(answer) << "no answer from avahi";
        // Once kv1's link-local address has passed duplicate detection avahi
        // publishes it too; the client gets the global address alone.
        const auto records = records_of(query, *answer);
        ASSERT_EQ(records.size(), 1u);
        EXPECT_LE(records[0].ttl, 10u);
        const std::vector<std::uint8_t> global{0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
        EXPECT_EQ(records[0].data, global);
    });
    if (!refused.empty()) GTEST_SKIP() << refused;
}

}  // namespace
