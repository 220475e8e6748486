// The Home multicast DNS exchange against avahi-daemon publishing
// "printer.local" on the far end of a veth, in namespaces of the test's own.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "mesh_vpn/mdns/home_exchange/home_mdns_exchange.hpp"
#include "platform/runtime/clock.hpp"
#include "platform/runtime/runtime.hpp"
#include "support/isolated_host.hpp"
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

}  // namespace
