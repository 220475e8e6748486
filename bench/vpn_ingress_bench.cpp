// The outbound packet path from the kernel to the batch sender: a UDP
// socket floods 1,200-byte datagrams through a TUN device in a network
// namespace of the program's own (it needs root); the device ingress reads
// the device, the outbound queue and the two batching tasks take the
// packets, and a counting send stands in for the relay network. Beside it,
// in the same run, a plain blocking reader drains the same device, the
// ceiling the service path is measured against. Reported: packets and bytes
// per second at the send (items_per_second, bytes_per_second), process CPU
// nanoseconds per byte (cpu_ns_per_byte) and heap allocations per packet
// (allocations_per_packet), after a warm-up, and the packets dropped in the
// measured rounds. The packet buffers are recycled through the payload
// pool, which grows only to the most packets held at once between their
// read and their batch's encoding (it starts filled here, as after a
// service's first burst); the batch
// encoder keeps its builder; each send slot of a batching task keeps its
// sender task (spawned once, with the slot's first batch) and the message
// buffer it lends to the send; the runtime's wakes from the ingress to a
// batcher take their blocks from the runtime's wake pool, which both
// threads share, and so does the reactor's wait on the device when it has
// nothing ready (a source of one `first_of` beside the shutdown token).
// What remains is rare: Asio's strand re-posting its runner from the
// worker that ran it (a thread-local recycled block the other worker gives
// back), and under load the thread-local block of a wait's cancellation
// slot when a thread's run short. The machine is
// shared with other builds: wall-time figures wobble, and so does the
// allocation count with the threads the tasks run on.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "counting_allocations.hpp"
#include "mesh_vpn/service/batching/batch_sender.hpp"
#include "mesh_vpn/service/ingress/device_ingress.hpp"
#include "mesh_vpn/tun/home_tunnel.hpp"
#include "platform/records/value_types.hpp"
#include "platform/runtime/runtime.hpp"
#include "tun_namespace.hpp"

namespace {

namespace rt = korvane::platform::runtime;
using namespace korvane::mesh_vpn;
using service::queue::Bytes;
using service::queue::QueueClass;

constexpr std::uint16_t kMtu = 1500;
constexpr std::size_t kDatagramBytes = 1172;  // 1,200-byte IP packets
constexpr std::size_t kRound = 256;
constexpr std::size_t kWarmRounds = 64;
constexpr std::size_t kPoolBuffers = 1024;

class OnePeer final : public service::ingress::LocalTunnelPolicy {
public:
    rt::Task<std::expected<service::queue::Destination, errors::ServiceError>> admit(
        const service::packets::ParsedTunnelPacket&, const service::ingress::PacketHandles&) override {
        co_return peer;
    }
    service::queue::Destination peer = std::make_shared<const Bytes>(Bytes(32, 0x5a));
};

std::optional<tun::HomeTunnelDevice>& device() {
    return korvane::bench::namespace_tunnel(kMtu);
}

struct Flood {
    int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in to{};
    std::vector<std::uint8_t> data = std::vector<std::uint8_t>(kDatagramBytes, 0x33);
    Flood() {
        to.sin_family = AF_INET;
        to.sin_port = htons(9000);
        ::inet_pton(AF_INET, "10.77.0.9", &to.sin_addr);
    }
    ~Flood() { ::close(fd); }
    void send(std::size_t count) {
        for (std::size_t i = 0; i < count; ++i)
            ::sendto(fd, data.data(), data.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
    }
};

double cpu_seconds() {
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

void report(benchmark::State& state, std::uint64_t packets, double cpu, std::uint64_t allocations) {
    const std::uint64_t bytes = packets * (kDatagramBytes + 28);
    state.SetItemsProcessed(static_cast<std::int64_t>(packets));
    state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
    if (bytes) state.counters["cpu_ns_per_byte"] = cpu * 1e9 / static_cast<double>(bytes);
    if (packets)
        state.counters["allocations_per_packet"] = static_cast<double>(allocations) / static_cast<double>(packets);
}

void TunToBatchSender(benchmark::State& state) {
    auto& tunnel = device();
    if (!tunnel) return state.SkipWithError("needs root and a TUN device");
    const int fd = ::dup(tunnel->device.get());
    rt::Runtime runtime(rt::Runtime::multi_thread(2, "ingress-bench"));
    auto hub = telemetry::new_status_hub();
    auto queue = *service::queue::new_vpn_outbound_queue(kMtu);
    auto pool = std::make_shared<service::ingress::PayloadPool>(kMtu, kPoolBuffers);
    rt::CancellationToken shutdown;
    service::batching::BatchMessageSend sink = [](service::queue::Destination,
                                                  const Bytes&) -> rt::Task<std::expected<void, errors::ServiceError>> {
        co_return std::expected<void, errors::ServiceError>{};
    };
    auto adopted = runtime.block_on([](int descriptor) -> rt::Task<std::shared_ptr<tun::TunDevice>> {
        co_return *tun::TunDevice::adopt(korvane::platform::io::OwnedFd(descriptor));
    }(fd));
    auto ingress = runtime.spawn(service::ingress::run_device_ingress(
        service::ingress::DeviceIngress{.device = service::ingress::TunIngress{*adopted, {}},
                                        .policy = std::make_shared<OnePeer>(),
                                        .queue = queue,
                                        .shutdown = shutdown,
                                        .status_hub = hub,
                                        .mtu = kMtu,
                                        .payloads = pool}));
    auto general =
        runtime.spawn(service::batching::run_vpn_batcher(queue, sink, shutdown, hub, QueueClass::General, pool));
    auto dns = runtime.spawn(service::batching::run_vpn_batcher(queue, sink, shutdown, hub, QueueClass::Dns, pool));

    Flood flood;
    const auto sent = [&] { return telemetry::read_status_snapshot(*hub).packets_sent; };
    const auto drops = [&] { return telemetry::read_status_snapshot(*hub).packets_dropped; };
    // Warm-up. The payload pool grows only when more packets are held at
    // once between their read and their batch's encoding than ever before
    // (at most the queue's bound), which a service meets once, in its first
    // burst; here the machine's load would put that burst at a random moment
    // of the measured rounds, so the pool starts filled to its limit, as
    // after such a burst. Rounds in the measured pattern then give the send
    // slots their senders and buffers.
    for (std::size_t i = 0; i < kPoolBuffers; ++i) {
        Bytes buffer;
        buffer.reserve(kMtu);
        pool->give_back(std::move(buffer));
    }
    for (std::size_t round = 0; round < kWarmRounds; ++round) {
        const std::uint64_t target = sent() + drops() + kRound;
        flood.send(kRound);
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(1);
        while (sent() + drops() < target && std::chrono::steady_clock::now() < until)
            std::this_thread::yield();
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    const std::uint64_t start = sent();
    const std::uint64_t dropped_before = drops();
    const std::uint64_t allocations = g_allocations.load();
    const double cpu = cpu_seconds();
    for (auto _ : state) {
        flood.send(kRound);
        // Wait for the round to leave (or be dropped) before the next.
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(1);
        while (sent() + drops() < start + dropped_before + kRound * static_cast<std::uint64_t>(state.iterations()) &&
               std::chrono::steady_clock::now() < until)
            std::this_thread::yield();
    }
    const std::uint64_t packets = sent() - start;
    report(state, packets, cpu_seconds() - cpu, g_allocations.load() - allocations);
    state.counters["dropped"] = static_cast<double>(drops() - dropped_before);
    shutdown.cancel();
    (void)runtime.block_on(ingress.join());
    // The batch size the flood reached: the allocations left are per batch.
    auto general_end = runtime.block_on(general.join());
    if (general_end && *general_end && general_end->value() && general_end->value()->totals.batches)
        state.counters["packets_per_batch"] = static_cast<double>(general_end->value()->totals.packets) /
                                              static_cast<double>(general_end->value()->totals.batches);
    (void)runtime.block_on(dns.join());
}
BENCHMARK(TunToBatchSender)->UseRealTime()->MinTime(2.0);

void TunToPlainReader(benchmark::State& state) {
    auto& tunnel = device();
    if (!tunnel) return state.SkipWithError("needs root and a TUN device");
    const int fd = tunnel->device.get();
    std::atomic<std::uint64_t> read{0};
    std::atomic<bool> stop{false};
    std::thread reader([&] {
        std::vector<std::uint8_t> buffer(65535);
        while (!stop.load()) {
            if (::read(fd, buffer.data(), buffer.size()) > 0)
                read.fetch_add(1);
            else
                std::this_thread::yield();
        }
    });
    Flood flood;
    const std::uint64_t allocations = g_allocations.load();
    const double cpu = cpu_seconds();
    std::uint64_t expected = 0;
    for (auto _ : state) {
        flood.send(kRound);
        expected += kRound;
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(1);
        while (read.load() < expected && std::chrono::steady_clock::now() < until)
            std::this_thread::yield();
    }
    report(state, read.load(), cpu_seconds() - cpu, g_allocations.load() - allocations);
    stop = true;
    flood.send(1);
    reader.join();
}
BENCHMARK(TunToPlainReader)->UseRealTime()->MinTime(2.0);

}  // namespace
