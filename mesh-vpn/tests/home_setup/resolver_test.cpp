// The Home resolver probe: the fixed query, the answer rules, and the probe
// against in-test UDP and TCP responders on loopback that answer, bend or
// withhold their answers, and against a real unbound in a namespace.
#include "mesh_vpn/home_setup/resolver.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <asio/ip/tcp.hpp>
#include <asio/ip/udp.hpp>
#include <asio/read.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

#include "platform/runtime/runtime.hpp"
#include "support/co_assert.hpp"
#include "support/dns_messages.hpp"
#include "support/private_network.hpp"
#include "support/test_unbound.hpp"

namespace {

using namespace korvane::mesh_vpn::home_setup;
using korvane::platform::records::parse_ip_address;
using korvane::platform::records::SocketAddress;
using korvane::test_support::dns::Bytes;
using korvane::test_support::dns::from_hex;
namespace runtime = korvane::platform::runtime;
using namespace std::chrono_literals;
using Kind = HomeInventoryError::Kind;
using Outcome = ProbeOutcome;

// 29 bytes: a 12-byte DNS header that starts with the identifier, then a question of 17 bytes. The
// byte positions and cut lengths used below count from this layout.
constexpr std::string_view kQueryHex = "beef01000001000000000000076578616d706c6503636f6d0000010001";

// Copies the built query into the Bytes type that the helpers and responders work on.
Bytes query_bytes(std::uint16_t id) {
    const auto query = build_resolver_probe_query(id);
    return Bytes(query.begin(), query.end());
}

// The query turned into its answer: QR and RA set, one A record after the
// question.
Bytes answer_to(Bytes query, std::uint16_t flags = 0x8180) {
    // The flags are bytes 2 and 3, high byte first: 0x8180 becomes 0x81, 0x80.
    query[2] = static_cast<std::uint8_t>(flags >> 8);
    query[3] = static_cast<std::uint8_t>(flags);
    // Low byte of the answer count; the high byte is already zero in the query.
    query[7] = 1;
    const Bytes record = from_hex("c00c000100010000012c0004c0000250");
    // The record adds 16 bytes, so a 29-byte query becomes a 45-byte answer.
    query.insert(query.end(), record.begin(), record.end());
    return query;
}

// Works on its own copy, so the caller's message stays whole. Cutting to 28 drops just the last
// byte of the question.
Bytes first_bytes(Bytes bytes, std::size_t count) {
    bytes.resize(count);
    return bytes;
}

// DNS over TCP puts the message length in two bytes, high byte first, before the message. A
// 45-byte answer gets 0x00, 0x2d and is 47 bytes long on the wire; a message has to stay below
// 65536 bytes for the length to fit.
Bytes framed(const Bytes& message) {
    Bytes out{static_cast<std::uint8_t>(message.size() >> 8), static_cast<std::uint8_t>(message.size())};
    out.insert(out.end(), message.begin(), message.end());
    return out;
}

TEST(ResolverProbeQuery, IsTheFixedExampleComQuery) {
    EXPECT_EQ(korvane::test_support::dns::hex(query_bytes(0xbeef)), kQueryHex);
    // The identifier is written high byte first, whatever the byte order of the host.
    EXPECT_EQ(query_bytes(0x0102)[0], 0x01);
    EXPECT_EQ(query_bytes(0x0102)[1], 0x02);
}

TEST(ResolverProbeResponse, AnswerRules) {
    const Bytes query = query_bytes(0xbeef);
    // Starts from a fresh valid answer each time, so a row differs from the accepted one in a
    // single byte.
    const auto changed = [&](std::size_t at, std::uint8_t value) {
        Bytes bytes = answer_to(query);
        bytes[at] = value;
        return bytes;
    };
    struct Row {
        std::string name;
        Bytes response;
        bool valid;
    };
    // Of the flags, the accepted rows need only the top bit set and the low four bits zero: 0xfc70
    // passes, 0x8182 fails on its low bits and 0x0180 on its top bit. Position 1 is the
    // identifier's low byte, 5 that of the question count, 26 that of the question type (12 header
    // bytes and 13 name bytes put the type at 25 and 26). Position 13 is the first letter of the
    // name, after its length byte at 12; 'E' for 'e' fails, so the question has to match exactly,
    // case included.
    const std::vector<Row> rows = {
        {"an answer with one record", answer_to(query), true},
        {"the bare echoed question", answer_to(query, 0x8000), true},
        {"truncated (TC)", answer_to(query, 0x8380), true},
        {"opcode, AA and the reserved bits are not looked at", answer_to(query, 0xfc70), true},
        {"server failure", answer_to(query, 0x8182), false},
        {"name error", answer_to(query, 0x8183), false},
        {"QR clear", answer_to(query, 0x0180), false},
        {"another identifier", changed(1, 0xee), false},
        {"two questions", changed(5, 2), false},
        {"no question", changed(5, 0), false},
        {"the type changed to AAAA", changed(26, 28), false},
        {"the name's case changed", changed(13, 'E'), false},
        {"28 bytes", first_bytes(answer_to(query), 28), false},
        {"a header only", first_bytes(answer_to(query), 12), false},
        {"empty", {}, false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        const auto checked = check_resolver_probe_response(query, row.response);
        EXPECT_EQ(checked.has_value(), row.valid);
        if (!checked) {
            // All rejected rows give the same kind and text, so a caller cannot tell a wrong
            // identifier from a short message.
            EXPECT_EQ(checked.error().kind, ResolverExchangeError::Kind::InvalidData);
            EXPECT_EQ(checked.error().text, "invalid DNS response");
        }
    }
    // The length check stands apart from the content check. Its border is the DNS header size: 12
    // passes here, although the header-only row above is refused as a response.
    EXPECT_EQ(check_resolver_probe_response_length(11).error().text, "invalid DNS response length");
    EXPECT_TRUE(check_resolver_probe_response_length(12));
}

// What a responder sends back for a query; nothing: it stays silent (the
// TCP connection stays open).
using Reply = std::function<std::optional<Bytes>(const Bytes& query)>;

// A UDP socket and a TCP listener on one port of 127.0.0.1, each answering
// every query with its reply, on the calling runtime. Its tasks share its
// sockets, which it closes when dropped.
class LoopbackResponder {
public:
    // Has to run on a runtime, since it takes the current handle's executor. The sockets are bound
    // before the serving tasks are spawned, so address() is usable as soon as the constructor
    // returns and an early query waits in the socket.
    LoopbackResponder(Reply udp, std::optional<Reply> tcp) : state_(std::make_shared<State>()) {
        state_->udp_reply = std::move(udp);
        state_->tcp_reply = std::move(tcp);
        auto executor = runtime::Handle::current().executor();
        const auto loopback = asio::ip::make_address_v4("127.0.0.1");
        // UDP gets a free port from the system, then TCP tries to take the same number. If that
        // one is in use, the next round asks for another UDP port, up to 20 times.
        for (int attempt = 0; attempt < 20 && !port_; ++attempt) {
            // On a retry, emplace destroys the previous socket and so gives its port back.
            state_->udp.emplace(executor, asio::ip::udp::endpoint(loopback, 0));
            const auto port = state_->udp->local_endpoint().port();
            // Without a TCP reply no listener is opened, which is how a test gets a resolver that
            // speaks UDP only.
            if (!state_->tcp_reply) {
                port_ = port;
                break;
            }
            asio::ip::tcp::acceptor acceptor(executor);
            asio::error_code error;
            acceptor.open(asio::ip::tcp::v4());
            // A port in use is expected here, so bind reports through the error code instead of
            // throwing. The acceptor moves into the state only after it listens, so a failed round
            // leaves nothing there.
            acceptor.bind(asio::ip::tcp::endpoint(loopback, port), error);
            if (error) continue;
            acceptor.listen();
            state_->acceptor.emplace(std::move(acceptor));
            port_ = port;
        }
        if (!port_) throw std::runtime_error("no port free for UDP and TCP at once");
        runtime::spawn(serve_udp(state_));
        if (state_->acceptor) runtime::spawn(serve_tcp(state_));
    }
    // Closing makes the pending socket operations complete with an error, which is thrown at their
    // co_await and ends the serving loops. The state itself lives on until the last task lets go
    // of its pointer.
    ~LoopbackResponder() {
        asio::error_code ignored;
        state_->udp->close(ignored);
        if (state_->acceptor) state_->acceptor->close(ignored);
        for (auto& socket : state_->held)
            socket.close(ignored);
    }

    SocketAddress address() const { return {*parse_ip_address("127.0.0.1"), port_}; }

private:
    // Shared by the responder and its tasks, because a task may still be suspended on a socket
    // when the responder is destroyed.
    struct State {
        Reply udp_reply;
        std::optional<Reply> tcp_reply;
        std::optional<asio::ip::udp::socket> udp;
        std::optional<asio::ip::tcp::acceptor> acceptor;
        // TCP connections whose query got no reply. Keeping them here holds them open, so the
        // client waits instead of seeing the stream end.
        std::vector<asio::ip::tcp::socket> held;
    };

    // The pointer is taken by value so that the coroutine frame owns a share of the state across
    // each suspension.
    static runtime::Task<void> serve_udp(std::shared_ptr<State> state) {
        for (;;) {
            // Large enough for the biggest UDP datagram, and made anew each round because it is
            // shrunk to the received size.
            Bytes query(65535);
            asio::ip::udp::endpoint from;
            const auto got = co_await state->udp->async_receive_from(asio::buffer(query), from, asio::use_awaitable);
            query.resize(got);
            if (auto reply = state->udp_reply(query)) {
                co_await state->udp->async_send_to(asio::buffer(*reply), from, asio::use_awaitable);
            }
        }
    }

    // Takes one connection at a time and one query from each. It is spawned only if there is an
    // acceptor, which exists only with a TCP reply, so both may be dereferenced here.
    static runtime::Task<void> serve_tcp(std::shared_ptr<State> state) {
        for (;;) {
            auto socket = co_await state->acceptor->async_accept(asio::use_awaitable);
            std::array<std::uint8_t, 2> prefix{};
            co_await asio::async_read(socket, asio::buffer(prefix), asio::use_awaitable);
            // High byte first: 0x00, 0x1d announces a query of 29 bytes.
            Bytes query(static_cast<std::size_t>(prefix[0] << 8 | prefix[1]));
            co_await asio::async_read(socket, asio::buffer(query), asio::use_awaitable);
            // The reply goes out byte for byte, without a length added. Framing is left to the
            // reply function, so a test can send a false length or a cut stream.
            if (auto reply = (*state->tcp_reply)(query)) {
                // Written, then closed: the end of the stream is the end of the reply.
                co_await asio::async_write(socket, asio::buffer(*reply), asio::use_awaitable);
            } else {
                state->held.push_back(std::move(socket));
            }
        }
    }

    std::shared_ptr<State> state_;
    // Zero means no port found yet; the constructor's loop and its final check rely on that.
    std::uint16_t port_ = 0;
};

ResolverProbeRequest request_for(SocketAddress resolver, bool consent = true) {
    return {resolver, consent, 5s, 30s};
}

// Lets a dropped responder's tasks see their closed sockets and end.
runtime::Task<void> let_responders_end() {
    // On a single-threaded runtime the other tasks advance only while this one yields. A fixed
    // number of turns is used since the responder's tasks are not joined.
    for (int i = 0; i < 20; ++i)
        co_await runtime::yield_now();
}

runtime::Task<ResolverProbeResult> probe_loopback(runtime::Clock& clock, Reply udp, std::optional<Reply> tcp) {
    // Declared outside the block so that the result outlives the responder.
    std::optional<ResolverProbeResult> result;
    {
        // The block ends the responder's life after the probe has finished and before the yields
        // below; its tasks can end only once the sockets are closed.
        LoopbackResponder responder(std::move(udp), std::move(tcp));
        auto probe = probe_home_resolver(clock, request_for(responder.address()));
        result = co_await std::move(probe);
    }
    co_await let_responders_end();
    co_return std::move(*result);
}

std::optional<Bytes> valid(const Bytes& query) {
    return answer_to(query);
}

// The manual clock is never advanced in these cases, so a Failed outcome comes from the answer or
// the connection, not from a time limit.
TEST(ResolverProbe, OutcomesPerTransportAgainstLoopbackResponders) {
    struct Row {
        std::string name;
        Reply udp;
        std::optional<Reply> tcp;
        ResolverProbeOutcomes expected;
    };
    // Expected outcomes are given as UDP first, then TCP. The transports are judged separately: a
    // truncated UDP answer still counts as Answered while TCP fails.
    const std::vector<Row> rows = {
        {"both answer",
         valid,
         [](const Bytes& q) { return std::optional(framed(answer_to(q))); },
         {Outcome::Answered, Outcome::Answered}},
        {"server failure on both",
         [](const Bytes& q) { return std::optional(answer_to(q, 0x8182)); },
         [](const Bytes& q) { return std::optional(framed(answer_to(q, 0x8182))); },
         {Outcome::Failed, Outcome::Failed}},
        {"TC set over UDP, TCP length 11",
         [](const Bytes& q) { return std::optional(answer_to(q, 0x8380)); },
         [](const Bytes& q) {
             Bytes reply = framed(answer_to(q));
             reply[0] = 0;
             // The length now claims 11 bytes, one less than a DNS header, though the full answer
             // follows it.
             reply[1] = 11;
             return std::optional(reply);
         },
         {Outcome::Answered, Outcome::Failed}},
        {"28-byte answers",
         [](const Bytes& q) { return std::optional(first_bytes(answer_to(q), 28)); },
         [](const Bytes& q) { return std::optional(framed(first_bytes(answer_to(q), 28))); },
         {Outcome::Failed, Outcome::Failed}},
        {"another identifier, a stream that ends inside the answer",
         [](const Bytes& q) {
             Bytes reply = answer_to(q);
             // Flips all bits of the identifier's first byte, so it differs from whatever
             // identifier the probe chose.
             reply[0] ^= 0xff;
             return std::optional(reply);
         },
         [](const Bytes& q) {
             Bytes reply = framed(answer_to(q));
             // Two length bytes and 18 of the 45 bytes they announce; the connection then closes
             // in the middle of the answer.
             reply.resize(20);
             return std::optional(reply);
         },
         {Outcome::Failed, Outcome::Failed}},
        {"UDP only: no TCP listener", valid, std::nullopt, {Outcome::Answered, Outcome::Failed}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // A new runtime and clock for each row, so no task or timer carries over.
        runtime::Runtime rt(runtime::Runtime::current_thread());
        auto clock = runtime::ManualClock::create();
        const auto result = rt.block_on(probe_loopback(*clock, row.udp, row.tcp));
        // Three layers are opened in turn: whether the task ran to its end, whether the probe
        // accepted its configuration, and whether it has outcomes at all.
        ASSERT_TRUE(result);
        ASSERT_TRUE(result->has_value()) << to_string(result->error());
        ASSERT_TRUE(result->value().has_value());
        EXPECT_EQ(*result->value(), row.expected);
    }
}

runtime::Task<void> advance_when_asleep(std::shared_ptr<runtime::ManualClock> clock, std::size_t sleepers,
                                        runtime::Duration by) {
    // Advancing before the timers are set would not count towards them, so this waits until they
    // are registered. The loop has no limit of its own: the given number of sleepers has to be
    // reached.
    while (clock->sleepers() < sleepers)
        co_await runtime::yield_now();
    clock->advance(by);
}

// A responder that takes the query and never answers: each transport times
// out at its 5 s limit, not before; a probe bound shorter than that ends
// without outcomes.
TEST(ResolverProbe, SilentResolverTimesOutAtTheTransportLimit) {
    runtime::Runtime rt(runtime::Runtime::current_thread());
    const auto silent = [](const Bytes&) { return std::optional<Bytes>(); };
    const auto outcome = rt.block_on([&]() -> runtime::Task<void> {
        auto clock = runtime::ManualClock::create();
        // Held by pointer so that it can be dropped inside the coroutine, while the runtime still
        // turns and its tasks can end.
        auto responder = std::make_unique<LoopbackResponder>(silent, silent);
        // Spawned, not awaited, because this coroutine has to move the clock while the probe
        // sleeps.
        auto probe = runtime::spawn(probe_home_resolver(*clock, request_for(responder->address())));
        // Two transport limits and the overall bound.
        co_await advance_when_asleep(clock, 3, 4999ms);
        // With 4999 ms gone, a timer that fires too early gets fifty turns to end the probe and be
        // noticed.
        for (int i = 0; i < 50; ++i)
            co_await runtime::yield_now();
        EXPECT_FALSE(probe.is_finished());
        // 4999 + 1 ms reaches the 5 s limit exactly, far below the 30 s overall bound.
        clock->advance(1ms);
        const auto result = co_await probe.join();
        EXPECT_EQ(result->value(), (ResolverProbeOutcomes{Outcome::TimedOut, Outcome::TimedOut}));

        ResolverProbeRequest bounded = request_for(responder->address());
        // At 2 s neither transport has reached its 5 s limit, so the overall bound ends the probe;
        // the result is then an empty optional, not a pair of TimedOut.
        bounded.overall_bound = 2s;
        auto short_probe = runtime::spawn(probe_home_resolver(*clock, bounded));
        co_await advance_when_asleep(clock, 3, 2s);
        const auto cut = co_await short_probe.join();
        responder.reset();
        co_await let_responders_end();
        // Checked only after the responder is gone and its tasks had their turns, so a failure
        // here cannot skip that. The plain ASSERT macros use return, which a coroutine does not
        // allow.
        CO_ASSERT_TRUE(cut->has_value());
        EXPECT_FALSE(cut->value().has_value());
    }());
    ASSERT_TRUE(outcome) << outcome.error();
}

// The configuration faults come before any packet: a UDP socket on the
// resolver's address in a private namespace receives nothing.
TEST(ResolverProbe, ConfigurationFaultsSendNothing) {
    // The private namespace allows adding an address to loopback and binding port 53 without
    // touching the host's own resolver.
    const auto unavailable = korvane::test_support::in_private_network([] {
        runtime::Runtime rt(runtime::Runtime::current_thread());
        auto clock = runtime::ManualClock::create();
        korvane::test_support::ip({"addr", "add", "127.0.0.53/8", "dev", "lo"});
        asio::io_context io;
        asio::ip::udp::socket listener(io, asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.53"), 53));
        // Lets the receive at the end report an empty queue at once instead of waiting for a
        // datagram.
        listener.non_blocking(true);
        struct Row {
            std::string resolver;
            bool consent;
            runtime::Duration timeout;
            Kind error;
        };
        const std::vector<Row> rows = {
            {"127.0.0.53", false, 5s, Kind::LoopbackResolverConsentRequired},
            {"127.1.2.3", false, 5s, Kind::LoopbackResolverConsentRequired},
            {"::1", false, 5s, Kind::LoopbackResolverConsentRequired},
            {"127.0.0.53", true, 0s, Kind::ZeroProbeTimeout},
        };
        for (const auto& row : rows) {
            SCOPED_TRACE(row.resolver);
            ResolverProbeRequest request{{*parse_ip_address(row.resolver), 53}, row.consent, row.timeout, 30s};
            const auto result = rt.block_on(probe_home_resolver(*clock, request));
            ASSERT_TRUE(result);
            ASSERT_FALSE(result->has_value());
            EXPECT_EQ(result->error().kind, row.error);
        }
        std::array<std::uint8_t, 64> datagram{};
        asio::error_code error;
        listener.receive(asio::buffer(datagram), 0, error);
        // would_block means that no datagram was queued on the listener.
        EXPECT_EQ(error, asio::error::would_block);
    });
    if (!unavailable.empty()) GTEST_SKIP() << unavailable;
}

// A real resolver on a home-network address: unbound with a local record
// answers over both transports, and over UDP only once TCP is off.
TEST(KernelPeerResolverProbe, UnboundAnswersOverUdpAndTcp) {
    const auto unavailable = korvane::test_support::in_private_network([] {
        korvane::test_support::add_quiet_veth();
        korvane::test_support::ip({"addr", "add", "192.0.2.53/24", "dev", "kv0"});
        // The same probe runs twice, and only the do-tcp line differs, so a changed TCP outcome
        // can be traced to it.
        for (const bool tcp : {true, false}) {
            SCOPED_TRACE(tcp ? "UDP and TCP" : "UDP only");
            korvane::test_support::TestUnbound::Options options;
            options.address = "192.0.2.53";
            // The local record lets unbound answer the fixed example.com query itself, without
            // asking another server.
            options.server_lines =
                std::string("  local-data: \"example.com. 300 IN A 192.0.2.80\"\n") + (tcp ? "" : "  do-tcp: no\n");
            std::string why;
            const auto unbound = korvane::test_support::TestUnbound::start(options, why);
            // Leaves only the lambda, as a skip for a missing unbound; the check after it handles
            // a missing namespace.
            if (!unbound) GTEST_SKIP() << why;
            runtime::Runtime rt(runtime::Runtime::current_thread());
            auto clock = runtime::ManualClock::create();
            const auto result =
                rt.block_on(probe_home_resolver(*clock, request_for({*parse_ip_address("192.0.2.53"), 53}, false)));
            ASSERT_TRUE(result && result->has_value() && result->value().has_value());
            EXPECT_EQ(*result->value(),
                      (ResolverProbeOutcomes{Outcome::Answered, tcp ? Outcome::Answered : Outcome::Failed}));
        }
    });
    if (!unavailable.empty()) GTEST_SKIP() << unavailable;
}

}  // namespace
