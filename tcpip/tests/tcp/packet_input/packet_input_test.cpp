// The TCP runner's packet input on queues the test holds, one packet at a
// time without waiting: what is checked and logged, what is forwarded to
// the interface, and SYN admission through each of its five limits with
// the refusal counter's two WARN events.
#include "tcpip/tcp/packet_input/packet_input.hpp"
#include "tcpip/tcp/packet_input/tcp_admission.hpp"

#include "platform/logging/test_sink.hpp"

#include "support/packets.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace korvane::tcpip::tcp::packet_input {
namespace {

using namespace ip_wire;
using test::Bytes;
namespace runtime = platform::runtime;
namespace pool = socket_pool;

const IpEndpoint kService{Ipv4Address(203, 0, 113, 10), 80};
const IpEndpoint kService6{Ipv6Address(0x2001, 0xdb8, 0, 0, 0, 0, 0, 10), 80};

// One client address throughout, so the port alone makes a connection distinct.
IpEndpoint client(std::uint16_t port) {
    return {Ipv4Address(198, 18, 0, 2), port};
}

// Builds a valid segment with correct checksums. The acknowledgement number is present only when
// asked for, and the default MSS option makes the TCP header 24 bytes long, the length that the
// malformed SYN cases expect to see logged.
Bytes segment(const IpEndpoint& from, const IpEndpoint& to, SegmentControl control, bool ack,
              std::optional<std::uint16_t> mss = 1460) {
    TcpRepr tcp;
    tcp.src_port = from.port;
    tcp.dst_port = to.port;
    tcp.control = control;
    tcp.seq_number = SeqNumber(1000);
    if (ack) tcp.ack_number = SeqNumber(1);
    tcp.window_len = 65535;
    tcp.max_seg_size = mss;
    return test::tcp_packet(from.address, to.address, tcp);
}

// A SYN without an acknowledgement, the only kind of segment here that opens a connection.
Bytes syn(std::uint16_t port) {
    return segment(client(port), kService, SegmentControl::Syn, false);
}

// The limits of one packet input.
struct Limits {
    // The defaults leave plenty of room, so a test that lowers one field to 1 knows which limit it
    // has reached.
    std::size_t accept = 8;
    std::size_t creation = 8;
    std::size_t sockets = 8;
    std::size_t ingress = 64;
    // Empty means that the input draws on no shared pool.
    std::optional<pool::TcpPoolLease> lease;

    // The defaults with one field changed.
    template <typename T>
    static Limits with(T Limits::*field, T value) {
        // Passing &Limits::accept and std::size_t{1} gives accept 1 and leaves 8, 8 and 64
        // elsewhere. T is deduced from both arguments, so a plain 1, being an int, would not
        // compile.
        Limits limits;
        limits.*field = std::move(value);
        return limits;
    }
};

// Owns a packet input together with the receiving ends of its queues, so a test decides when a
// queue is full, emptied or closed. No runner is involved: packets go straight to try_input, and
// its results are in the queues when the call returns.
struct Input {
    explicit Input(Limits limits = {}) : socket_limit(limits.sockets) {
        // The sender is dropped when the constructor ends. Nothing arrives by this queue, because
        // the tests hand over each packet themselves.
        auto [inbound_tx, inbound_rx] = runtime::mpsc::channel<Bytes>(1);
        auto [ingress_tx, ingress_rx] = runtime::mpsc::channel<Bytes>(limits.ingress);
        auto [creation_tx, creation_rx] = runtime::mpsc::channel<TcpSocketCreation>(limits.creation);
        auto [accept_tx, accept_rx] = runtime::mpsc::channel<AcceptedTcpStream>(limits.accept);
        ingress.emplace(std::move(ingress_rx));
        created.emplace(std::move(creation_rx));
        accepted.emplace(std::move(accept_rx));
        // The input receives a handle to the same semaphore the fixture keeps, so permits it takes
        // show up in socket_limit. The plain count goes in beside it.
        input.emplace(TcpPacketInputParts{std::move(inbound_rx), std::move(ingress_tx), available, runtime::Notify{},
                                          runtime::Notify{}, std::move(creation_tx), std::move(accept_tx), socket_limit,
                                          limits.sockets, std::move(limits.lease),
                                          TcpBufferSizes{4096, 4096, 1024, 1024}, tuples});
    }

    // Handles the packet; false when the ingress queue was full.
    bool feed(Bytes packet) {
        // An error fails the test here, so a false return stands for a full ingress queue. The
        // packet is this function's own; a test that wants to see it left untouched calls
        // try_input directly.
        auto handled = input->try_input(packet);
        EXPECT_TRUE(handled.has_value()) << handled.error();
        return handled.value_or(false);
    }
    // Empties the ingress queue while counting, so each call gives the packets forwarded since the
    // previous one and also makes room for more.
    std::size_t forwarded() {
        std::size_t n = 0;
        while (ingress->try_receive())
            ++n;
        return n;
    }

    // Each admitted connection holds one permit until its socket and stream are gone.
    runtime::Semaphore socket_limit;
    std::shared_ptr<std::atomic<bool>> available = std::make_shared<std::atomic<bool>>(false);
    // Shared with the input, so tests can see which connections are registered.
    std::shared_ptr<TcpTupleIndex> tuples = std::make_shared<TcpTupleIndex>();
    std::optional<runtime::mpsc::Receiver<Bytes>> ingress;
    std::optional<runtime::mpsc::Receiver<TcpSocketCreation>> created;
    std::optional<runtime::mpsc::Receiver<AcceptedTcpStream>> accepted;
    std::optional<TcpPacketInput> input;
};

TEST(TcpPacketInput, ANewSynBecomesAListeningSocketAndAnAcceptedStreamBeforeItIsForwarded) {
    platform::logging::TestSink sink;
    Input in;
    ASSERT_TRUE(in.feed(syn(40000)));
    std::optional<TcpSocketCreation> creation;
    // try_receive never waits, so the socket and the stream must both have been queued by the time
    // feed returned.
    if (auto made = in.created->try_receive()) creation.emplace(std::move(*made));
    ASSERT_TRUE(creation.has_value());
    EXPECT_EQ(creation->socket.state(), socket::tcp::TcpState::Listen);
    EXPECT_EQ(creation->socket.listen_local(), (IpListenEndpoint{kService.address, kService.port}));
    // The listening socket accepts this one client endpoint only, so another client's SYN cannot
    // land on it.
    EXPECT_EQ(creation->socket.listen_remote(), (IpListenEndpoint{client(40000).address, 40000}));
    EXPECT_FALSE(creation->socket.nagle_enabled());
    EXPECT_EQ(creation->socket.keep_alive(), std::chrono::seconds(28));
    EXPECT_EQ(creation->socket.timeout(), std::chrono::seconds(7200));
    // The two capacities come from the buffer sizes given in Input: 4096 for the socket and 1024
    // for the stream's own buffer.
    EXPECT_EQ(creation->socket.send_capacity(), 4096u);
    EXPECT_EQ(creation->control->write_buffer.capacity(), 1024u);
    std::optional<AcceptedTcpStream> accepted;
    if (auto taken = in.accepted->try_receive()) accepted.emplace(std::move(*taken));
    ASSERT_TRUE(accepted.has_value());
    EXPECT_EQ(accepted->source, client(40000));
    EXPECT_EQ(accepted->destination, kService);
    EXPECT_EQ(in.forwarded(), 1u);
    EXPECT_TRUE(in.available->load());
    EXPECT_EQ(sink.count(kPacketInputTarget, "created TCP connection for 198.18.0.2:40000 <-> 203.0.113.10:80"), 1u);

    // The retransmitted SYN goes on to the same socket; other segments of
    // unknown connections go on to the interface, which answers them.
    ASSERT_TRUE(in.feed(syn(40000)));
    // A SYN with an acknowledgement and a bare acknowledgement are not requests for a new
    // connection, so they pass without being admitted.
    ASSERT_TRUE(in.feed(segment(client(40001), kService, SegmentControl::Syn, true)));
    ASSERT_TRUE(in.feed(segment(client(40002), kService, SegmentControl::None, true)));
    EXPECT_EQ(in.forwarded(), 3u);
    EXPECT_FALSE(in.created->try_receive().has_value());
    // One of the 8 permits is in use: the repeated SYN took no second one.
    EXPECT_EQ(in.socket_limit.available_permits(), 7u);

    // Dropping the driver's record gives the tuple up: a new SYN on it is a
    // new connection.
    creation.reset();
    accepted.reset();
    EXPECT_FALSE(tcp_tuple_registered(*in.tuples, TcpTuple{kService, client(40000)}));
}

TEST(TcpPacketInput, MalformedPacketsAndInvalidInitialSynsAreLoggedAndCreateNothing) {
    platform::logging::TestSink sink;
    // Both option lists end up in a 24-byte header, since options fill whole 4-byte words and the
    // shorter list is padded. That is why both cases expect a length of 24.
    const std::uint8_t mss0[] = {2, 4, 0, 0};
    const std::uint8_t bad_option[] = {2, 1};
    // Assembles the segment from raw values, which allows zero ports and flag combinations that a
    // well-formed SYN would not have.
    const auto wrapped = [](std::uint16_t src_port, std::uint16_t dst_port, std::uint8_t flags,
                            std::span<const std::uint8_t> options) {
        const IpAddress from = client(src_port).address;
        return test::ip_packet(from, kService.address, IpProtocol::Tcp,
                               test::raw_tcp_segment(from, kService.address, src_port, dst_port, flags, options));
    };
    Bytes bad_checksum = syn(40000);
    // The last byte belongs to the MSS option. Flipping its lowest bit turns 1460 into 1461, still
    // a valid option, so the checksum is all that is wrong.
    bad_checksum.back() ^= 0x01;
    Bytes bad_ip_checksum = syn(40000);
    // Byte 10 is in the checksum field of the IPv4 header, so the TCP segment itself stays
    // correct.
    bad_ip_checksum[10] ^= 0x01;
    // One byte less than the smallest TCP header, 20 bytes.
    Bytes short_tcp = test::ip_packet(client(1).address, kService.address, IpProtocol::Tcp, Bytes(19, 0));
    Bytes offset_past = test::ip_packet(client(1).address, kService.address, IpProtocol::Tcp, Bytes(20, 0));
    // Skips the 20-byte IP header to byte 12 of the TCP header, whose upper four bits give the
    // header length in 4-byte words: 6 times 4 is 24.
    offset_past[20 + 12] = 0x60;  // a 24-byte header in 20 bytes
    struct Case {
        std::string name;
        Bytes packet;
        std::string message;
        // Empty when the IP header itself cannot be read; the event must then carry no
        // payload_length.
        std::optional<std::string> length;
    };
    const std::vector<Case> cases = {
        {"wrong checksum", bad_checksum, "invalid initial TCP SYN", "24"},
        {"wrong IP header checksum", bad_ip_checksum, "invalid initial TCP SYN", "24"},
        {"zero source port", wrapped(0, 80, 0x02, {}), "invalid initial TCP SYN", "20"},
        {"zero destination port", wrapped(40000, 0, 0x02, {}), "invalid initial TCP SYN", "20"},
        {"SYN and FIN", wrapped(40000, 80, 0x03, {}), "invalid initial TCP SYN", "20"},
        {"SYN and RST", wrapped(40000, 80, 0x06, {}), "invalid initial TCP SYN", "20"},
        {"MSS of 0", wrapped(40000, 80, 0x02, mss0), "invalid initial TCP SYN", "24"},
        {"options that do not parse", wrapped(40000, 80, 0x02, bad_option), "invalid initial TCP SYN", "24"},
        {"segment of 19 bytes", short_tcp, "invalid TCP packet", "19"},
        {"data offset past the segment", offset_past, "invalid TCP packet", "20"},
        {"IP header cut short", Bytes{0x45, 0, 0, 40}, "invalid TCP IP packet: wire::Error", std::nullopt},
    };
    // One input takes the whole table, so the checks after the loop show that none of the cases
    // forwarded or registered anything.
    Input in;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Clears the events of the case before, as several cases share the same message.
        sink.clear();
        // A malformed packet counts as handled: it is logged and discarded, and the input carries
        // on.
        ASSERT_TRUE(in.feed(c.packet));
        bool logged = false;
        for (const auto& event : sink.events()) {
            if (event.message == c.message && event.level == platform::logging::Level::error) {
                logged = event.field("payload_length") == c.length;
                if (c.message == "invalid TCP packet") logged = logged && event.field("error") == "wire::Error";
            }
        }
        EXPECT_TRUE(logged);
    }
    EXPECT_EQ(in.forwarded(), 0u);
    EXPECT_FALSE(in.created->try_receive().has_value());
    EXPECT_EQ(in.tuples->size(), 0u);
}

TEST(TcpPacketInput, IcmpPassesOnlyTheIpCheck) {
    Input in;
    // ICMP packets have no TCP header to check or admit, so both versions go to the interface as
    // they are.
    ASSERT_TRUE(in.feed(test::icmpv6_packet(*kService6.address.ipv6(), *kService6.address.ipv6(),
                                            Icmpv6Repr{Icmpv6Repr::EchoRequest{1, 1, {}}})));
    ASSERT_TRUE(in.feed(test::icmpv4_packet(*client(1).address.ipv4(), *kService.address.ipv4(),
                                            Icmpv4Repr{Icmpv4Repr::EchoRequest{1, 1, {}}})));
    EXPECT_EQ(in.forwarded(), 2u);
    EXPECT_FALSE(in.created->try_receive().has_value());
}

TEST(TcpPacketInput, AFullIngressQueueLeavesThePacketAndAdmitsNothingYet) {
    // The first SYN fills the single place, so the second finds no room.
    Input in(Limits::with(&Limits::ingress, std::size_t{1}));
    ASSERT_TRUE(in.feed(syn(40000)));
    Bytes next = syn(40001);
    const Bytes kept = next;
    // Called directly because the packet must survive: false asks the caller to offer the same
    // packet again later.
    auto handled = in.input->try_input(next);
    ASSERT_TRUE(handled.has_value());
    EXPECT_FALSE(*handled);
    EXPECT_EQ(next, kept);
    // The refused SYN has registered nothing. Had it done so, the second attempt would look like a
    // retransmission and no connection would be created for it.
    EXPECT_EQ(in.tuples->size(), 1u);
    // Counting also drains the queue, which is what lets the next feed succeed.
    EXPECT_EQ(in.forwarded(), 1u);
    ASSERT_TRUE(in.feed(std::move(next)));
    EXPECT_EQ(in.tuples->size(), 2u);
}

// A pool of `total` sockets for `leases` leases of `protected_share` each,
// at most `cap` per lease.
std::shared_ptr<pool::TcpSocketPool> pool_of(std::uint64_t total, std::uint64_t leases, std::uint64_t protected_share,
                                             std::uint64_t cap) {
    // What remains after the protected shares is open to any lease up to its cap. pool_of(3, 2, 1,
    // 2) protects 2 of its 3 sockets and leaves 1 elastic.
    auto made = pool::new_tcp_socket_pool(total, leases, protected_share, cap);
    EXPECT_TRUE(made.has_value());
    return *made;
}

pool::TcpPoolLease lease_of(const std::shared_ptr<pool::TcpSocketPool>& shared) {
    auto lease = pool::acquire_tcp_pool_lease(shared);
    EXPECT_TRUE(lease.has_value());
    return std::move(*lease);
}

// The first connection, kept by the test as the runner would keep it.
struct FirstConnection {
    // Holding these objects keeps the connection's permits in use; a queue that was not drained
    // holds them in the same way.
    std::vector<TcpSocketCreation> sockets;
    std::vector<AcceptedTcpStream> streams;
    void take(Input& in, bool creations, bool accepted) {
        // The flag serves as an if: when it is false the queue is left alone, otherwise the loop
        // runs until the queue is empty.
        while (creations) {
            auto made = in.created->try_receive();
            if (!made) break;
            sockets.push_back(std::move(*made));
        }
        while (accepted) {
            auto taken = in.accepted->try_receive();
            if (!taken) break;
            streams.push_back(std::move(*taken));
        }
    }
    // Stream and socket both let go: the connection's permits return.
    void end() {
        // Both halves have to go, as a permit is not returned while either one remains.
        streams.clear();
        sockets.clear();
    }
};

// One limit, full once the first connection is admitted.
struct LimitSetup {
    Limits limits;
    // Makes room for one more connection.
    std::function<void(Input&, FirstConnection&)> free;
    // The queues the first connection leaves (the full one is left full).
    bool take_creation = true;
    // Both queues are drained by default; the listener and socket-creation cases each turn one off
    // to keep their queue full.
    bool take_accepted = true;
};

// One row of the parameterized test: the limit expected in the warning, the capacity it reports,
// and how to reach that limit.
struct LimitCase {
    std::string name;
    TcpAdmissionQueue queue;
    std::uint64_t capacity;
    // A function and not a ready value, so pools and leases are created while the test runs and
    // not when the static table is initialized.
    std::function<LimitSetup()> setup;
};

class TcpAdmissionLimit : public testing::TestWithParam<LimitCase> {};

// The first refusal names the limit, later ones only count; room plus the
// next SYN restores admission with the count. What a refused SYN held is
// given back.
TEST_P(TcpAdmissionLimit, RefusesWithOneWarnAndReportsTheRefusalsOnceRestored) {
    platform::logging::TestSink sink;
    const LimitCase& c = GetParam();
    LimitSetup setup = c.setup();
    Input in(std::move(setup.limits));
    FirstConnection first;
    ASSERT_TRUE(in.feed(syn(1)));
    first.take(in, setup.take_creation, setup.take_accepted);
    // Taken after the first admission, as the level that every refusal has to return to.
    const std::size_t permits = in.socket_limit.available_permits();

    // Ports 2 to 101 make 100 different connections, so none of them passes as a retransmission.
    for (std::uint16_t port = 2; port <= 101; ++port) {
        // A refusal is still a handled packet, so the caller does not offer it again.
        ASSERT_TRUE(in.feed(syn(port)));
    }
    EXPECT_EQ(in.input->refused_syn_count(), 100u);
    // Only the first connection's SYN reached the interface; the refused ones are dropped.
    EXPECT_EQ(in.forwarded(), 1u);
    EXPECT_EQ(in.tuples->size(), 1u);
    EXPECT_EQ(in.socket_limit.available_permits(), permits);
    ASSERT_EQ(sink.count(kPacketInputTarget, kAdmissionExhausted), 1u);
    for (const auto& event : sink.events()) {
        if (event.message == kAdmissionExhausted) {
            EXPECT_EQ(event.level, platform::logging::Level::warn);
            EXPECT_EQ(event.field("admission_queue"), std::string(debug_name(c.queue)));
            EXPECT_EQ(event.field("capacity"), std::to_string(c.capacity));
        }
    }

    setup.free(in, first);
    // Room alone is not noticed; the event comes with the next SYN that is admitted.
    EXPECT_EQ(sink.count(kPacketInputTarget, kAdmissionRestored), 0u);
    // Port 2 was refused earlier, so this also shows that the refusal left no registration behind.
    ASSERT_TRUE(in.feed(syn(2)));
    EXPECT_EQ(in.input->refused_syn_count(), 0u);
    EXPECT_TRUE(tcp_tuple_registered(*in.tuples, TcpTuple{kService, client(2)}));
    EXPECT_EQ(in.forwarded(), 1u);
    ASSERT_EQ(sink.count(kPacketInputTarget, kAdmissionRestored), 1u);
    for (const auto& event : sink.events()) {
        if (event.message == kAdmissionRestored) {
            EXPECT_EQ(event.field("refused_syns"), "100");
        }
    }
}

const std::vector<LimitCase> kLimits = {
    {"Listener", TcpAdmissionQueue::Listener, 1,
     [] {
         // The accept queue has one place and the first stream stays in it, while the creation is
         // taken out so that its queue has room.
         return LimitSetup{Limits::with(&Limits::accept, std::size_t{1}),
                           [](Input& in, FirstConnection& f) { f.take(in, true, true); }, true, false};
     }},
    {"SocketCreation", TcpAdmissionQueue::SocketCreation, 1,
     [] {
         // The mirror image: the creation stays in its one-place queue and the stream is taken.
         return LimitSetup{Limits::with(&Limits::creation, std::size_t{1}),
                           [](Input& in, FirstConnection& f) { f.take(in, true, true); }, false, true};
     }},
    {"SocketLifetime", TcpAdmissionQueue::SocketLifetime, 1,
     [] {
         // Both queues are drained here, so only the single socket permit is short, and ending the
         // connection returns it.
         return LimitSetup{Limits::with(&Limits::sockets, std::size_t{1}), [](Input&, FirstConnection& f) { f.end(); }};
     }},
    {"SharedLeaseCapacity", TcpAdmissionQueue::SharedLeaseCapacity, 1,
     [] {
         // The pool still has sockets, 4 in all, but each lease may hold only 1, so this lease is
         // at its own cap.
         return LimitSetup{Limits::with(&Limits::lease, std::optional(lease_of(pool_of(4, 2, 1, 1)))),
                           [](Input&, FirstConnection& f) { f.end(); }};
     }},
    {"SharedElasticCapacity", TcpAdmissionQueue::SharedElasticCapacity, 1,
     [] {
         // Elastic reserve 1, used by another lease; ours has its one
         // protected socket after the first connection.
         auto shared = pool_of(3, 2, 1, 2);
         // Shared with the lambda below, which keeps the permits in use until the test wants room.
         auto other = std::make_shared<std::vector<pool::TcpPoolPermit>>();
         auto other_lease = lease_of(shared);
         // The first permit uses the other lease's protected share and the second takes the only
         // elastic socket.
         for (int i = 0; i < 2; ++i) {
             auto permit = pool::acquire_tcp_pool_permit(other_lease);
             EXPECT_TRUE(permit && std::holds_alternative<pool::TcpPoolPermit>(*permit));
             other->push_back(std::get<pool::TcpPoolPermit>(std::move(*permit)));
         }
         // Our lease may hold 2, so its cap is not what stops it. Giving back one permit leaves
         // the other lease within its protected share and frees the elastic socket.
         return LimitSetup{Limits::with(&Limits::lease, std::optional(lease_of(shared))),
                           [other](Input&, FirstConnection&) { other->pop_back(); }};
     }},
};

// The name of each case becomes the test's suffix, so a failure shows which limit it concerns.
INSTANTIATE_TEST_SUITE_P(EachLimit, TcpAdmissionLimit, testing::ValuesIn(kLimits),
                         [](const testing::TestParamInfo<LimitCase>& info) { return info.param.name; });

TEST(TcpPacketInput, ClosedAdmissionQueuesAndSocketLimitEndTheInput) {
    struct Case {
        std::string name;
        std::function<void(Input&)> close;
        std::string text;
    };
    const std::vector<Case> cases = {
        {"accept queue", [](Input& in) { in.accepted.reset(); }, "TCP admission receiver closed"},
        {"socket-creation queue", [](Input& in) { in.created.reset(); }, "TCP admission receiver closed"},
        {"socket limit", [](Input& in) { in.socket_limit.close(); }, "TCP socket admission closed"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case needs a new input, as a closed queue or semaphore stays closed.
        Input in;
        c.close(in);
        Bytes packet = syn(1);
        const auto handled = in.input->try_input(packet);
        // Unlike a full limit, which is a counted refusal, a closed one is an error, since no
        // later SYN could be admitted.
        ASSERT_FALSE(handled.has_value());
        EXPECT_EQ(handled.error().kind(), stack_error::StackIoErrorKind::BrokenPipe);
        // Both queues share one text, and the semaphore has its own.
        EXPECT_EQ(handled.error().message(), c.text);
        // The tuple is released on the error path too.
        EXPECT_EQ(in.tuples->size(), 0u);
    }
}

}  // namespace
}  // namespace korvane::tcpip::tcp::packet_input
