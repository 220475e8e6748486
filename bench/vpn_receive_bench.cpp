// The inbound packet path from a received "RLVP" batch to the kernel: a
// classic gateway's service loop body takes batches of 32 packets of 1,400
// bytes from a client holding a lease, decodes each, authorizes the sender,
// checks every packet (tunnel checks and the lease check) and writes it to
// a TUN device in a network namespace of the program's own (it needs root).
// Beside it, in the same run, a plain loop writes the same 32 packets to
// the same device with write(2), the ceiling the loop is measured against.
// Reported: packets and bytes per second (items_per_second,
// bytes_per_second), process CPU nanoseconds per byte (cpu_ns_per_byte)
// and heap allocations per packet (allocations_per_packet). The machine is
// shared with other builds: wall-time figures wobble, the allocation count
// does not.
#include <sys/resource.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <memory>
#include <string>
#include <vector>

#include "counting_allocations.hpp"
#include "mesh_vpn/admission/context/admission_table.hpp"
#include "mesh_vpn/admission/password_access/password_protection.hpp"
#include "mesh_vpn/service/loop/service_loop.hpp"
#include "mesh_vpn/tun/tun_device.hpp"
#include "platform/runtime/runtime.hpp"
#include "relay/crypto/identity_key.hpp"
#include "support/tunnel_packets.hpp"
#include "tun_namespace.hpp"

namespace {

namespace rt = korvane::platform::runtime;
namespace ma = korvane::mesh_vpn::admission;
using namespace korvane::mesh_vpn;
using Bytes = std::vector<std::uint8_t>;

constexpr std::uint16_t kMtu = 1500;
constexpr std::size_t kPacketBytes = 1400;
constexpr std::size_t kBatchPackets = 32;

std::optional<tun::HomeTunnelDevice>& device() {
    return korvane::bench::namespace_tunnel(kMtu);
}

// 32 UDP packets of 1,400 bytes from the client's lease (10.77.0.3) to a
// port of the device's own address where nobody listens.
std::vector<Bytes> batch_packets() {
    std::vector<Bytes> packets;
    for (std::size_t i = 0; i < kBatchPackets; ++i)
        packets.push_back(korvane::test_support::ipv4_packet(
            "10.77.0.3", "10.77.0.2", 17,
            korvane::test_support::udp_datagram(static_cast<std::uint16_t>(5000 + i), 9, kPacketBytes - 28)));
    return packets;
}

double cpu_seconds() {
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

void report(benchmark::State& state, std::uint64_t packets, double cpu, std::uint64_t allocations) {
    const std::uint64_t bytes = packets * kPacketBytes;
    state.SetItemsProcessed(static_cast<std::int64_t>(packets));
    state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
    if (bytes) state.counters["cpu_ns_per_byte"] = cpu * 1e9 / static_cast<double>(bytes);
    if (packets)
        state.counters["allocations_per_packet"] = static_cast<double>(allocations) / static_cast<double>(packets);
}

ma::AuthenticatedIdentity identity(std::uint8_t n) {
    std::array<std::uint8_t, 32> seed{};
    seed.fill(n);
    return ma::AuthenticatedIdentity(korvane::relay::crypto::IdentityKey::from_seed(seed).public_key());
}

void admit(ma::AdmissionContext& context, std::uint8_t client) {
    auto lease = ma::allocate_vpn_host_address(context.address_pool());
    auto entry =
        std::make_shared<ma::AdmissionEntry>(identity(client), std::move(*lease), std::vector<ma::ClientRoute>{},
                                             std::nullopt, ma::admission_clock_millis(context));
    ma::AdmissionTableWrite table(context);
    ma::insert_admission(*table, entry);
}

void BatchToTunThroughServiceLoop(benchmark::State& state) {
    auto& tunnel = device();
    if (!tunnel) return state.SkipWithError("needs root and a TUN device");
    rt::Runtime runtime(rt::Runtime::current_thread("receive-bench"));
    auto adopted = runtime.block_on([](int descriptor) -> rt::Task<std::shared_ptr<tun::TunDevice>> {
        co_return *tun::TunDevice::adopt(korvane::platform::io::OwnedFd(descriptor));
    }(::dup(tunnel->device.get())));
    auto hub = telemetry::new_status_hub();
    config::AppConfig config;
    config.host_access = config::HostAccessMode::lan_only;
    auto clock = rt::system_clock();
    auto admission =
        ma::new_admission_context(config, true, ma::password_access::new_password_protection(clock), clock);
    admit(*admission, 1);  // 10.77.0.2, the device's own address
    admit(*admission, 3);  // 10.77.0.3, the sender

    korvane::mesh_vpn::mesh::EngineInbox inbox;
    auto lanes = service::admission::new_admission_lanes(runtime.handle());
    service::loop::ServiceLoopContext context;
    context.inbox = &inbox;
    context.lanes = &lanes;
    context.role = service::loop::ServiceRole::ClassicGateway;
    context.hub = hub;
    context.device = service::loop::tun_inbound_device(*adopted);
    context.mtu = kMtu;
    context.gateway_admission = admission;
    context.classic = service::classic::ClassicGateway{admission, nullptr, hub};

    const std::string sender = identity(3).text();
    const Bytes payload = *vpn_messages::encode_vpn_batch(batch_packets());

    const std::uint64_t allocations = g_allocations.load();
    const double cpu = cpu_seconds();
    for (auto _ : state) {
        korvane::mesh_vpn::mesh::EngineMessage message;
        message.sender = sender;
        message.payload = payload;
        message.delivery.authenticated = true;
        auto handled = runtime.block_on(service::loop::handle_inbound_message(context, std::move(message)));
        if (!handled || !*handled) return state.SkipWithError("the loop refused the batch");
    }
    const auto snapshot = telemetry::read_status_snapshot(*hub);
    report(state, snapshot.packets_received, cpu_seconds() - cpu, g_allocations.load() - allocations);
    state.counters["dropped"] = static_cast<double>(snapshot.packets_dropped);
}
BENCHMARK(BatchToTunThroughServiceLoop)->UseRealTime()->MinTime(2.0);

void PlainTunWrites(benchmark::State& state) {
    auto& tunnel = device();
    if (!tunnel) return state.SkipWithError("needs root and a TUN device");
    const int fd = tunnel->device.get();
    const auto packets = batch_packets();
    std::uint64_t written = 0;
    const std::uint64_t allocations = g_allocations.load();
    const double cpu = cpu_seconds();
    for (auto _ : state) {
        for (const auto& packet : packets)
            if (::write(fd, packet.data(), packet.size()) == static_cast<ssize_t>(packet.size())) ++written;
    }
    report(state, written, cpu_seconds() - cpu, g_allocations.load() - allocations);
}
BENCHMARK(PlainTunWrites)->UseRealTime()->MinTime(2.0);

}  // namespace
