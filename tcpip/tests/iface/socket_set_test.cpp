// The socket set: handles and slot reuse, its fatal misuse texts, and the
// endpoint index giving the socket slot order would give.
#include "tcpip/iface/socket_set.hpp"
#include "tcpip/socket/tcp/tcp_state.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace korvane::tcpip {
namespace {

using namespace ip_wire;
using iface::SocketHandle;
using iface::SocketSet;
using socket::tcp::TcpSocket;
using stack_buffers::RingBuffer;

// Exercises SocketSet without a network: sockets are built directly, put into a set, and looked up
// with a hand-made SYN. The helpers fix one meeting point, port 80 of kLocal and port 40000 of a
// peer, so listener() and syn_from(40000) match by construction and a test varies one part at a
// time. Several tests depend on the order of their add() and remove() calls, because that order
// decides which slot a socket gets, and the slot decides which listener wins a lookup.
const IpAddress kLocal = Ipv4Address(203, 0, 113, 10);
const IpAddress kPeer = Ipv4Address(198, 18, 0, 2);

// Has buffers but no endpoints, so lookups pass over it; it also serves to fill a slot.
TcpSocket closed_socket() {
    return TcpSocket(RingBuffer(1024), RingBuffer(1024));
}

// Listens on port 80 of kLocal for port 40000 of `peer`, or of any address.
TcpSocket listener(std::optional<IpAddress> peer) {
    // An empty `peer` leaves the remote address open, while the remote port stays fixed at 40000.
    TcpSocket socket = closed_socket();
    EXPECT_TRUE(socket.listen_for(IpListenEndpoint{kLocal, 80}, IpListenEndpoint{peer, 40000}).has_value());
    return socket;
}

// Keeps the order in which for_each() visits the sockets, so the comparisons also check that this
// is ascending slot order.
std::vector<std::size_t> live_handles(const SocketSet& set) {
    std::vector<std::size_t> handles;
    set.for_each([&](const TcpSocket&, const iface::SocketMeta& meta) { handles.push_back(meta.handle.index); });
    return handles;
}

TEST(SocketSet, HandlesAreSlotIndexesAndFreedSlotsAreReusedFirst) {
    SocketSet set;
    EXPECT_EQ(set.add(closed_socket()), SocketHandle{0});
    EXPECT_EQ(set.add(closed_socket()), SocketHandle{1});
    EXPECT_EQ(set.add(closed_socket()), SocketHandle{2});
    set.remove(SocketHandle{1});
    EXPECT_EQ(live_handles(set), (std::vector<std::size_t>{0, 2}));
    // The gap at 1 is filled before the set grows to a fourth slot.
    EXPECT_EQ(set.add(closed_socket()), SocketHandle{1});
    EXPECT_EQ(live_handles(set), (std::vector<std::size_t>{0, 1, 2}));

    for (std::size_t i = 0; i < 3; ++i) {
        set.remove(SocketHandle{i});
    }
    EXPECT_TRUE(live_handles(set).empty());
    // Emptied slots remain, so slot_count() is still 3 with no socket left. The next add() gives
    // 0; reusing the slot freed last would give 2.
    EXPECT_EQ(set.slot_count(), 3u);
    EXPECT_EQ(set.add(closed_socket()), SocketHandle{0});
}

TEST(SocketSet, RemoveGivesTheSocketBack) {
    SocketSet set;
    const auto handle = set.add(listener(kPeer));
    const TcpSocket socket = set.remove(handle);
    // Still listening: removal hands the socket over as it was and does not close it.
    EXPECT_EQ(socket.state(), socket::tcp::TcpState::Listen);
    EXPECT_EQ(set.len(), 0u);
}

TEST(SocketSetDeath, MisuseStopsTheProgramWithItsText) {
    // EXPECT_DEATH runs its block in a child process, so each block builds its own set and the
    // test process carries on.
    EXPECT_DEATH(
        {
            SocketSet set;
            const auto handle = set.add(closed_socket());
            set.remove(handle);
            set.remove(handle);
        },
        "handle does not refer to a valid socket");
    EXPECT_DEATH(
        {
            SocketSet set;
            set.add(closed_socket());
            set.remove(SocketHandle{0});
            (void)set.get(SocketHandle{0});
        },
        "handle does not refer to a valid socket");
    // A set made with fixed(1) does not grow, unlike the default one, so the second add() is
    // fatal.
    EXPECT_DEATH(
        {
            SocketSet set = SocketSet::fixed(1);
            set.add(closed_socket());
            set.add(closed_socket());
        },
        "adding a socket to a full SocketSet");
}

TcpRepr syn_from(std::uint16_t port) {
    TcpRepr tcp;
    tcp.src_port = port;
    tcp.dst_port = 80;
    tcp.control = SegmentControl::Syn;
    tcp.seq_number = SeqNumber(1);
    tcp.window_len = 1000;
    return tcp;
}

// Goes from kPeer to kLocal, so together with syn_from(40000) it fits both listener(kPeer) and
// listener(std::nullopt).
const IpRepr kSynIp(kPeer, kLocal, IpProtocol::Tcp, 20, 64);

TEST(SocketSetLookup, FindsTheSocketSlotOrderWouldOffer) {
    // A listener for any address in slot 0 comes before one for this peer
    // in slot 1, and after it once it moved to slot 2.
    const IpRepr other_ip(IpAddress(Ipv4Address(198, 18, 0, 3)), kLocal, IpProtocol::Tcp, 20, 64);
    SocketSet set;
    const auto any = set.add(listener(std::nullopt));
    const auto one = set.add(listener(kPeer));
    // Both listeners fit, and the lower slot wins although the other names the peer exactly.
    EXPECT_EQ(set.find_for_segment(kSynIp, syn_from(40000)), any);
    EXPECT_EQ(set.find_for_segment(other_ip, syn_from(40000)), any);
    // Port 40001 fits neither listener, as both ask for port 40000.
    EXPECT_EQ(set.find_for_segment(kSynIp, syn_from(40001)), std::nullopt);
    set.remove(any);
    EXPECT_EQ(set.find_for_segment(kSynIp, syn_from(40000)), one);
    EXPECT_EQ(set.find_for_segment(other_ip, syn_from(40000)), std::nullopt);
    // Takes the freed slot 0, so that the next listener lands in slot 2, behind `one` in slot 1.
    set.add(closed_socket());
    const auto later_any = set.add(listener(std::nullopt));
    EXPECT_EQ(later_any, SocketHandle{2});
    EXPECT_EQ(set.find_for_segment(kSynIp, syn_from(40000)), one);
    EXPECT_EQ(set.find_for_segment(other_ip, syn_from(40000)), later_any);
}

TEST(SocketSetLookup, FollowsSocketsChangedThroughTheirHandle) {
    SocketSet set;
    const auto handle = set.add(closed_socket());
    EXPECT_EQ(set.find_for_segment(kSynIp, syn_from(40000)), std::nullopt);
    // The socket changes through the reference from get_mut(), with no further call to tell the
    // set. The next lookup must still see the new endpoints, so an index built at add() alone
    // would not do.
    ASSERT_TRUE(
        set.get_mut(handle).listen_for(IpListenEndpoint{kLocal, 80}, IpListenEndpoint{kPeer, 40000}).has_value());
    EXPECT_EQ(set.find_for_segment(kSynIp, syn_from(40000)), handle);
    // The aborted socket stays in the set and its handle stays valid, but it must no longer be
    // offered segments.
    set.get_mut(handle).abort_connection();
    EXPECT_EQ(set.find_for_segment(kSynIp, syn_from(40000)), std::nullopt);
}

}  // namespace
}  // namespace korvane::tcpip
