/*
 * Tests how length-prefixed DNS messages are read from and written to a resolver over TCP. The
 * reader tests run the reader as a task on one end of a loopback connection and play the resolver
 * by hand: they grant a permit, send bytes, take the reply from a queue, then signal that it was
 * handled before the next read may start. Other tests cover the frame writer and read buffer over
 * an in-memory stream, and the budget reservation that travels with an answer. The last test asks
 * a real dnsmasq process two questions on one connection, in real time.
 */
#include "mesh_vpn/userspace_gateway/home_dns/tcp/upstream.hpp"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "mesh_vpn/userspace_gateway/home_dns/tcp/forwarding_step.hpp"
#include "userspace_gateway/home_dns/tcp/dns_tcp_fixture.hpp"

namespace korvane::mesh_vpn::userspace_gateway::home_dns::tcp {
namespace {

using namespace std::chrono_literals;
namespace rt = platform::runtime;
using admission::home_authorization::HomeAuthorization;
using admission::home_authorization::testing::AuthorizationFixture;
using testing::Bytes;
using testing::LoopbackConnection;

// Turns the three possible outcomes into one string, so a table row can state what it expects as
// plain text. A frame shows only its size: three body bytes give "frame of 3", so contents need a
// check of their own.
std::string reply_text(const HomeDnsUpstreamReply& reply) {
    if (const auto* frame = std::get_if<Bytes>(&reply.result)) return "frame of " + std::to_string(frame->size());
    if (std::holds_alternative<HomeDnsUpstreamEnd>(reply.result)) return "end of stream";
    return errors::to_string(std::get<errors::ServiceError>(reply.result));
}

// The reader over the service end of a loopback connection whose other end
// plays the resolver; the test holds the resolver's ends of the queues.
struct ReaderRig {
    // Handed to the reader at the start and expected back in its replies.
    static constexpr std::uint64_t kGeneration = 7;

    // The arguments are taken by value so that they live in the coroutine's own frame, across its
    // suspensions. The descriptor is adopted here, inside the running task, and not in the rig's
    // constructor.
    static rt::Task<void> start(int fd, HomeAuthorization authorization, rt::CancellationToken cancel,
                                std::shared_ptr<rt::Semaphore> admission,
                                rt::mpsc::Sender<HomeDnsUpstreamReply> replies, std::shared_ptr<rt::Notify> signal) {
        HomeDnsReadBuffer reader = co_await testing::adopt(fd);
        auto run =
            run_home_dns_upstream_reader(std::move(authorization), kGeneration, std::move(reader), std::move(cancel),
                                         std::move(admission), std::move(replies), std::move(signal));
        co_await std::move(run);
    }

    // The only sender moves into the task, so the queue closes when the reader lets go of it;
    // expect_ended_without_reply depends on that. The closing run_until_idle brings the reader to
    // its wait for a permit before a test does anything.
    ReaderRig() {
        auto [tx, rx] = rt::mpsc::channel<HomeDnsUpstreamReply>(1);
        replies.emplace(std::move(rx));
        service_fd = link.take_service_end();
        reader.emplace(f.runtime.spawn(start(service_fd, authorization, cancel, admission, std::move(tx), signal)));
        f.runtime.run_until_idle();
    }

    // The next reply, once the kernel has delivered what it needs.
    std::optional<HomeDnsUpstreamReply> next_reply() {
        std::optional<HomeDnsUpstreamReply> reply;
        testing::pump_until(f.runtime, [&] {
            // Receiving removes the reply from the queue, so it is stored outside the lambda as
            // soon as it is seen. If none comes before the pumping gives up, the caller gets
            // nullopt.
            auto got = replies->try_receive();
            if (got) reply = std::move(*got);
            return reply.has_value();
        });
        return reply;
    }

    // The reader ended and sends nothing more.
    void expect_ended_without_reply() {
        EXPECT_TRUE(testing::pump_until(f.runtime, [&] { return reader->is_finished(); }));
        // Two layers: the outer one says that the receive ran to its end, the inner one holds a
        // reply or, once the queue is closed and empty, nothing. A reply left over in the queue
        // would therefore fail the last check.
        auto rest = f.runtime.block_on(replies->receive());
        ASSERT_TRUE(rest.has_value());
        EXPECT_FALSE(rest->has_value());
    }

    // The order of the fields matters. The authorization is built from f, and since destruction
    // runs backwards, f and its runtime outlast the queue, the connection and the reader's handle.
    // The tests also unpack the fields by position.
    AuthorizationFixture f;
    HomeAuthorization authorization = f.client_side(f.binding());
    rt::CancellationToken cancel;
    // Starts without permits, so each test decides when the reader may begin.
    std::shared_ptr<rt::Semaphore> admission = std::make_shared<rt::Semaphore>(0);
    std::shared_ptr<rt::Notify> signal = std::make_shared<rt::Notify>();
    std::optional<rt::mpsc::Receiver<HomeDnsUpstreamReply>> replies;
    LoopbackConnection link;
    // Kept as a plain number so that tests can ask how many bytes the reader has left unread.
    int service_fd = -1;
    std::optional<rt::JoinHandle<void>> reader;
};

TEST(UpstreamReader, EachBrokenUpstreamGivesOneLastReply) {
    // Rows run in order on fresh connections made by hand.
    struct Row {
        const char* name;
        Bytes sent;
        bool close;
        rt::Duration silence;  // advanced on the manual clock once the bytes are in
        std::string expected;
    };
    // When the connection closes decides the outcome: before any byte it is an ordinary end of
    // stream, after one prefix byte a protocol error, inside the body an end of file. A zero
    // length is refused although the connection stays open.
    const std::vector<Row> rows{
        {"zero prefix", {0, 0}, false, 0s, "VPN protocol error: strict Home DNS TCP frame length is invalid"},
        {"one prefix byte then close",
         {0},
         true,
         0s,
         "VPN protocol error: strict Home DNS TCP length prefix is incomplete"},
        {"body cut short",
         [] {
             // The prefix announces 0x0010 = 16 body bytes, but resizing to 12 in total leaves
             // only 10 of them, so the close comes 6 bytes early.
             Bytes b{0x00, 0x10};
             b.resize(12, 0xAB);
             return b;
         }(),
         true, 0s, "End of file"},
        {"closed before a frame", {}, true, 0s, "end of stream"},
        {"silent", {}, false, 10s, "connection to Home DNS resolver timed out"},
        {"stalled after the first byte", {0}, false, 5s, "connection to Home DNS resolver timed out"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        ReaderRig r;
        // Binds by position to all nine non-static fields of the rig. Adding a field breaks this
        // line, while swapping two of them would silently swap the names.
        auto& [f, authorization, cancel, admission, signal, replies, link, service_fd, reader] = r;
        link.send(row.sent);
        // Closing after the send lets the reader see the row's bytes first and the end of the
        // stream behind them.
        if (row.close) link.close_sending();
        admission->add_permits(1);
        testing::pump_until(f.runtime, [&] { return link.unread_by_service(service_fd) == 0; });
        // The reader must have taken the bytes and be waiting again before the manual clock moves;
        // a wait begun after the advance would not be due yet.
        f.runtime.run_until_idle();
        // Two limits show here: with no byte at all the reply comes at 10 s, after a lone prefix
        // byte already at 5 s. The silent row advances 9,999 ms, then the last one.
        if (row.silence > 0s) {
            // One tick short of the limit, nothing; at the limit, the reply.
            f.advance(row.silence - 1ms);
            EXPECT_EQ(replies->try_receive().error(), rt::TryRecvError::empty);
            f.advance(1ms);
        }
        auto reply = r.next_reply();
        ASSERT_TRUE(reply.has_value());
        EXPECT_EQ(reply->generation, ReaderRig::kGeneration);
        EXPECT_EQ(reply_text(*reply), row.expected);
        // Neither the cancel token nor the handled signal is used in these rows, so the reader has
        // to end of its own accord after its reply.
        r.expect_ended_without_reply();
    }
}

TEST(UpstreamReader, ReadsOneFramePerAdmissionAndWaitsForTheResolver) {
    ReaderRig r;
    auto& [f, authorization, cancel, admission, signal, replies, link, service_fd, reader] = r;
    // The longest message a two-byte prefix can announce. The fill below wraps at 256 and, as 7 is
    // odd, runs through all byte values before repeating, so shifted or lost bytes show up in the
    // comparison.
    Bytes big(65'535);
    for (std::size_t i = 0; i < big.size(); ++i)
        big[i] = static_cast<std::uint8_t>(i * 7);
    const Bytes small{1, 2, 3};
    Bytes both = testing::framed(big);
    const Bytes second = testing::framed(small);
    both.insert(both.end(), second.begin(), second.end());
    // The two frames come to 65,537 + 5 = 65,542 bytes. A send may block while the reader takes
    // nothing, so it has a thread of its own and this one stays free to drive the runtime.
    std::thread writer([&] { link.send(both); });

    // Without a permit nothing is taken from the connection.
    testing::pump_until(f.runtime, [&] { return link.unread_by_service(service_fd) > 0; });
    f.runtime.run_until_idle();
    EXPECT_GT(link.unread_by_service(service_fd), 0);
    EXPECT_EQ(replies->try_receive().error(), rt::TryRecvError::empty);

    admission->add_permits(1);
    auto first = r.next_reply();
    // Joined only after the first reply: before the permit, the send could still be waiting for
    // room in the connection, and the join with it.
    writer.join();
    ASSERT_TRUE(first.has_value());
    ASSERT_TRUE(std::holds_alternative<Bytes>(first->result));
    EXPECT_EQ(std::get<Bytes>(first->result), big);

    // A second permit alone does not start the next read: the resolver has
    // not said it handled the reply.
    admission->add_permits(1);
    f.runtime.run_until_idle();
    // All five bytes of the second frame, two of prefix and three of body, are still in the
    // connection: the reader took nothing beyond the first frame.
    EXPECT_EQ(link.unread_by_service(service_fd), static_cast<int>(second.size()));
    signal->notify_one();
    auto next = r.next_reply();
    ASSERT_TRUE(next.has_value());
    EXPECT_EQ(reply_text(*next), "frame of 3");

    // Cancelled while waiting for data: no further reply.
    signal->notify_one();
    // With both the signal and a permit the reader goes on to a read, and as the connection is
    // empty but open, only the cancellation can end it here.
    admission->add_permits(1);
    f.runtime.run_until_idle();
    cancel.cancel();
    r.expect_ended_without_reply();
}

TEST(UpstreamReader, AnswersAreReadWholeHoweverTheyArrive) {
    // Two answers; each row cuts the bytes into the pieces the connection
    // delivers one after the other, the second answer riding on the last.
    const Bytes first_answer{1, 2, 3, 4, 5};
    const Bytes second_answer{9, 8, 7};
    // Seven bytes with the prefix; the second answer makes five, so twelve travel in all.
    const Bytes a = testing::framed(first_answer);
    const Bytes b = testing::framed(second_answer);
    struct Row {
        const char* name;
        std::vector<std::size_t> cuts;  // where the first answer's bytes are cut
        bool before_the_permit;         // every piece in before the reader may read
    };
    const std::vector<Row> rows{
        {"already there", {}, true},
        {"all in one piece", {}, false},
        {"the prefix's first byte alone", {1}, false},
        {"the prefix, then the body in two", {2, 4}, false},
        {"the prefix's second byte with the body's start", {1, 3}, false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        ReaderRig r;
        auto& [f, authorization, cancel, admission, signal, replies, link, service_fd, reader] = r;
        // Cuts are offsets into the framed first answer. For {2, 4} the pieces are bytes 0-1,
        // bytes 2-3, and bytes 4-6 followed by the whole second answer: 2, 2 and 8 bytes.
        std::vector<Bytes> pieces;
        std::size_t from = 0;
        for (std::size_t cut : row.cuts) {
            pieces.emplace_back(a.begin() + static_cast<std::ptrdiff_t>(from),
                                a.begin() + static_cast<std::ptrdiff_t>(cut));
            from = cut;
        }
        // Without cuts this is the whole first answer. The second one is joined to it so that a
        // read may pick up bytes beyond the first frame, which the reader must keep for the next
        // reply.
        pieces.emplace_back(a.begin() + static_cast<std::ptrdiff_t>(from), a.end());
        pieces.back().insert(pieces.back().end(), b.begin(), b.end());

        if (row.before_the_permit) {
            for (const Bytes& piece : pieces)
                link.send(piece);
            testing::pump_until(
                f.runtime, [&] { return link.unread_by_service(service_fd) == static_cast<int>(a.size() + b.size()); });
        }
        // Both permits are given at once, so between the two answers only the handled signal holds
        // the reader back.
        admission->add_permits(2);
        if (!row.before_the_permit) {
            for (std::size_t i = 0; i < pieces.size(); ++i) {
                link.send(pieces[i]);
                // Each piece but the last is taken before the next comes.
                if (i + 1 < pieces.size()) {
                    // Waiting until the piece is gone keeps the cuts real: two sends in a row
                    // could otherwise reach the reader as one read.
                    EXPECT_TRUE(
                        testing::pump_until(f.runtime, [&] { return link.unread_by_service(service_fd) == 0; }));
                }
            }
        }
        auto first = r.next_reply();
        ASSERT_TRUE(first.has_value());
        ASSERT_TRUE(std::holds_alternative<Bytes>(first->result)) << reply_text(*first);
        EXPECT_EQ(std::get<Bytes>(first->result), first_answer);
        signal->notify_one();
        auto second = r.next_reply();
        ASSERT_TRUE(second.has_value());
        ASSERT_TRUE(std::holds_alternative<Bytes>(second->result)) << reply_text(*second);
        EXPECT_EQ(std::get<Bytes>(second->result), second_answer);
        // The connection is still open and the second reply is never signalled as handled, so the
        // reader needs the cancellation to end.
        cancel.cancel();
        r.expect_ended_without_reply();
    }
}

// An in-memory stream: reads give the queued input, at most `read_limit`
// bytes at a time; writes take at most `write_limit` bytes each.
class MemoryStream final : public HomeDnsStream {
public:
    // Completes without suspending. On empty input it gives a count of 0, where try_read_some
    // gives nullopt.
    rt::Task<std::expected<std::size_t, IoError>> read_some(std::span<std::uint8_t> into) override {
        co_return take(into);
    }
    rt::Task<std::expected<std::size_t, IoError>> write_some(std::span<const std::uint8_t> bytes) override {
        co_return put(bytes);
    }
    // Nothing to do, as writes land in `written` at once.
    rt::Task<std::expected<void, IoError>> flush() override { co_return std::expected<void, IoError>{}; }
    std::optional<std::expected<std::size_t, IoError>> try_read_some(std::span<std::uint8_t> into) override {
        // Returns before take, so an attempt on empty input does not add to `reads`.
        if (input.empty()) return std::nullopt;
        return take(into);
    }
    std::optional<std::expected<std::size_t, IoError>> try_write_some(std::span<const std::uint8_t> bytes) override {
        // Never nullopt: this stream is always ready to write, if only for part of the bytes.
        return put(bytes);
    }

    Bytes input;
    Bytes written;
    std::size_t read_limit = 1000;
    std::size_t write_limit = 1000;
    int reads = 0;

private:
    std::size_t take(std::span<std::uint8_t> into) {
        ++reads;
        // The smallest of the three bounds keeps the copy inside both buffers, and the copied
        // bytes are then dropped from the front so that the next read carries on behind them.
        const std::size_t count = std::min({into.size(), input.size(), read_limit});
        std::copy_n(input.begin(), count, into.begin());
        input.erase(input.begin(), input.begin() + static_cast<std::ptrdiff_t>(count));
        return count;
    }
    std::size_t put(std::span<const std::uint8_t> bytes) {
        // A short count is a normal result here; the caller has to offer the remaining bytes
        // again.
        const std::size_t count = std::min(bytes.size(), write_limit);
        written.insert(written.end(), bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(count));
        return count;
    }
};

TEST(FrameWrite, AFrameArrivesWholeHoweverLittleEachWriteTakes) {
    // The prefix and the message go out together where the stream takes
    // both, else what is left of each as a write of its own.
    const Bytes message{10, 20, 30, 40, 50};
    // The frame has 7 bytes, two of prefix and five of message. A limit of 1 splits the prefix
    // itself, 2 can end a write right behind it, 3 can end one inside the message, and 1000 takes
    // whatever is offered.
    for (const std::size_t limit : {std::size_t{1}, std::size_t{2}, std::size_t{3}, std::size_t{1000}}) {
        SCOPED_TRACE(limit);
        AuthorizationFixture f;
        const HomeAuthorization authorization = f.client_side(f.binding());
        auto stream = std::make_shared<MemoryStream>();
        stream->write_limit = limit;
        HomeDnsReadBuffer writer(stream);
        auto written = f.runtime.block_on(
            write_strict_home_dns_tcp_frame(writer, message, authorization, rt::CancellationToken()));
        ASSERT_TRUE(written.has_value());
        ASSERT_TRUE(written->has_value()) << errors::to_string(written->error());
        EXPECT_EQ(stream->written, testing::framed(message));
    }
}

TEST(ReadBuffer, ReadingFurtherAheadKeepsTheHeldBytesAndReadsOnlyWhenTheyAreGone) {
    auto stream = std::make_shared<MemoryStream>();
    stream->input = {1, 2, 3, 4, 5, 6, 7};
    HomeDnsReadBuffer buffer(stream);
    auto held = buffer.try_fill();
    // The result is nested, so both layers are tested before the bytes are touched.
    ASSERT_TRUE(held && *held);
    // Seven bytes are queued, yet only two arrive: a new buffer reads no more than a length
    // prefix's worth until read_ahead raises its capacity.
    EXPECT_EQ(Bytes((*held)->begin(), (*held)->end()), (Bytes{1, 2}));
    // Leaves the byte 2 held, which the growth on the next line must carry over.
    buffer.consume(1);
    buffer.read_ahead(512);
    EXPECT_EQ(buffer.capacity(), 512u);
    buffer.read_ahead(4);  // never smaller
    EXPECT_EQ(buffer.capacity(), 512u);
    held = buffer.try_fill();
    ASSERT_TRUE(held && *held);
    EXPECT_EQ(Bytes((*held)->begin(), (*held)->end()), (Bytes{2})) << "the held byte, without a read";
    EXPECT_EQ(stream->reads, 1);
    buffer.consume(1);
    held = buffer.try_fill();
    ASSERT_TRUE(held && *held);
    EXPECT_EQ(Bytes((*held)->begin(), (*held)->end()), (Bytes{3, 4, 5, 6, 7})) << "the rest in one read";
    EXPECT_EQ(stream->reads, 2);
}

TEST(UpstreamReader, EndedAuthorizationStopsTheReadWithoutAReply) {
    ReaderRig r;
    auto& [f, authorization, cancel, admission, signal, replies, link, service_fd, reader] = r;
    // The permit and the idle run put the reader into its read before the authorization ends. The
    // cancel token stays untouched, so the authorization alone has to stop it.
    admission->add_permits(1);
    f.runtime.run_until_idle();
    admission::home_authorization::cancel_home_authorization(authorization);
    r.expect_ended_without_reply();
}

TEST(UpstreamReader, AnswerHandOverToAClosedQueueReleasesTheReservation) {
    AuthorizationFixture f;
    HomeAuthorization authorization = f.client_side(f.binding());
    rt::CancellationToken cancel;
    auto budget = testing::roomy_budget();
    auto device = home_budget::new_home_device_share();
    // Room for one answer lets the first send finish although nobody is receiving yet.
    auto [tx, rx] = rt::mpsc::channel<HomeDnsTcpAnswer>(1);
    auto reservation = home_budget::reserve_home_flow_budget(budget, device);
    ASSERT_TRUE(reservation.has_value());
    auto sent = f.runtime.block_on(
        send_home_dns_tcp_answer(authorization, cancel, tx, HomeDnsTcpAnswer{{1, 2}, std::move(*reservation)}));
    ASSERT_TRUE(sent.has_value() && sent->has_value());
    // The reservation moved into the answer, so it still counts while the answer waits in the
    // queue. It is given back when `taken` is destroyed at the end of the block below.
    EXPECT_EQ(testing::dns_tcp_queries(*budget, *device), 1u);
    {
        auto taken = rx.try_receive();
        ASSERT_TRUE(taken.has_value());
        EXPECT_EQ(taken->message, (Bytes{1, 2}));
    }
    EXPECT_EQ(testing::dns_tcp_queries(*budget, *device), 0u);

    // With the receiver closed the send fails, and the answer it was given must be destroyed along
    // with its reservation, which the final count of 0 confirms.
    rx.close();
    auto again = home_budget::reserve_home_flow_budget(budget, device);
    ASSERT_TRUE(again.has_value());
    auto refused = f.runtime.block_on(
        send_home_dns_tcp_answer(authorization, cancel, tx, HomeDnsTcpAnswer{{}, std::move(*again)}));
    ASSERT_TRUE(refused.has_value());
    ASSERT_FALSE(refused->has_value());
    EXPECT_EQ(errors::to_string(refused->error()), "service state error: Home DNS response consumer closed");
    EXPECT_EQ(testing::dns_tcp_queries(*budget, *device), 0u);
}

// dnsmasq on a loopback port of its own, answering one name.
class Dnsmasq {
public:
    explicit Dnsmasq(const std::filesystem::path& folder) {
        // A port is known to be free only at the moment it is picked, and another process may take
        // it before dnsmasq binds it. Each of up to five attempts therefore picks a new port and
        // rewrites the config.
        for (int attempt = 0; attempt < 5 && pid_ < 0; ++attempt) {
            port_ = free_port();
            const auto config = folder / "dnsmasq.conf";
            // The stream is a temporary, so the file is written out and closed at the end of this
            // statement, before the child can read it.
            std::ofstream(config) << "no-resolv\nno-hosts\nbind-interfaces\nlisten-address=127.0.0.1\nport=" << port_
                                  << "\naddress=/probe.home.test/10.1.2.3\nuser=root\npid-file=\n";
            const pid_t child = ::fork();
            // The server stays in the foreground so that the forked pid is its own and can be
            // signalled and waited for. execl returns only on failure, and _exit then leaves
            // without running the exit handlers copied from the parent.
            if (child == 0) {
                ::execl("/usr/sbin/dnsmasq", "dnsmasq", "--keep-in-foreground",
                        ("--conf-file=" + config.string()).c_str(), static_cast<char*>(nullptr));
                ::_exit(127);
            }
            // Started once its TCP port takes connections.
            for (int tries = 0; tries < 500; ++tries) {
                if (accepts()) {
                    pid_ = child;
                    break;
                }
                int status = 0;
                // A child that has already ended, for example because its port was taken, cuts the
                // wait short.
                if (::waitpid(child, &status, WNOHANG) == child) break;
                std::this_thread::sleep_for(10ms);
            }
            if (pid_ < 0) {
                ::kill(child, SIGKILL);
                ::waitpid(child, nullptr, 0);
            }
        }
    }
    ~Dnsmasq() {
        // The check matters because kill with a pid of -1 would signal every process it is
        // permitted to. The wait afterwards means that the server is gone when the destructor
        // returns.
        if (pid_ > 0) {
            ::kill(pid_, SIGTERM);
            ::waitpid(pid_, nullptr, 0);
        }
    }
    bool running() const { return pid_ > 0; }

    // Gives a connected descriptor that the caller must close or pass on, or -1 if the server does
    // not take the connection.
    int connect() const {
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address = endpoint();
        if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
            ::close(fd);
            return -1;
        }
        return fd;
    }

private:
    sockaddr_in endpoint() const {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.sin_port = htons(port_);
        return address;
    }
    bool accepts() const {
        const int fd = connect();
        if (fd < 0) return false;
        ::close(fd);
        return true;
    }
    static std::uint16_t free_port() {
        // The address keeps port 0, which makes the kernel choose a free one at bind; getsockname
        // then reads back which one it was.
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
        socklen_t length = sizeof address;
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
        ::close(fd);
        return ntohs(address.sin_port);
    }

    // Set only once the port takes connections, so a positive value means a server that was seen
    // to answer.
    pid_t pid_ = -1;
    std::uint16_t port_ = 0;
};

// Sends two queries over one connection and collects the replies. A failed write or a closed queue
// ends the loop early, so the caller recognises failure by fewer than two replies.
rt::Task<std::vector<HomeDnsUpstreamReply>> ask_twice(int fd, HomeAuthorization authorization) {
    HomeDnsReadBuffer upstream = co_await testing::adopt(fd);
    // A second buffer over the same stream, for writing. It has to be made before `upstream` is
    // moved into the reader.
    HomeDnsReadBuffer writer(upstream.stream());
    rt::CancellationToken cancel;
    auto admission = std::make_shared<rt::Semaphore>(0);
    auto signal = std::make_shared<rt::Notify>();
    auto [tx, rx] = rt::mpsc::channel<HomeDnsUpstreamReply>(1);
    auto reader = rt::spawn(
        run_home_dns_upstream_reader(authorization, 1, std::move(upstream), cancel, admission, std::move(tx), signal));
    std::vector<HomeDnsUpstreamReply> replies;
    for (std::uint16_t id : {0x1234, 0x4321}) {
        const Bytes query = testing::dns_query(id, "probe.home.test");
        auto write = write_strict_home_dns_tcp_frame(writer, query, authorization, cancel);
        auto written = co_await std::move(write);
        if (!written) break;
        // Granted after the query is written, so the reader starts waiting only when there is
        // something to be answered.
        admission->add_permits(1);
        auto reply = co_await rx.receive();
        if (!reply) break;
        replies.push_back(std::move(*reply));
        signal->notify_one();
    }
    // Without this the reader would go on waiting for a permit that never comes, and the join
    // below would not return.
    cancel.cancel();
    co_await reader.join();
    co_return replies;
}

TEST(UpstreamReaderKernelPeer, ReadsDnsmasqAnswersOverTcp) {
    // The process id keeps test runs going on at the same time out of each other's folder.
    const auto folder = std::filesystem::temp_directory_path() / ("home-dns-tcp-" + std::to_string(::getpid()));
    std::filesystem::create_directories(folder);
    {
        // The inner block ends the server before the folder with its config is removed.
        Dnsmasq server(folder);
        ASSERT_TRUE(server.running());
        AuthorizationFixture f;
        // The fixture's runtime follows a manual clock, so the exchange with a real process gets a
        // runtime of its own and takes only the binding from f.
        rt::Runtime runtime{rt::Runtime::current_thread("dnsmasq-test")};
        const int fd = server.connect();
        ASSERT_GE(fd, 0);
        // Real time here: the deadlines are 5 s and dnsmasq answers at once.
        auto authorization = admission::home_authorization::create_active_home_authorization(
            rt::system_clock(), admission::home_authorization::HomeLeaseRecord{}, f.binding());
        auto replies = runtime.block_on(ask_twice(fd, authorization));
        ASSERT_TRUE(replies.has_value());
        ASSERT_EQ(replies->size(), 2u);
        for (std::size_t i = 0; i < 2; ++i) {
            const auto* answer = std::get_if<Bytes>(&(*replies)[i].result);
            ASSERT_NE(answer, nullptr);
            // A DNS header is 12 bytes and the address 4, so from here on the fixed positions and
            // the last four bytes are in range.
            ASSERT_GE(answer->size(), 16u);
            // Replies come in the order of the questions. For 0x1234 the message must begin with
            // 0x12, 0x34, the high byte first.
            const std::uint16_t id = i == 0 ? 0x1234 : 0x4321;
            EXPECT_EQ((*answer)[0], id >> 8);
            EXPECT_EQ((*answer)[1], id & 0xFF);
            EXPECT_TRUE(((*answer)[2] & 0x80) != 0);  // a response
            // The one A record's address ends the message.
            EXPECT_EQ(Bytes(answer->end() - 4, answer->end()), (Bytes{10, 1, 2, 3}));
        }
    }
    std::filesystem::remove_all(folder);
}

}  // namespace
}  // namespace korvane::mesh_vpn::userspace_gateway::home_dns::tcp
