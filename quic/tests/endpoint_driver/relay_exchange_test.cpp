// Our client over real UDP against the test relay on loopback: the endpoint
// driver, the connection driver and the handles together. Echoes of 10 MiB
// on both stream kinds (also through a lossy, reordering, duplicating
// proxy), openers waiting for stream credit, opens and writes that do not
// wait, reads to the end by looks that do not wait, the peer's STOP_SENDING,
// a send handle dropped half-written, a waiting write dropped, whole-stream
// reads at their limit, received chunks held while every receive area is
// held, an IPv6 socket reaching an IPv4 relay, and what connections see
// once the endpoint driver is gone.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/runtime/runtime.hpp"
#include "quic/driver/stream_handles.hpp"
#include "quic/endpoint_driver/quic_endpoint.hpp"
#include "support/driven_client.hpp"
#include "testbed/fixture/relay_fixture.hpp"

namespace korvane::quic {
namespace {

namespace rt = platform::runtime;
using driver::QuicConnectionHandle;
using driver::RecvStreamHandle;
using driver::SendStreamHandle;
using endpoint_driver::QuicEndpoint;
using testbed::fixture::RelayFixture;
using testbed::fixture::RelayFixtureOptions;

using Bytes = std::vector<std::uint8_t>;
constexpr std::size_t kEchoBytes = 10u << 20;

RelayFixtureOptions no_credit() {
    RelayFixtureOptions options;
    options.scenario = testbed::server::no_stream_credit();
    return options;
}

// No flow-control credit beyond the first 4 MiB.
RelayFixtureOptions silent_after_handshake() {
    RelayFixtureOptions options;
    options.scenario.silence = testbed::server::Silence::AfterHandshake;
    return options;
}

// Writes `data` lent (the stream copies it) or shared (the stream keeps
// views of it), then finishes the stream.
rt::Task<bool> write_and_finish(SendStreamHandle send, std::shared_ptr<const Bytes> data, bool shared) {
    auto writing =
        shared ? send.write_all_stream(SharedBytes::view(data, 0, data->size())) : send.write_all_stream(*data);
    auto written = co_await std::move(writing);
    if (!written) {
        ADD_FAILURE() << "write failed: " << written.error().to_string();
        co_return false;
    }
    co_return send.finish_send_stream().has_value();
}

// Reads the echo from `back` while `writer` sends; what came back.
rt::Task<Bytes> collect_echo(RecvStreamHandle back, rt::JoinHandle<bool> writer, std::size_t size) {
    auto bytes = co_await back.read_stream_to_end(size);
    auto wrote = co_await writer.join();
    EXPECT_TRUE(wrote && *wrote);
    if (!bytes) {
        ADD_FAILURE() << bytes.error().to_string();
        co_return Bytes{};
    }
    co_return std::move(*bytes);
}

rt::Task<Bytes> bidi_echo(QuicConnectionHandle connection, std::shared_ptr<const Bytes> data, bool shared) {
    auto stream = co_await connection.open_bi_stream();
    if (!stream) {
        ADD_FAILURE() << stream.error().to_string();
        co_return Bytes{};
    }
    auto writer = rt::spawn(write_and_finish(std::move(stream->first), data, shared));
    co_return co_await collect_echo(std::move(stream->second), std::move(writer), data->size());
}

rt::Task<Bytes> uni_echo(QuicConnectionHandle connection, std::shared_ptr<const Bytes> data, bool shared) {
    auto stream = co_await connection.open_uni_stream();
    if (!stream) {
        ADD_FAILURE() << stream.error().to_string();
        co_return Bytes{};
    }
    auto writer = rt::spawn(write_and_finish(std::move(*stream), data, shared));
    auto incoming = co_await connection.accept_uni_stream();
    if (!incoming) {
        ADD_FAILURE() << incoming.error().to_string();
        co_return Bytes{};
    }
    co_return co_await collect_echo(std::move(*incoming), std::move(writer), data->size());
}

class RelayExchange : public ::testing::Test {
protected:
    ~RelayExchange() override { runtime_.shutdown(); }

    // Starts the relay and our endpoint; false when the relay could not
    // start.
    bool start(RelayFixtureOptions options, int socket_fd = -1) {
        auto fixture = RelayFixture::start(std::move(options));
        if (!fixture) {
            ADD_FAILURE() << fixture.error();
            return false;
        }
        fixture_ = std::move(*fixture);
        if (socket_fd < 0) socket_fd = test::loopback_udp_socket();
        auto endpoint = QuicEndpoint::create_endpoint(test::client_endpoint_settings(), socket_fd, binding_);
        if (!endpoint) {
            ADD_FAILURE() << endpoint.error().message();
            return false;
        }
        endpoint_.emplace(std::move(*endpoint));
        endpoint_->set_default_client_config(test::relay_client_settings());
        return true;
    }

    std::optional<QuicConnectionHandle> connect() {
        auto connecting = endpoint_->connect_with_config(test::asio_address(fixture_->address()), "relay");
        if (!connecting) {
            ADD_FAILURE() << connecting.error().to_string();
            return std::nullopt;
        }
        return run(wait_connected(std::move(*connecting)));
    }

    static rt::Task<std::optional<QuicConnectionHandle>> wait_connected(driver::ConnectingFuture connecting) {
        auto handle = co_await std::move(connecting).connected();
        if (!handle) {
            ADD_FAILURE() << handle.error().to_string();
            co_return std::nullopt;
        }
        co_return std::move(*handle);
    }

    template <class T>
    T run(rt::Task<T> task) {
        auto result = runtime_.block_on(std::move(task));
        EXPECT_TRUE(result) << result.error();
        return std::move(*result);
    }

    rt::Runtime runtime_{rt::Runtime::multi_thread(2, "quic-test")};
    std::shared_ptr<runtime::RuntimeBinding> binding_ =
        std::make_shared<runtime::RuntimeBinding>(runtime_.handle(), rt::system_clock());
    std::unique_ptr<RelayFixture> fixture_;
    std::optional<QuicEndpoint> endpoint_;
};

struct EchoRow {
    const char* name;
    bool bidirectional;
    bool impaired;
    bool shared = false;  // written as shared bytes
};

class RelayEcho : public RelayExchange, public ::testing::WithParamInterface<EchoRow> {};

TEST_P(RelayEcho, TenMebibytesComeBackByteExact) {
    RelayFixtureOptions options;
    options.scenario.uni = testbed::server::UniBehaviour::Echo;
    if (GetParam().impaired) {
        testbed::proxy::Impairment impairment;
        impairment.loss = 0.01;
        impairment.reorder = 0.01;
        impairment.duplicate = 0.01;
        options.proxy = testbed::fixture::ProxySettings{impairment, impairment, 7};
    }
    ASSERT_TRUE(start(std::move(options)));
    auto connection = connect();
    ASSERT_TRUE(connection);
    const auto data = std::make_shared<const Bytes>(test::pattern_bytes(kEchoBytes));
    const bool shared = GetParam().shared;
    const Bytes back =
        GetParam().bidirectional ? run(bidi_echo(*connection, data, shared)) : run(uni_echo(*connection, data, shared));
    ASSERT_EQ(back.size(), data->size());
    EXPECT_TRUE(back == *data);
    if (GetParam().impaired) {
        const auto counts = fixture_->proxy()->counts(testbed::proxy::Direction::ToTarget);
        EXPECT_GT(counts.lost, 0u);
    }
}

INSTANTIATE_TEST_SUITE_P(Kinds, RelayEcho,
                         ::testing::Values(EchoRow{"bidirectional", true, false},
                                           EchoRow{"unidirectional", false, false},
                                           EchoRow{"bidirectional_impaired", true, true},
                                           EchoRow{"unidirectional_impaired", false, true},
                                           EchoRow{"bidirectional_shared", true, false, true},
                                           EchoRow{"unidirectional_impaired_shared", false, true, true}),
                         [](const auto& info) { return std::string(info.param.name); });

// Reads the echo chunk by chunk and keeps every chunk, so that each one
// still views the area its datagram was received into.
rt::Task<std::vector<SharedBytes>> hold_echo_chunks(QuicConnectionHandle connection,
                                                    std::shared_ptr<const Bytes> data) {
    std::vector<SharedBytes> chunks;
    auto stream = co_await connection.open_bi_stream();
    if (!stream) {
        ADD_FAILURE() << stream.error().to_string();
        co_return chunks;
    }
    auto writer = rt::spawn(write_and_finish(std::move(stream->first), data, false));
    std::uint64_t received = 0;
    for (;;) {
        auto chunk = co_await stream->second.read_stream_chunk(1u << 20, true);
        if (!chunk) {
            ADD_FAILURE() << chunk.error().to_string();
            break;
        }
        if (!*chunk) break;
        EXPECT_EQ((*chunk)->offset, received);
        received += (*chunk)->bytes.size();
        chunks.push_back(std::move((*chunk)->bytes));
    }
    auto wrote = co_await writer.join();
    EXPECT_TRUE(wrote && *wrote);
    co_return chunks;
}

// Every received chunk held until the end pins more receive areas than the
// endpoint pools: no held area is received into again (each chunk still
// shows its own bytes once the whole echo is in), and the datagrams that
// arrive while every area is held are taken all the same.
TEST_F(RelayExchange, HeldChunksKeepTheirBytesWhileEveryReceiveAreaIsHeld) {
    ASSERT_TRUE(start(RelayFixtureOptions{}));
    auto connection = connect();
    ASSERT_TRUE(connection);
    const auto data = std::make_shared<const Bytes>(test::pattern_bytes(4u << 20));
    const std::vector<SharedBytes> chunks = run(hold_echo_chunks(*connection, data));
    Bytes back;
    for (const SharedBytes& chunk : chunks)
        back.insert(back.end(), chunk.begin(), chunk.end());
    ASSERT_EQ(back.size(), data->size());
    EXPECT_TRUE(back == *data);
    EXPECT_GT(chunks.size(), endpoint_driver::kReceiveAreas);
}

rt::Task<std::string> open_after_limit(QuicConnectionHandle connection) {
    auto stream = co_await connection.open_uni_stream();
    co_return stream ? std::string("opened") : stream.error().to_string();
}

TEST_F(RelayExchange, OpenersWaitAtTheStreamLimitAndAllWakeOnMaxStreams) {
    ASSERT_TRUE(start(no_credit()));
    auto connection = connect();
    ASSERT_TRUE(connection);
    std::vector<rt::JoinHandle<std::string>> openers;
    for (int i = 0; i < 3; ++i)
        openers.push_back(runtime_.spawn(open_after_limit(*connection)));
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    for (const auto& opener : openers)
        EXPECT_FALSE(opener.is_finished());

    ASSERT_TRUE(fixture_->relay().raise_stream_limit(0, false, 3));
    for (auto& opener : openers)
        EXPECT_EQ(run(opener.join()).value_or(""), "opened");
}

rt::Task<std::string> write_until_failure(QuicConnectionHandle connection, std::size_t size) {
    auto stream = co_await connection.open_uni_stream();
    if (!stream) co_return "no stream";
    const Bytes data = test::pattern_bytes(size);
    auto written = co_await stream->write_all_stream(data);
    co_return written ? std::string("written") : written.error().to_string();
}

TEST_F(RelayExchange, StopSendingFromThePeerFailsTheWriteWithItsCode) {
    RelayFixtureOptions options;
    options.scenario.stop_sending = testbed::server::StreamFault{0, 1000, 7};
    ASSERT_TRUE(start(std::move(options)));
    auto connection = connect();
    ASSERT_TRUE(connection);
    EXPECT_EQ(run(write_until_failure(*connection, 8u << 20)), "sending stopped by peer: error 7");
}

rt::Task<bool> write_and_drop(QuicConnectionHandle connection) {
    auto stream = co_await connection.open_uni_stream();
    if (!stream) co_return false;
    const Bytes data = test::pattern_bytes(100'000);
    auto written = co_await stream->write_all_stream(data);
    co_return written.has_value();
    // The handle goes without finish_send_stream.
}

TEST_F(RelayExchange, ASendHandleDroppedHalfWrittenResetsItsStreamWithCodeZero) {
    ASSERT_TRUE(start(RelayFixtureOptions{}));
    auto connection = connect();
    ASSERT_TRUE(connection);
    EXPECT_TRUE(run(write_and_drop(*connection)));
    const bool reset = fixture_->relay().wait_until(
        [](const testbed::relay::Records& records) {
            return !records.empty() && !records.front().streams.empty() &&
                   records.front().streams.front().reset_code.has_value();
        },
        std::chrono::milliseconds(5000));
    ASSERT_TRUE(reset);
    const auto record = fixture_->relay().connection(0);
    ASSERT_TRUE(record);
    EXPECT_EQ(record->streams.front().reset_code, std::optional<std::uint64_t>(0));
    EXPECT_FALSE(record->streams.front().fin);
}

rt::Task<std::optional<SendStreamHandle>> open_uni(QuicConnectionHandle connection) {
    auto stream = co_await connection.open_uni_stream();
    if (!stream) co_return std::nullopt;
    co_return std::move(*stream);
}

rt::Task<bool> write_through(SendStreamHandle* stream, std::shared_ptr<const Bytes> data) {
    auto written = co_await stream->write_all_stream(*data);
    co_return written.has_value();
}

TEST_F(RelayExchange, AWriteDroppedWhileWaitingWithdrawsItsStreamFromAdmission) {
    ASSERT_TRUE(start(silent_after_handshake()));
    auto connection = connect();
    ASSERT_TRUE(connection);
    ASSERT_TRUE(connection->activate_pacing_admission());
    auto stream = run(open_uni(*connection));
    ASSERT_TRUE(stream);
    const auto data = std::make_shared<const Bytes>(test::pattern_bytes(8u << 20));
    auto writer = runtime_.spawn(write_through(&*stream, data));
    const auto waiting = [&] {
        auto locked = connection->shared().lock();
        return locked->writer_registrations.contains(stream->id().value());
    };
    for (int i = 0; i < 200 && !waiting(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_TRUE(waiting());
    EXPECT_FALSE(writer.is_finished());

    writer.abort();
    EXPECT_FALSE(run(writer.join()));
    auto locked = connection->shared().lock();
    EXPECT_FALSE(locked->writer_registrations.contains(stream->id().value()));
    EXPECT_FALSE(locked->engine->streams().blocked_writers().contains(stream->id().value()));
}

// Calls that do not wait: an open at the stream limit gives nothing until
// the peer's MAX_STREAMS; a write takes what the credit allows, leaves the
// rest for the waiting write and keeps no registration or admission; a
// small write on a fresh stream is taken whole.
TEST_F(RelayExchange, TheCallsThatDoNotWaitTakeWhatIsFreeNowAndLeaveTheRestToTheWaitingOnes) {
    {
        SCOPED_TRACE("open");
        ASSERT_TRUE(start(no_credit()));
        auto connection = connect();
        ASSERT_TRUE(connection);
        EXPECT_FALSE(connection->try_open_uni_stream());
        ASSERT_TRUE(fixture_->relay().raise_stream_limit(0, false, 1));
        std::string outcome = "none";
        for (int i = 0; i < 500 && outcome == "none"; ++i) {
            if (auto opened = connection->try_open_uni_stream()) {
                outcome = *opened ? "opened" : opened->error().to_string();
                // The handle goes here: the stream is reset, its credit spent.
            } else {
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
        }
        EXPECT_EQ(outcome, "opened");
        EXPECT_FALSE(connection->try_open_uni_stream());
    }
    fixture_.reset();
    endpoint_.reset();
    {
        SCOPED_TRACE("write");
        ASSERT_TRUE(start(silent_after_handshake()));
        auto connection = connect();
        ASSERT_TRUE(connection);
        ASSERT_TRUE(connection->activate_pacing_admission());
        auto small = connection->try_open_uni_stream();
        ASSERT_TRUE(small && *small);
        const Bytes hundred = test::pattern_bytes(100);
        std::span<const std::uint8_t> whole(hundred);
        const auto taken = (*small)->try_write_all_stream(whole);
        ASSERT_TRUE(taken);
        EXPECT_TRUE(*taken);
        EXPECT_TRUE(whole.empty());

        auto stream = connection->try_open_uni_stream();
        ASSERT_TRUE(stream && *stream);
        const Bytes data = test::pattern_bytes(8u << 20);
        std::span<const std::uint8_t> rest(data);
        EXPECT_FALSE((*stream)->try_write_all_stream(rest));
        EXPECT_GT(rest.size(), 0U);
        EXPECT_LT(rest.size(), data.size());
        const std::uint64_t id = (**stream).id().value();
        auto locked = connection->shared().lock();
        EXPECT_FALSE(locked->writer_registrations.contains(id));
        EXPECT_FALSE(locked->engine->streams().blocked_writers().contains(id));
    }
}

// The echo of `data` read to its end by looks that do not wait: each look
// takes what has come so far, at most `chunks` chunks of it, and then
// either further looks until the end is in (`polled`) or the waiting read
// before a deadline going on from what the first look took. "exact" when
// the bytes are the data's.
rt::Task<std::string> read_echo_by_looks(QuicConnectionHandle connection, std::shared_ptr<const Bytes> data,
                                         bool polled, std::size_t chunks) {
    auto stream = co_await connection.open_uni_stream();
    if (!stream) co_return "no stream";
    auto writer = rt::spawn(write_and_finish(std::move(*stream), data, false));
    auto incoming = co_await connection.accept_uni_stream();
    if (!incoming) co_return "no echo";
    driver::StreamAssembly assembly(data->size());
    auto read = incoming->try_read_stream_to_end(assembly, chunks);
    const auto clock = rt::system_clock();
    for (int i = 0; polled && !read && i < 4000; ++i) {
        co_await clock->sleep_until(clock->now() + std::chrono::milliseconds(1));
        read = incoming->try_read_stream_to_end(assembly, chunks);
    }
    if (!read) {
        if (polled) co_return "never complete";
        auto before = co_await incoming->read_stream_to_end_before(std::move(assembly), *clock,
                                                                   clock->now() + std::chrono::seconds(30));
        if (!before) co_return "deadline";
        read = std::move(*before);
    }
    auto wrote = co_await writer.join();
    if (!wrote || !*wrote) co_return "write failed";
    if (!*read) co_return (*read).error().to_string();
    co_return **read == *data ? "exact" : "wrong";
}

TEST_F(RelayExchange, AReadToTheEndByLooksThatDoNotWaitGetsTheStreamExact) {
    RelayFixtureOptions options;
    options.scenario.uni = testbed::server::UniBehaviour::Echo;
    ASSERT_TRUE(start(std::move(options)));
    auto connection = connect();
    ASSERT_TRUE(connection);
    const auto data = std::make_shared<const Bytes>(test::pattern_bytes(1u << 20));
    constexpr std::size_t all = std::numeric_limits<std::size_t>::max();
    for (const auto& [polled, chunks] : {std::pair{true, all}, std::pair{false, all}, std::pair{true, std::size_t{2}},
                                         std::pair{false, std::size_t{2}}}) {
        SCOPED_TRACE(std::string(polled ? "polled" : "read on") + (chunks == all ? "" : ", two chunks a look"));
        EXPECT_EQ(run(read_echo_by_looks(*connection, data, polled, chunks)), "exact");
    }
}

// The relay's stream read to its end before `limit` from now: "deadline"
// when the limit came first.
rt::Task<std::string> read_incoming_before(QuicConnectionHandle connection, std::chrono::milliseconds limit) {
    auto stream = co_await connection.accept_uni_stream();
    if (!stream) co_return "no stream";
    const auto clock = rt::system_clock();
    auto read =
        co_await stream->read_stream_to_end_before(driver::StreamAssembly(1u << 20), *clock, clock->now() + limit);
    if (!read) co_return "deadline";
    if (!*read) co_return read->error().to_string();
    co_return std::to_string((*read)->size());
}

// A stream whose end never comes ends the read at the deadline; one whose
// end comes in time is read whole.
TEST_F(RelayExchange, AReadToTheEndBeforeADeadlineEndsThereUnlessTheStreamEndsFirst) {
    ASSERT_TRUE(start(RelayFixtureOptions{}));
    auto connection = connect();
    ASSERT_TRUE(connection);
    ASSERT_TRUE(fixture_->relay().open_stream(0, false, test::pattern_bytes(5'000), false));
    EXPECT_EQ(run(read_incoming_before(*connection, std::chrono::milliseconds(200))), "deadline");
    ASSERT_TRUE(fixture_->relay().open_stream(0, false, test::pattern_bytes(200'000), true));
    EXPECT_EQ(run(read_incoming_before(*connection, std::chrono::seconds(30))), "200000");
}

rt::Task<std::string> read_incoming(QuicConnectionHandle connection, std::size_t limit) {
    auto stream = co_await connection.accept_uni_stream();
    if (!stream) co_return "no stream";
    auto bytes = co_await stream->read_stream_to_end(limit);
    if (!bytes) co_return bytes.error().to_string();
    co_return std::to_string(bytes->size()) + (*bytes == test::pattern_bytes(bytes->size()) ? " exact" : " wrong");
}

TEST_F(RelayExchange, ReadToEndTakesAStreamAtItsLimitAndRefusesOneByteMore) {
    ASSERT_TRUE(start(RelayFixtureOptions{}));
    auto connection = connect();
    ASSERT_TRUE(connection);
    constexpr std::size_t kSize = 300'000;
    ASSERT_TRUE(fixture_->relay().open_stream(0, false, test::pattern_bytes(kSize), true));
    EXPECT_EQ(run(read_incoming(*connection, kSize)), "300000 exact");
    ASSERT_TRUE(fixture_->relay().open_stream(0, false, test::pattern_bytes(kSize + 1), true));
    EXPECT_EQ(run(read_incoming(*connection, kSize)), "stream too long");
}

// A dual-stack socket on every address of the host, port 0.
int dual_stack_socket() {
    const int fd = ::socket(AF_INET6, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    const int off = 0;
    EXPECT_EQ(::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off), 0);
    const auto any = testbed::net::SocketAddress::any(AF_INET6);
    EXPECT_EQ(::bind(fd, any.data(), any.size()), 0);
    return fd;
}

TEST_F(RelayExchange, AnIpv6SocketReachesAnIpv4RelayAtItsMappedAddress) {
    ASSERT_TRUE(start(RelayFixtureOptions{}, dual_stack_socket()));
    auto connection = connect();
    ASSERT_TRUE(connection);
    const auto remote = connection->connection_remote_address();
    ASSERT_TRUE(remote.address().is_v6());
    EXPECT_TRUE(remote.address().to_v6().is_v4_mapped());
    EXPECT_EQ(remote.port(), fixture_->address().port());

    auto v4_only =
        QuicEndpoint::create_endpoint(test::client_endpoint_settings(), test::loopback_udp_socket(), binding_);
    ASSERT_TRUE(v4_only);
    v4_only->set_default_client_config(test::relay_client_settings());
    const asio::ip::udp::endpoint v6_relay(asio::ip::make_address("::1"), 443);
    auto refused = v4_only->connect_with_config(v6_relay, "relay");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().to_string(), "invalid remote address: [::1]:443");
}

rt::Task<std::string> closed_reason(QuicConnectionHandle connection) {
    auto error = co_await connection.connection_closed_wait();
    co_return error.to_string();
}

TEST_F(RelayExchange, WithTheEndpointDriverGoneConnectionsEndAndKeepItsReason) {
    ASSERT_TRUE(start(no_credit()));
    auto connection = connect();
    ASSERT_TRUE(connection);
    auto opener = runtime_.spawn(open_after_limit(*connection));
    auto closed = runtime_.spawn(closed_reason(*connection));
    // A thread of its own that only looks, never waits: no reason while the
    // connection lives, then the reason itself.
    EXPECT_FALSE(connection->connection_close_reason());
    std::atomic<bool> looking{true};
    std::optional<std::string> seen;
    std::thread looker([&] {
        for (;;) {
            const bool last = !looking.load();
            if (const auto error = connection->connection_close_reason()) {
                seen = error->to_string();
                return;
            }
            if (last) return;
        }
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    // What the end of the endpoint driver task does, however it ends.
    endpoint_driver::stop_endpoint_driver(endpoint_->shared());

    const std::string reason =
        "the endpoint encountered an internal error and cannot continue with the connection: "
        "endpoint driver future was dropped";
    EXPECT_EQ(run(opener.join()).value_or(""), reason);
    EXPECT_EQ(run(closed.join()).value_or(""), reason);
    looking = false;
    looker.join();
    EXPECT_EQ(seen.value_or(""), reason);
    auto connecting = endpoint_->connect_with_config(test::asio_address(fixture_->address()), "relay");
    ASSERT_FALSE(connecting);
    EXPECT_EQ(connecting.error().to_string(), "endpoint stopping");

    // The application's last handle going does not replace the reason.
    const auto block = connection->shared_block();
    connection.reset();
    auto locked = block->lock();
    ASSERT_TRUE(locked->error);
    EXPECT_EQ(locked->error->to_string(), reason);
}

}  // namespace
}  // namespace korvane::quic
