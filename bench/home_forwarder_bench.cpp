// The Home forwarder's two packet paths, each beside its plain counterpart
// in the same run, on one current-thread runtime.
//
// EgressVersusChannel: 4,096 packets of 1,500 bytes per run leave a Home
// stack through `run_home_stack_egress_authorized` (length bound, tunnel
// packet check, destination check, authorization handle) into an egress
// queue drained by a consumer task; then the same packets are moved by a
// bare producer through a plain bounded channel of as many slots to the
// same consumer. With 64 slots both sides wait once per 64 packets (the
// egress's wait also watches the forwarder's cancellation), with 512 (the
// forwarder's own queue) once per 512; with 4,096 the queue never fills, so
// only the per-packet work is left. Targets:
// `egress_to_channel` at most 2 (at least half the channel's rate) and no
// allocation per packet. `allocations_per_packet` is the egress run's
// count beyond the channel run's, `egress_allocations_per_run` the egress
// run's whole count: both hold the run's own set-up (the queue, the
// consumer task, the loop's frame, the first waits of a cold recycling
// cache), which a finite run cannot divide away. `steady_allocations_per_
// packet` leaves it out: each iteration also sends twice the packets
// through each path, and the figure is the egress's extra allocations
// over the extra packets beyond the channel's (both grow their queue's
// ring once more to hold twice the packets): what the path itself takes
// once it runs. EgressPacketCheck: the checks alone.
//
// UdpRoundTrips: one Home UDP session (`run_home_udp_session`) between a
// client datagram queue, the forwarder's stack sender and a kernel UDP echo
// peer on 127.0.0.1, a 64-byte datagram out and its echo back per round
// trip; beside it a plain connected socket doing the same round trip with
// blocking calls. Reported: `session_round_trips_per_second`,
// `socket_round_trips_per_second` (wall time on a shared machine).
//
// HomeForwarderMemoryPerClient: 16 admitted clients, each a prepared and
// committed forwarder with its stack and four workers, idle; the heap bytes
// in use (mallinfo2) and the resident set growth per client, beside the
// 6,582,805 bytes the Home budget reserves for one stack
// (`of_reservation`: heap per client over that). Target: at most 1.
//
// HomeForwarderFlow and GatewayFlowBeside: one bulk TCP download (home
// network to client, 3 s) in namespaces, kernel → veth → host socket →
// stack → TUN → kernel: once through a Home forwarder (its stack input fed
// through `deliver_packet`, its output read from the Home egress queue),
// once through the gateway's TCP forwarding in the same run. Gbit/s and CPU
// seconds of this process per GB (the kernels' work for both ends counted
// too); wall time on a shared machine wobbles. Needs root.
#include <benchmark/benchmark.h>

#include <malloc.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <optional>
#include <thread>
#include <vector>

#include "counting_allocations.hpp"
#include "gateway_network.hpp"
#include "mesh_vpn/gateway/egress/egress_sockets.hpp"
#include "mesh_vpn/userspace_gateway/home_forwarder/home_forwarder.hpp"
#include "mesh_vpn/userspace_gateway/home_forwarder/stack/home_stack_egress.hpp"
#include "mesh_vpn/userspace_gateway/home_forwarder/udp/home_udp_session.hpp"
#include "platform/runtime/runtime.hpp"
#include "tcpip/ip_wire/checksum.hpp"
#include "tcpip/udp/stack_udp_socket.hpp"

namespace {

namespace authz = korvane::mesh_vpn::admission::home_authorization;
namespace egress = korvane::mesh_vpn::userspace_gateway::home_forwarder::stack;
namespace hudp = korvane::mesh_vpn::userspace_gateway::home_forwarder::udp;
namespace rt = korvane::platform::runtime;
using korvane::tcpip::ip_wire::IpEndpoint;
using korvane::tcpip::ip_wire::Ipv4Address;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kPacketBytes = 1500;
constexpr std::size_t kPacketsPerRun = 4096;
constexpr std::uint16_t kMtu = 1500;
const egress::HomeTunnelAddresses kClient{korvane::tcpip::ip_wire::Ipv6Address(0xfd77, 0xa4c1, 0x5e29, 0, 0, 0, 0, 2),
                                          Ipv4Address(10, 77, 0, 2)};

authz::HomeAuthorization current_authorization() {
    authz::PeerSessionBinding binding;
    binding.session_expiry = rt::system_clock()->now() + std::chrono::hours(1);
    binding.session_key.fill(7);
    return authz::create_active_home_authorization(rt::system_clock(), authz::HomeLeaseRecord{}, binding);
}

// A UDP packet from 192.168.1.20:443 to the client's 10.77.0.2:40000.
egress::HomePacket packet_to_client() {
    egress::HomePacket packet(kPacketBytes, 0xa5);
    std::fill(packet.begin(), packet.begin() + 28, 0);
    packet[0] = 0x45;
    packet[2] = kPacketBytes >> 8;
    packet[3] = kPacketBytes & 0xff;
    packet[8] = 64;
    packet[9] = 17;
    const std::uint8_t addresses[] = {192, 168, 1, 20, 10, 77, 0, 2};
    std::memcpy(packet.data() + 12, addresses, 8);
    const auto sum = korvane::tcpip::ip_wire::internet_checksum(std::span<const std::uint8_t>(packet).first(20));
    packet[10] = static_cast<std::uint8_t>(~sum >> 8);
    packet[11] = static_cast<std::uint8_t>(~sum);
    packet[20] = 443 >> 8;
    packet[21] = 443 & 0xff;
    packet[22] = 40000 >> 8;
    packet[23] = 40000 & 0xff;
    packet[24] = (kPacketBytes - 20) >> 8;
    packet[25] = (kPacketBytes - 20) & 0xff;
    return packet;
}

// Packet buffers handed out by the stack side and given back by the
// consumer, so neither path allocates for the payloads.
struct PacketPool {
    PacketPool() {
        free.reserve(2 * kPacketsPerRun);
        for (std::size_t i = 0; i < 2 * kPacketsPerRun; ++i)
            free.push_back(packet_to_client());
    }
    egress::HomePacket take() {
        egress::HomePacket packet = std::move(free.back());
        free.pop_back();
        return packet;
    }
    std::vector<egress::HomePacket> free;
};

// The stack's output for one run: `packets` packets, then the end.
class PoolOutput final : public egress::HomeStackOutput {
public:
    explicit PoolOutput(PacketPool& pool) : pool_(&pool) {}
    void rewind(std::size_t packets) { left_ = packets; }
    egress::HomeStackItem first() { return take(); }
    rt::Task<egress::HomeStackItem> next_item() override { co_return take(); }
    std::optional<egress::HomeStackItem> try_next_item() override { return take(); }
    // Always an item (or the end) to give: fires at once.
    rt::AnySource ready_source() override { return rt::any_source(always_.cancelled_source()); }

private:
    egress::HomeStackItem take() {
        if (left_ == 0) return egress::HomeStackEnd{};
        --left_;
        return pool_->take();
    }
    PacketPool* pool_;
    std::size_t left_ = 0;
    rt::CancellationToken always_ = [] {
        rt::CancellationToken token;
        token.cancel();
        return token;
    }();
};

// Takes packets off a queue until it closes, giving the buffers back; only
// waits when the queue is empty.
template <class Message, class Unwrap>
rt::Task<std::size_t> consume(rt::mpsc::Receiver<Message> queue, PacketPool& pool, Unwrap unwrap) {
    std::size_t taken = 0;
    for (;;) {
        auto ready = queue.try_receive();
        if (ready) {
            pool.free.push_back(unwrap(std::move(*ready)));
            ++taken;
            continue;
        }
        if (ready.error() == rt::TryRecvError::closed) co_return taken;
        auto next = queue.receive();
        std::optional<Message> waited = co_await std::move(next);
        if (!waited) co_return taken;
        pool.free.push_back(unwrap(std::move(*waited)));
        ++taken;
    }
}

rt::Task<std::size_t> egress_run(PacketPool& pool, PoolOutput& output, const authz::HomeAuthorization& authorization,
                                 const rt::CancellationToken& cancel, std::size_t slots,
                                 std::size_t packets = kPacketsPerRun) {
    auto [queue_in, queue_out] = rt::mpsc::channel<egress::HomeEgressMessage>(slots);
    auto consumer = rt::spawn(consume(std::move(queue_out), pool,
                                      [](egress::HomeEgressMessage message) { return std::move(message.packet); }));
    output.rewind(packets);
    {
        egress::HomeEgressQueue queue = std::move(queue_in);
        auto loop = egress::run_home_stack_egress_authorized(cancel, authorization, output.first(), output, kMtu,
                                                             kClient, queue);
        auto ended = co_await std::move(loop);
        benchmark::DoNotOptimize(ended);
    }
    auto joined = co_await consumer.join();
    co_return joined ? *joined : 0;
}

rt::Task<std::size_t> channel_run(PacketPool& pool, std::size_t slots, std::size_t packets = kPacketsPerRun) {
    auto [queue_in, queue_out] = rt::mpsc::channel<egress::HomePacket>(slots);
    auto consumer = rt::spawn(consume(std::move(queue_out), pool, [](egress::HomePacket packet) { return packet; }));
    {
        rt::mpsc::Sender<egress::HomePacket> queue = std::move(queue_in);
        for (std::size_t i = 0; i < packets; ++i) {
            egress::HomePacket packet = pool.take();
            auto permit = queue.try_reserve();
            if (permit) {
                static_cast<void>(std::move(*permit).send(std::move(packet)));
                continue;
            }
            auto sent = queue.send(std::move(packet));
            benchmark::DoNotOptimize(co_await std::move(sent));
        }
    }
    auto joined = co_await consumer.join();
    co_return joined ? *joined : 0;
}

void EgressVersusChannel(benchmark::State& state) {
    const auto slots = static_cast<std::size_t>(state.range(0));
    const std::size_t doubled_slots = slots >= kPacketsPerRun ? 2 * slots : slots;
    rt::Runtime runtime(rt::Runtime::current_thread("forwarder-bench"));
    PacketPool pool;
    PoolOutput output(pool);
    const authz::HomeAuthorization authorization = current_authorization();
    const rt::CancellationToken cancel;
    Clock::duration egress_time{}, channel_time{};
    std::uint64_t egress_allocations = 0, channel_allocations = 0, runs = 0;
    std::uint64_t doubled_allocations = 0, doubled_channel_allocations = 0;
    // A first pass of each, so the first timed run does not meet a cold
    // cache the later ones never see.
    runtime.block_on(egress_run(pool, output, authorization, cancel, slots));
    runtime.block_on(channel_run(pool, slots));
    for (auto _ : state) {
        std::uint64_t before = g_allocations.load();
        const auto t0 = Clock::now();
        const auto through_egress = runtime.block_on(egress_run(pool, output, authorization, cancel, slots));
        const auto t1 = Clock::now();
        egress_allocations += g_allocations.load() - before;
        before = g_allocations.load();
        const auto through_channel = runtime.block_on(channel_run(pool, slots));
        const auto t2 = Clock::now();
        channel_allocations += g_allocations.load() - before;
        // Not timed: twice the packets through each; a queue that never
        // fills gets twice the slots, so it still never fills.
        before = g_allocations.load();
        const auto doubled =
            runtime.block_on(egress_run(pool, output, authorization, cancel, doubled_slots, 2 * kPacketsPerRun));
        doubled_allocations += g_allocations.load() - before;
        before = g_allocations.load();
        const auto settled = runtime.block_on(channel_run(pool, doubled_slots, 2 * kPacketsPerRun));
        doubled_channel_allocations += g_allocations.load() - before;
        if (through_egress.value_or(0) != kPacketsPerRun || through_channel.value_or(0) != kPacketsPerRun ||
            doubled.value_or(0) != 2 * kPacketsPerRun || settled.value_or(0) != 2 * kPacketsPerRun) {
            state.SkipWithError("packets were lost");
            return;
        }
        egress_time += t1 - t0;
        channel_time += t2 - t1;
        ++runs;
    }
    const double packets = static_cast<double>(runs) * kPacketsPerRun;
    state.counters["egress_to_channel"] =
        static_cast<double>(egress_time.count()) / static_cast<double>(std::max<Clock::rep>(channel_time.count(), 1));
    state.counters["egress_packets_per_second"] =
        packets / std::chrono::duration<double>(std::max(egress_time, Clock::duration(1))).count();
    state.counters["channel_packets_per_second"] =
        packets / std::chrono::duration<double>(std::max(channel_time, Clock::duration(1))).count();
    state.counters["allocations_per_packet"] =
        (static_cast<double>(egress_allocations) - static_cast<double>(channel_allocations)) / packets;
    state.counters["steady_allocations_per_packet"] =
        ((static_cast<double>(doubled_allocations) - static_cast<double>(egress_allocations)) -
         (static_cast<double>(doubled_channel_allocations) - static_cast<double>(channel_allocations))) /
        packets;
    state.counters["egress_allocations_per_run"] =
        static_cast<double>(egress_allocations) / static_cast<double>(std::max<std::uint64_t>(runs, 1));
}
BENCHMARK(EgressVersusChannel)
    ->Arg(64)
    ->Arg(korvane::mesh_vpn::userspace_gateway::home_forwarder::kHomeEgressQueueItems)
    ->Arg(kPacketsPerRun);

// A kernel UDP socket on 127.0.0.1 echoing every datagram to its sender
// until stopped.
class EchoPeer {
public:
    EchoPeer() : fd_(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)) {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address);
        socklen_t length = sizeof address;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length);
        port_ = ntohs(address.sin_port);
        thread_ = std::thread([this] { echo(); });
    }
    ~EchoPeer() {
        stop_ = true;
        thread_.join();
        ::close(fd_);
    }
    EchoPeer(const EchoPeer&) = delete;
    EchoPeer& operator=(const EchoPeer&) = delete;
    std::uint16_t port() const { return port_; }

private:
    void echo() {
        std::vector<std::uint8_t> buffer(65'536);
        while (!stop_) {
            pollfd ready{fd_, POLLIN, 0};
            if (::poll(&ready, 1, 50) <= 0) continue;
            sockaddr_in from{};
            socklen_t length = sizeof from;
            const ssize_t got =
                ::recvfrom(fd_, buffer.data(), buffer.size(), 0, reinterpret_cast<sockaddr*>(&from), &length);
            if (got >= 0)
                ::sendto(fd_, buffer.data(), static_cast<std::size_t>(got), 0, reinterpret_cast<sockaddr*>(&from),
                         length);
        }
    }
    int fd_;
    std::uint16_t port_ = 0;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

sockaddr_in loopback(std::uint16_t port) {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    to.sin_port = htons(port);
    return to;
}

// A Home UDP session to the echo peer driven for `trips` round trips: the
// client's datagram goes on the flow's queue, its echo comes out of the
// stack sender's channel.
rt::Task<bool> session_round_trips(std::uint16_t port, std::size_t trips, const authz::HomeAuthorization& authorization,
                                   Clock::duration& spent) {
    auto socket = korvane::mesh_vpn::gateway::egress::bind_udp_socket(
        asio::ip::udp::endpoint(asio::ip::address_v4::loopback(), 0));
    if (!socket) co_return false;
    const sockaddr_in to = loopback(port);
    if (::connect(socket->native_handle(), reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0) co_return false;
    auto [stack_in, stack_out] = rt::mpsc::channel<korvane::tcpip::udp::Packet>(16);
    auto stack_sender =
        std::make_shared<hudp::HomeUdpStackSender>(korvane::tcpip::udp::StackUdpSender(std::move(stack_in), kMtu));
    auto [queue_in, queue_out] = rt::mpsc::channel<std::vector<std::uint8_t>>(hudp::kHomeUdpQueueSlots);
    const IpEndpoint client{Ipv4Address(10, 77, 0, 2), 40'000};
    const IpEndpoint destination{Ipv4Address(127, 0, 0, 1), port};
    const std::vector<std::uint8_t> payload(64, 0x5a);
    if (!queue_in.try_send(payload)) co_return false;
    rt::CancellationToken stop;
    auto session = rt::spawn(hudp::run_home_udp_session(client, destination, std::move(*socket), std::move(queue_out),
                                                        authorization, stack_sender, stop, {}, 1));
    bool whole = true;
    const auto started = Clock::now();
    for (std::size_t trip = 0; trip < trips && whole; ++trip) {
        if (trip > 0 && !queue_in.try_send(payload)) whole = false;
        auto next = stack_out.receive();
        auto echoed = co_await std::move(next);
        whole = whole && echoed.has_value();
    }
    spent += Clock::now() - started;
    stop.cancel();
    auto ended = co_await session.join();
    benchmark::DoNotOptimize(ended);
    co_return whole;
}

void UdpRoundTrips(benchmark::State& state) {
    constexpr std::size_t kTrips = 1000;
    rt::Runtime runtime(rt::Runtime::current_thread("forwarder-udp-bench"));
    const authz::HomeAuthorization authorization = current_authorization();
    EchoPeer peer;
    const int plain = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    const sockaddr_in to = loopback(peer.port());
    ::connect(plain, reinterpret_cast<const sockaddr*>(&to), sizeof to);
    Clock::duration session_time{}, socket_time{};
    std::uint64_t runs = 0;
    std::vector<std::uint8_t> payload(64, 0x5a), reply(65'536);
    for (auto _ : state) {
        if (!runtime.block_on(session_round_trips(peer.port(), kTrips, authorization, session_time)).value_or(false)) {
            state.SkipWithError("a session round trip failed");
            break;
        }
        const auto t0 = Clock::now();
        for (std::size_t trip = 0; trip < kTrips; ++trip) {
            if (::send(plain, payload.data(), payload.size(), 0) < 0 ||
                ::recv(plain, reply.data(), reply.size(), 0) < 0) {
                state.SkipWithError("a socket round trip failed");
                break;
            }
        }
        socket_time += Clock::now() - t0;
        ++runs;
    }
    ::close(plain);
    const double trips = static_cast<double>(runs) * kTrips;
    state.counters["session_round_trips_per_second"] =
        trips / std::chrono::duration<double>(std::max(session_time, Clock::duration(1))).count();
    state.counters["socket_round_trips_per_second"] =
        trips / std::chrono::duration<double>(std::max(socket_time, Clock::duration(1))).count();
}
BENCHMARK(UdpRoundTrips)->Unit(benchmark::kMillisecond);

}  // namespace

namespace {
// The per-packet checks alone (length bound, tunnel packet check,
// destination), for the share of the egress's time they take.
void EgressPacketCheck(benchmark::State& state) {
    const egress::HomePacket packet = packet_to_client();
    const egress::HomeEgressPacketCheck check = egress::check_home_stack_packet;
    for (auto _ : state)
        benchmark::DoNotOptimize(egress::home_egress_packet_allowed(packet, kMtu, kClient, check));
}
BENCHMARK(EgressPacketCheck);
}  // namespace

namespace {

namespace forwarder = korvane::mesh_vpn::userspace_gateway::home_forwarder;
namespace budget_ns = korvane::mesh_vpn::home_budget;

constexpr std::uint64_t kBudgetMemory = 64ull << 30;
constexpr double kStackReservation = 6'582'805;

std::shared_ptr<const forwarder::HomeForwardingLease> bench_lease(const std::shared_ptr<rt::Clock>& clock,
                                                                  std::uint8_t id) {
    authz::HomeLeaseRecord record;
    record.home_session_id.fill(id);
    authz::PeerSessionBinding binding;
    binding.session_expiry = clock->now() + std::chrono::hours(1);
    forwarder::HomeForwardingSession session;
    session.authorization = authz::create_active_home_authorization(clock, record, binding);
    session.host_dns =
        forwarder::HomeHostDnsPolicy{forwarder::HomeHostDnsPolicy::Form::CurrentNetwork, std::nullopt, nullptr};
    forwarder::HomeAdmittedPolicy admitted;
    admitted.dns_kind = forwarder::HomeDnsKind::CurrentNetwork;
    session.admitted = admitted;
    session.authorized_policy = admitted;
    return std::make_shared<const forwarder::HomeForwardingLease>(
        Ipv4Address(10, 77, 0, 2), korvane::tcpip::ip_wire::Ipv6Address(0xfd77, 0xa4c1, 0x5e29, 0, 0, 0, 0, 2),
        std::make_shared<const forwarder::HomeForwardingSession>(std::move(session)));
}

std::shared_ptr<forwarder::HomeForwarderRegistry> bench_registry(rt::CancellationToken token) {
    auto budget =
        budget_ns::new_home_budget(budget_ns::kGatewayPacketBuffers, budget_ns::kGatewayFixedBytes, kBudgetMemory);
    return budget ? forwarder::new_home_forwarder_registry(kMtu, *budget, std::move(token)) : nullptr;
}

std::uint64_t resident_bytes() {
    long pages = 0;
    long resident = 0;
    if (FILE* statm = std::fopen("/proc/self/statm", "r")) {
        if (std::fscanf(statm, "%ld %ld", &pages, &resident) != 2) resident = 0;
        std::fclose(statm);
    }
    return static_cast<std::uint64_t>(resident) * static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE));
}

void HomeForwarderMemoryPerClient(benchmark::State& state) {
    constexpr int kClients = 16;
    for (auto _ : state) {
        rt::Runtime runtime(rt::Runtime::current_thread("forwarder-memory"));
        rt::CancellationToken token;
        auto registry = bench_registry(token);
        if (!registry) {
            state.SkipWithError("Home budget refused");
            return;
        }
        const auto clock = rt::system_clock();
        std::vector<std::shared_ptr<const forwarder::HomeForwardingLease>> leases;
        for (int i = 0; i < kClients; ++i)
            leases.push_back(bench_lease(clock, static_cast<std::uint8_t>(i + 1)));
        runtime.run_until_idle();
        const auto heap_before = ::mallinfo2().uordblks;
        const auto resident_before = resident_bytes();
        for (const auto& lease : leases) {
            auto admitted = runtime.block_on(forwarder::prepare_gateway_home_admission(registry, lease));
            if (!admitted || !*admitted) {
                state.SkipWithError("admission failed");
                return;
            }
        }
        runtime.run_until_idle();
        const double heap = static_cast<double>(::mallinfo2().uordblks - heap_before) / kClients;
        const double resident = static_cast<double>(resident_bytes() - resident_before) / kClients;
        state.counters["heap_bytes_per_client"] = heap;
        state.counters["resident_bytes_per_client"] = resident;
        state.counters["of_reservation"] = heap / kStackReservation;
        for (const auto& lease : leases)
            (void)runtime.block_on(forwarder::retire_home_forwarder(*registry, lease));
        token.cancel();
        runtime.run_until_idle();
    }
}
BENCHMARK(HomeForwarderMemoryPerClient)->Iterations(1)->Unit(benchmark::kMillisecond);

// One Home forwarder on the network's TUN, its runtime's threads in the
// gateway namespace (where its host sockets are made).
class HomeForwarderOnTun {
public:
    explicit HomeForwarderOnTun(const korvane::bench::GatewayNetwork& network) : tun_(network.tun) {
        korvane::bench::inside(network.gw, [&] {
            runtime_.emplace(rt::Runtime::multi_thread(2, "forwarder-bench"));
            registry_ = bench_registry(token_);
            lease_ = bench_lease(rt::system_clock(), 1);
            auto admitted = runtime_->block_on(forwarder::prepare_gateway_home_admission(registry_, lease_));
            ok = admitted && *admitted;
            forwarder_ = registry_->find(lease_->authorization_handle()->home_session_id());
            return 0;
        });
        if (!ok) return;
        in_ = std::thread([this] { pump_in(); });
        out_ = std::thread([this] { pump_out(); });
    }
    ~HomeForwarderOnTun() {
        stop_ = true;
        if (in_.joinable()) in_.join();
        if (out_.joinable()) out_.join();
        if (registry_ && lease_) (void)runtime_->block_on(forwarder::retire_home_forwarder(*registry_, lease_));
        token_.cancel();
        forwarder_.reset();
        ::close(tun_);
    }

    bool ok = false;

private:
    void pump_in() {
        rt::Runtime local(rt::Runtime::current_thread("forwarder-bench-in"));
        std::vector<std::uint8_t> buffer(65535);
        while (!stop_) {
            const ssize_t n = ::read(tun_, buffer.data(), buffer.size());
            if (n <= 0) {
                pollfd wait{tun_, POLLIN, 0};
                ::poll(&wait, 1, 10);
                continue;
            }
            std::vector<std::uint8_t> packet(buffer.begin(), buffer.begin() + n);
            (void)local.block_on(forwarder_->deliver_packet(std::move(packet)));
        }
    }
    void pump_out() {
        rt::Runtime local(rt::Runtime::current_thread("forwarder-bench-out"));
        auto& receiver = registry_->egress_receiver()->receiver;
        const auto clock = rt::system_clock();
        while (!stop_) {
            auto next = receiver.receive();
            auto tick = clock->sleep(std::chrono::milliseconds(10));
            auto woke = local.block_on(rt::select(std::move(next), std::move(tick)));
            if (!woke || woke->index() != 0) continue;
            auto& message = std::get<0>(*woke);
            if (!message) return;
            (void)::write(tun_, message->packet.data(), message->packet.size());
        }
    }

    int tun_;
    std::optional<rt::Runtime> runtime_;
    rt::CancellationToken token_;
    std::shared_ptr<forwarder::HomeForwarderRegistry> registry_;
    std::shared_ptr<const forwarder::HomeForwardingLease> lease_;
    forwarder::HomeForwarderPtr forwarder_;
    std::atomic<bool> stop_{false};
    std::thread in_;
    std::thread out_;
};

template <class Forwarding>
void bulk_download(benchmark::State& state) {
    if (!korvane::bench::gateway_network_allowed()) {
        state.SkipWithError("needs root, network namespaces and /dev/net/tun");
        return;
    }
    for (auto _ : state) {
        auto n = korvane::bench::make_gateway_network();
        if (!n) {
            state.SkipWithError("namespace set-up failed");
            return;
        }
        const int listener = korvane::bench::socket_in(n->home);
        const sockaddr_in at = korvane::bench::address_of("10.202.0.2", 5001);
        ::bind(listener, reinterpret_cast<const sockaddr*>(&at), sizeof at);
        ::listen(listener, 4);
        korvane::bench::Transfer t;
        {
            Forwarding forwarding(*n);
            const int client = korvane::bench::socket_in(n->client);
            if (::connect(client, reinterpret_cast<const sockaddr*>(&at), sizeof at) != 0) {
                state.SkipWithError("connect failed");
                return;
            }
            const int server = ::accept(listener, nullptr, nullptr);
            t = korvane::bench::bulk(server, client);
            ::close(client);
            ::close(server);
        }
        ::close(listener);
        korvane::bench::report(state, t, std::nullopt);
    }
}

void HomeForwarderFlow(benchmark::State& state) {
    bulk_download<HomeForwarderOnTun>(state);
}
void GatewayFlowBeside(benchmark::State& state) {
    bulk_download<korvane::bench::GatewayTcp>(state);
}
BENCHMARK(GatewayFlowBeside)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(HomeForwarderFlow)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
