#include "mesh_vpn/userspace_gateway/home_dns/answer_delivery.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <vector>

#include "userspace_gateway/home_dns/tcp/resolver_rig.hpp"

namespace korvane::mesh_vpn::userspace_gateway::home_dns {
namespace {

using namespace tcp::testing;
using Outcome = std::expected<Bytes, errors::ServiceError>;

Bytes reply(Bytes query, std::uint8_t code) {
    query[2] |= 0x80;
    query[3] = static_cast<std::uint8_t>(0x80 | code);
    return query;
}

// A matching answer of exactly `size` bytes: one TXT record after the question.
Bytes answer_of_size(const Bytes& query, std::size_t size) {
    Bytes answer = reply(query, 0);
    answer[7] = 1;
    const std::size_t rdata = size - answer.size() - 12;
    answer.insert(answer.end(), {0xC0, 0x0C, 0, 16, 0, 1, 0, 0, 0, 60, static_cast<std::uint8_t>(rdata >> 8),
                                 static_cast<std::uint8_t>(rdata)});
    for (std::size_t left = rdata; left > 0;) {
        const std::size_t text = std::min<std::size_t>(left - 1, 255);
        answer.push_back(static_cast<std::uint8_t>(text));
        answer.insert(answer.end(), text, 'a');
        left -= text + 1;
    }
    return answer;
}

struct DeliveryRig {
    DeliveryRig() {
        auto [sender, receiver] = rt::mpsc::channel<tcp::HomeDnsTcpAnswer>(1);
        answers.emplace(std::move(receiver));
        context.emplace(HomeDnsDeliveryContext{rig.authorization, rig.cancel, nullptr, rig.store, std::move(sender)});
    }

    // The delivery's result and the answer the client side got, if any.
    std::pair<std::string, std::optional<Bytes>> deliver(const Bytes& query, Outcome outcome, bool token = true) {
        auto reservation = home_budget::reserve_home_flow_budget(rig.budget, rig.device);
        EXPECT_TRUE(reservation);
        HomeDnsAnsweredQuery asked{std::make_shared<const Bytes>(query), std::nullopt, std::move(*reservation)};
        if (token) asked.token = HomeDnsObservationToken{++rig.store->issued, home_runtime::HomeDnsTransport::Tcp};
        auto done = rig.f.runtime.block_on(deliver_home_dns_outcome(*context, std::move(asked), std::move(outcome)));
        std::optional<Bytes> got;
        if (answers)
            if (auto answer = answers->try_receive()) got = std::move(answer->message);
        return {done && *done ? "ok" : errors::to_string(done->error()), got};
    }

    ResolverRig rig;
    std::optional<rt::mpsc::Receiver<tcp::HomeDnsTcpAnswer>> answers;
    std::optional<HomeDnsDeliveryContext> context;
};

TEST(HomeDnsAnswerDelivery, OutcomesAreRecordedAndAnswered) {
    const Bytes query = dns_query(0x1234, "nas.home.test");
    Bytes other_question = dns_query(0x1234, "tv.home.test");
    using errors::ServiceError;
    struct Row {
        const char* name;
        Outcome outcome;
        std::optional<Bytes> answer;  // none: a local server failure
        std::optional<HomeDnsOutcome> recorded;
    };
    const Row rows[] = {
        {"name error", reply(query, 3), reply(query, 3), HomeDnsOutcome{3, false, std::nullopt}},
        {"server failure", reply(query, 2), reply(query, 2), HomeDnsOutcome{2, true, HomeDnsFailure::ErrorResponse}},
        {"another question", reply(other_question, 0), std::nullopt,
         HomeDnsOutcome{std::nullopt, true, HomeDnsFailure::Protocol}},
        {"time-out", std::unexpected(ServiceError{ServiceError::ConnectionTimeout{"Home DNS resolver"}}), std::nullopt,
         HomeDnsOutcome{std::nullopt, true, HomeDnsFailure::Timeout}},
        {"transport", std::unexpected(ServiceError{ServiceError::Io{errors::IoError::from_errno(ECONNRESET)}}),
         std::nullopt, HomeDnsOutcome{std::nullopt, true, HomeDnsFailure::Transport}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        DeliveryRig d;
        const auto [result, answer] = d.deliver(query, row.outcome);
        EXPECT_EQ(result, "ok");
        ASSERT_TRUE(answer);
        if (row.answer) {
            EXPECT_EQ(*answer, *row.answer) << "delivered unchanged";
        } else {
            // The query's ID, opcode and RD, QR and RA set, the question, no records.
            EXPECT_EQ(*answer, *dns::build_dns_server_failure(query));
            EXPECT_EQ((*answer)[2], 0x81);
            EXPECT_EQ((*answer)[3], 0x82);
        }
        ASSERT_EQ(d.rig.store->records.size(), 1u);
        EXPECT_EQ(d.rig.store->records[0].second, *row.recorded);
    }
}

TEST(HomeDnsAnswerDelivery, WhatEndsTheLoop) {
    const Bytes query = dns_query(7, "nas.home.test");
    {
        SCOPED_TRACE("another kind of error");
        DeliveryRig d;
        const auto [result, answer] =
            d.deliver(query, std::unexpected(errors::ServiceError{errors::ServiceError::State{"broken"}}));
        EXPECT_EQ(result, "service state error: broken");
        EXPECT_FALSE(answer);
    }
    {
        SCOPED_TRACE("the client side gone");
        DeliveryRig d;
        d.answers.reset();
        EXPECT_EQ(d.deliver(query, reply(query, 0)).first, "service state error: Home DNS response consumer closed");
    }
    {
        SCOPED_TRACE("cancelled");
        DeliveryRig d;
        d.rig.cancel.cancel();
        EXPECT_EQ(d.deliver(query, reply(query, 0)).first, "service state error: Home DNS forwarding was cancelled");
    }
    {
        // No DNS message is that long: the answer check fails it before the
        // observer's framing is looked at.
        SCOPED_TRACE("an answer too large for any frame");
        DeliveryRig d;
        d.context->observer = d.rig.observe();
        const Bytes largest = answer_of_size(query, 65'535);
        EXPECT_EQ(d.deliver(query, largest, false).second, largest);
        const Bytes huge = answer_of_size(query, 65'536);
        ASSERT_EQ(huge.size(), 65'536u);
        const auto [result, answer] = d.deliver(query, huge, false);
        EXPECT_EQ(result, "ok");
        ASSERT_TRUE(answer);
        EXPECT_EQ(*answer, *dns::build_dns_server_failure(query));
    }
}

TEST(HomeDnsAnswerDelivery, AQueryWithoutATokenIsAnsweredAlike) {
    const Bytes query = dns_query(7, "nas.home.test");
    DeliveryRig d;
    const auto [result, answer] =
        d.deliver(query, std::unexpected(errors::ServiceError{errors::ServiceError::ConnectionTimeout{"x"}}), false);
    EXPECT_EQ(result, "ok");
    ASSERT_TRUE(answer);
    EXPECT_EQ(*answer, *dns::build_dns_server_failure(query));
    EXPECT_TRUE(d.rig.store->records.empty());
}

}  // namespace
}  // namespace korvane::mesh_vpn::userspace_gateway::home_dns
