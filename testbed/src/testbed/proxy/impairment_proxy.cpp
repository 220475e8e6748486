/*
 * Forwards UDP datagrams between many clients and one target, passing each direction through its
 * own ImpairmentModel. Reading a socket only feeds a model; after_round, which the event loop runs
 * after each round, sends what has come due and arms the timer for the next event. The index of a
 * client's flow travels through the models as the tag, and tells after_round which socket or
 * client address to use. The sockets, flows and models are used on the event loop's thread, so
 * start and counts go through events->call.
 */
#include "testbed/proxy/impairment_proxy.hpp"

#include <sys/epoll.h>

#include <unordered_map>
#include <vector>

#include "testbed/net/clock.hpp"
#include "testbed/net/event_loop.hpp"
#include "testbed/net/udp_socket.hpp"

namespace korvane::testbed::proxy {

namespace {

// Datagrams per receive call on a client's socket toward the target.
constexpr std::size_t kFlowBatch = 16;
constexpr int kReceiveRoundsPerEvent = 8;

// Seed 1 gives 2 and 3, seed 2 gives 4 and 5, so the two directions of a run, and runs with
// neighbouring seeds, start from different states.
std::uint64_t seed_of(std::uint64_t seed, Direction direction) {
    return seed * 2 + (direction == Direction::ToTarget ? 0 : 1);
}

}  // namespace

// The state behind the proxy. Flows are added and not removed, so an index held by a datagram
// still in a model, or by a socket's callback, stays valid.
struct ImpairmentProxy::Loop {
    struct Flow {
        net::SocketAddress client;
        net::UdpSocket toward_target;
    };

    explicit Loop(const ProxyOptions& options)
        : options(options),
          to_target(options.to_target, seed_of(options.seed, Direction::ToTarget)),
          to_client(options.to_client, seed_of(options.seed, Direction::ToClient)) {}

    // Refers to the proxy's own options_, which must outlive the loop.
    const ProxyOptions& options;
    ImpairmentModel to_target;
    ImpairmentModel to_client;
    std::optional<net::UdpSocket> listener;
    std::vector<std::unique_ptr<Flow>> flows;
    std::unordered_map<net::SocketAddress, std::size_t, net::SocketAddressHash> flow_of;
    std::vector<ReleasedDatagram> released;
    // Declared last and so destroyed first: its callbacks hold pointers to this object.
    std::unique_ptr<net::EventLoop> events;

    std::expected<net::SocketAddress, net::NetError> open();
    void from_clients();
    void from_target(std::size_t flow);
    std::optional<std::size_t> flow_for(const net::SocketAddress& client);
    void after_round();
};

// Runs on the event loop's thread, after events has been set. On a failed bind nothing is watched
// and the error goes back to start.
std::expected<net::SocketAddress, net::NetError> ImpairmentProxy::Loop::open() {
    auto bound = net::UdpSocket::bind(options.listen);
    if (!bound) {
        return std::unexpected(bound.error());
    }
    listener.emplace(std::move(*bound));
    events->watch(listener->fd(), [this](std::uint32_t ready) {
        if ((ready & EPOLLIN) != 0) {
            from_clients();
        }
    });
    // The timer only has to wake the loop; after_round then does the releasing.
    events->on_timer([] {});
    events->after_each_round([this] { after_round(); });
    return listener->local_address();
}

// Finds the client's flow or makes one with a socket of its own. If the bind fails nothing is
// recorded, so the datagram is dropped without reaching the model's counts, and the client's next
// one tries again.
std::optional<std::size_t> ImpairmentProxy::Loop::flow_for(const net::SocketAddress& client) {
    if (auto found = flow_of.find(client); found != flow_of.end()) {
        return found->second;
    }
    auto socket = net::UdpSocket::bind(net::SocketAddress::any(options.target.family()), kFlowBatch);
    if (!socket) {
        return std::nullopt;
    }
    const std::size_t index = flows.size();
    flows.push_back(std::make_unique<Flow>(Flow{client, std::move(*socket)}));
    flow_of[client] = index;
    // The callback keeps the index, not a reference into the vector, which may move its elements
    // as it grows.
    events->watch(flows.back()->toward_target.fd(), [this, index](std::uint32_t ready) {
        if ((ready & EPOLLIN) != 0) {
            from_target(index);
        }
    });
    return index;
}

void ImpairmentProxy::Loop::from_clients() {
    net::read_batches(*listener, kReceiveRoundsPerEvent,
                      [this](const net::ReceivedDatagram& datagram, std::uint64_t now) {
                          if (auto flow = flow_for(datagram.from)) {
                              to_target.arrive(now, {datagram.bytes.begin(), datagram.bytes.end()}, *flow);
                          }
                      });
}

// Only datagrams from the target's own address are passed on; others that reach this socket are
// left out of the counts.
void ImpairmentProxy::Loop::from_target(std::size_t flow) {
    net::read_batches(flows[flow]->toward_target, kReceiveRoundsPerEvent,
                      [this, flow](const net::ReceivedDatagram& datagram, std::uint64_t now) {
                          if (datagram.from == options.target) {
                              to_client.arrive(now, {datagram.bytes.begin(), datagram.bytes.end()}, flow);
                          }
                      });
}

// Sends what is due in both directions against a single reading of the clock. The models are
// emptied up to that time, so the next event they report lies after it.
void ImpairmentProxy::Loop::after_round() {
    const std::uint64_t now = net::monotonic_ns();
    released.clear();
    to_target.release_due(now, released);
    for (const auto& datagram : released) {
        // The segment size equals the whole length, so each run is one datagram. A refused one is
        // not tried again, and stays in the released count as well.
        const auto sent =
            flows[datagram.tag]->toward_target.send_run(options.target, datagram.bytes, datagram.bytes.size());
        if (sent.datagrams == 0) {
            ++to_target.counts().send_failed;
        }
    }
    released.clear();
    to_client.release_due(now, released);
    for (const auto& datagram : released) {
        const auto sent = listener->send_run(flows[datagram.tag]->client, datagram.bytes, datagram.bytes.size());
        if (sent.datagrams == 0) {
            ++to_client.counts().send_failed;
        }
    }
    std::optional<std::uint64_t> next = to_target.next_event();
    if (const auto other = to_client.next_event()) {
        next = next ? std::min(*next, *other) : *other;
    }
    // Passes no time when both models are empty.
    events->arm_timer(next);
}

ImpairmentProxy::ImpairmentProxy(ProxyOptions options) : options_(std::move(options)) {}

ImpairmentProxy::~ImpairmentProxy() {
    // The events are missing when start failed before the event loop was running.
    if (loop_ && loop_->events) {
        loop_->events->stop();
    }
}

std::expected<std::unique_ptr<ImpairmentProxy>, net::NetError> ImpairmentProxy::start(ProxyOptions options) {
    std::unique_ptr<ImpairmentProxy> proxy(new ImpairmentProxy(std::move(options)));
    // Built from the proxy's stored options, since the parameter has been moved from and Loop
    // keeps a reference.
    proxy->loop_ = std::make_unique<Loop>(proxy->options_);
    auto events = net::EventLoop::start("tb-proxy", proxy->options_.network_namespace);
    if (!events) {
        return std::unexpected(events.error());
    }
    proxy->loop_->events = std::move(*events);
    Loop& loop = *proxy->loop_;
    // The bind happens on the loop's own thread, which is the one that enters the network
    // namespace.
    auto bound = loop.events->call([&loop] { return loop.open(); });
    if (!bound) {
        return std::unexpected(bound.error());
    }
    proxy->address_ = *bound;
    return proxy;
}

ImpairmentCounts ImpairmentProxy::counts(Direction direction) const {
    // Copies the counts on the loop's thread, so they are not read halfway through an update and
    // need no lock.
    return loop_->events->call([this, direction] {
        return direction == Direction::ToTarget ? loop_->to_target.counts() : loop_->to_client.counts();
    });
}

}  // namespace korvane::testbed::proxy
