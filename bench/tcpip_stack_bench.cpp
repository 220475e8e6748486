// A whole user-space stack, as a Home host runs it, in two measures.
//
// Bulk: one TCP connection moves data for a few seconds between a kernel
// socket and a built stack over a TUN device in a namespace of its own,
// each way, at TUN and stack MTU 65,535 and at 1,504; in the same run two
// kernel sockets do the same over a veth pair between two namespaces (at
// MTU 1,500, where veth moves 64 KiB offload segments). The stack runs with
// its default buffers, and at MTU 65,535 also with buffers of 4 MiB, which
// let the window cover more of a round trip through the pumps. Reported in
// Gbit/s,
// as a fraction of the veth figure (`of_veth`, target at least 0.6 at MTU
// 65,535) and in CPU seconds of this process per GB (both ends run here).
// One thread moves the TUN's packets into the port, one moves the stack's
// output back, each waiting when there is nothing to move; the runner and
// the application run as tasks on a runtime of two workers. The TUN device
// carries a virtio-net header before each packet, as a tunnel endpoint's
// kernel sees a network card's offloads: the inbound pump cuts the
// kernel's TCP offload packets into the MTU's segments and sums them (what
// the kernel would have done before handing them over one by one), and the
// outbound pump writes a run of the stack's consecutive segments as one
// offload packet, as GRO would merge them. The stack sends and receives
// every segment at the MTU as before. Needs root; it makes and removes its
// own namespaces.
//
// Input path: one data segment or one pure ACK of an established
// connection through the port, the packet input and the interface's
// ingress to its socket, with 1 and with 10,001 connections (10,000 idle),
// in nanoseconds per packet with the heap allocations and the packets the
// stack emitted per packet (nothing may be allocated but those). The
// driver's pass over every connection is reported apart.
#include <benchmark/benchmark.h>

#include "counting_allocations.hpp"
#include "platform/runtime/clock.hpp"
#include "platform/runtime/runtime.hpp"
#include "platform/runtime/select.hpp"
#include "tcpip/device/virt_device.hpp"
#include "tcpip/ip_wire/byte_order.hpp"
#include "tcpip/ip_wire/ip_repr.hpp"
#include "tcpip/ip_wire/raw_packet.hpp"
#include "tcpip/ip_wire/tcp.hpp"
#include "tcpip/stack/stack_builder.hpp"
#include "tcpip/stack/stack_port.hpp"
#include "tcpip/tcp/packet_input/packet_input.hpp"
#include "tcpip/tcp/socket_driver.hpp"
#include "testbed/net/network_namespace.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/if.h>
#include <linux/if_tun.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

// Where g++ 12 inlines a coroutine's frame handling, it takes Asio's
// recycling frame allocator for a mismatched new and delete.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace {

using namespace korvane::tcpip;
using namespace std::chrono_literals;
using ip_wire::IpAddress;
using ip_wire::IpEndpoint;
using ip_wire::Ipv4Address;
using ip_wire::SegmentControl;
using ip_wire::SeqNumber;
using ip_wire::TcpRepr;
namespace runtime = korvane::platform::runtime;
namespace net = korvane::testbed::net;
using Packet = std::vector<std::uint8_t>;

constexpr auto kBulkTime = 3s;
constexpr double kGB = 1e9;
constexpr std::size_t kChunk = 1 << 20;
// The largest packet a TUN device hands out, and the size below which the
// pump copies a packet rather than hand over its read buffer.
constexpr std::size_t kMaxPacket = 65535;
constexpr std::size_t kCopiedBelow = 4096;
// The header the TUN device reads and writes before each packet with
// IFF_VNET_HDR (linux/virtio_net.h's, which C++ cannot include), in the
// machine's byte order.
struct VnetHeader {
    std::uint8_t flags = 0;
    std::uint8_t gso_type = 0;
    std::uint16_t hdr_len = 0;
    std::uint16_t gso_size = 0;
    std::uint16_t csum_start = 0;
    std::uint16_t csum_offset = 0;
};
constexpr std::uint8_t kVnetNeedsChecksum = 1;
constexpr std::uint8_t kVnetDataValid = 2;
constexpr std::uint8_t kVnetGsoTcpv4 = 1;
// The most packets the outbound pump takes from the stack at once.
constexpr std::size_t kOutBatch = 64;

// ---- Namespaces, TUN devices and kernel sockets ----------------------------

// Runs `work` on this thread inside the namespace, then returns to the
// thread's own.
template <typename F>
auto inside(const net::NetworkNamespace& ns, F&& work) {
    const int home = ::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
    const int target = ::open(ns.path().c_str(), O_RDONLY | O_CLOEXEC);
    ::setns(target, CLONE_NEWNET);
    auto result = work();
    ::setns(home, CLONE_NEWNET);
    ::close(target);
    ::close(home);
    return result;
}

int tun_in(const net::NetworkNamespace& ns, const std::string& name) {
    return inside(ns, [&] {
        const int fd = ::open("/dev/net/tun", O_RDWR | O_CLOEXEC | O_NONBLOCK);
        ifreq request{};
        request.ifr_flags = IFF_TUN | IFF_NO_PI | IFF_VNET_HDR;
        std::strncpy(request.ifr_name, name.c_str(), IFNAMSIZ - 1);
        // The kernel may hand over segments it left unsummed and TCP
        // offload packets, which the inbound pump completes and cuts.
        if (fd >= 0 && (::ioctl(fd, TUNSETIFF, &request) != 0 ||
                        ::ioctl(fd, TUNSETOFFLOAD, static_cast<unsigned long>(TUN_F_CSUM | TUN_F_TSO4)) != 0)) {
            ::close(fd);
            return -1;
        }
        return fd;
    });
}

int socket_in(const net::NetworkNamespace& ns) {
    return inside(ns, [] { return ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0); });
}

sockaddr_in address_of(const char* ip, std::uint16_t port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    inet_pton(AF_INET, ip, &address.sin_addr);
    return address;
}

double process_cpu_seconds() {
    timespec now{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

bool machine_allows_namespaces() {
    return ::geteuid() == 0 && net::can_make_network_namespaces() && ::access("/dev/net/tun", R_OK | W_OK) == 0;
}

// One transfer: the bytes the receiver took, its wall and process CPU time.
struct Transfer {
    std::uint64_t bytes = 0;
    double seconds = 0;
    double cpu = 0;
};

// Sends from a blocking kernel socket until `until`, then closes its half.
void kernel_send(int fd, std::chrono::steady_clock::time_point until) {
    static const std::vector<std::uint8_t> chunk(kChunk, 0x5a);
    while (std::chrono::steady_clock::now() < until) {
        if (::send(fd, chunk.data(), chunk.size(), MSG_NOSIGNAL) <= 0) break;
    }
    ::shutdown(fd, SHUT_WR);
}

// Counts what a blocking kernel socket receives until its end.
std::uint64_t kernel_receive(int fd) {
    std::vector<std::uint8_t> chunk(kChunk);
    std::uint64_t total = 0;
    for (;;) {
        const ssize_t n = ::recv(fd, chunk.data(), chunk.size(), 0);
        if (n <= 0) return total;
        total += static_cast<std::uint64_t>(n);
    }
}

void report(benchmark::State& state, const Transfer& t, const Transfer* veth) {
    const double gbits = static_cast<double>(t.bytes) * 8 / t.seconds / 1e9;
    state.SetIterationTime(t.seconds);
    state.counters["Gbit/s"] = gbits;
    state.counters["cpu_s/GB"] = t.cpu / (static_cast<double>(t.bytes) / kGB);
    if (veth != nullptr && veth->seconds > 0) {
        state.counters["of_veth"] = gbits / (static_cast<double>(veth->bytes) * 8 / veth->seconds / 1e9);
    }
}

// The veth figure of this run, for the stack's ratio.
std::optional<Transfer>& veth_figure() {
    static std::optional<Transfer> figure;
    return figure;
}

// ---- Kernel to kernel over veth --------------------------------------------

void BM_BulkKernelToKernelOverVeth(benchmark::State& state) {
    if (!machine_allows_namespaces()) {
        state.SkipWithError("needs root, network namespaces and /dev/net/tun");
        return;
    }
    for (auto _ : state) {
        auto a = net::NetworkNamespace::create();
        auto b = net::NetworkNamespace::create();
        if (!a || !b || !a->ip({"link", "add", "va", "type", "veth", "peer", "name", "vb", "netns", b->name()}) ||
            !a->ip({"addr", "add", "10.201.0.1/24", "dev", "va"}) || !a->ip({"link", "set", "va", "up"}) ||
            !b->ip({"addr", "add", "10.201.0.2/24", "dev", "vb"}) || !b->ip({"link", "set", "vb", "up"})) {
            state.SkipWithError("veth set-up failed");
            return;
        }
        const int listener = socket_in(*b);
        const sockaddr_in at = address_of("10.201.0.2", 5001);
        ::bind(listener, reinterpret_cast<const sockaddr*>(&at), sizeof at);
        ::listen(listener, 1);
        const int client = socket_in(*a);
        if (::connect(client, reinterpret_cast<const sockaddr*>(&at), sizeof at) != 0) {
            state.SkipWithError("connect over veth failed");
            return;
        }
        const int server = ::accept(listener, nullptr, nullptr);
        Transfer t;
        const double cpu = process_cpu_seconds();
        const auto start = std::chrono::steady_clock::now();
        std::thread sender([&] { kernel_send(client, start + kBulkTime); });
        t.bytes = kernel_receive(server);
        t.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        t.cpu = process_cpu_seconds() - cpu;
        sender.join();
        for (const int fd : {client, server, listener})
            ::close(fd);
        veth_figure() = t;
        report(state, t, nullptr);
    }
}
BENCHMARK(BM_BulkKernelToKernelOverVeth)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

// ---- The stack and the kernel over TUN -------------------------------------

// A rewritten IPv4 header (no options) gets its total length and its
// header sum again.
void set_ipv4_total_length(std::span<std::uint8_t> header, std::size_t total) {
    ip_wire::write_u16(header, 2, static_cast<std::uint16_t>(total));
    ip_wire::write_u16(header, 10, 0);
    ip_wire::write_u16(header, 10, static_cast<std::uint16_t>(~ip_wire::internet_checksum(header.first(20))));
}

// The TCP header's length of an IPv4 TCP packet without IP options and
// fragments, or 0 for any other.
std::size_t ipv4_tcp_header_length(std::span<const std::uint8_t> p) {
    constexpr std::size_t kIp = 20;
    if (p.size() < kIp + 20 || p[0] != 0x45 || p[9] != IPPROTO_TCP || (p[6] & 0x3f) != 0 || p[7] != 0) {
        return 0;
    }
    const std::size_t header = static_cast<std::size_t>(p[kIp + 12] >> 4) * 4;
    return header >= 20 && kIp + header <= p.size() ? header : 0;
}

// The outbound pump's writes to the TUN device, which takes a virtio-net
// header before each packet, as a tunnel endpoint hands its kernel what its
// network card's receive offload merged. Consecutive IPv4 segments of one
// connection that the kernel's GRO would merge (same header but for the
// sequence number, lengths, checksums and PSH, each full but the last) go as
// one packet of at most 64 KiB with their segment size, in one write of the
// first segment's header, adjusted, and the payloads where they lie. The
// kernel checks no sum: a single packet goes marked as checksummed (the
// stack summed it), a merged one with its sum left to the offload (a merged
// packet's sum is that of no segment), which a local receiver takes as
// checked. Nothing the stack emits changes; the kernel's end is spared its
// per-packet receive path where it would have merged the segments anyway.
class TunWriter {
public:
    explicit TunWriter(int tun) : tun_(tun) {}

    void write(const std::vector<Packet>& packets) {
        std::size_t first = 0;
        while (first < packets.size()) {
            std::size_t end = first + 1;
            std::size_t total = packets[first].size();
            while (end < packets.size() && follows(packets[end - 1], packets[end], packets[first]) &&
                   total + payload_of(packets[end]).size() <= kMaxPacket) {
                total += payload_of(packets[end]).size();
                ++end;
            }
            if (end - first == 1) {
                write_one(packets[first]);
            } else {
                write_merged(std::span(packets).subspan(first, end - first), total);
            }
            first = end;
        }
    }

private:
    static constexpr std::size_t kIpHeader = 20;

    static std::span<const std::uint8_t> payload_of(const Packet& p) {
        return std::span(p).subspan(kIpHeader + ipv4_tcp_header_length(p));
    }
    // `next` continues `previous` in a run that began at `head`: the same
    // addresses, ports, acknowledgement, flags but PSH and options, its
    // sequence number right after `previous`, whose payload is as long as
    // the head's (only the last may be shorter).
    static bool follows(const Packet& previous, const Packet& next, const Packet& head) {
        const std::size_t header = ipv4_tcp_header_length(head);
        if (header == 0 || ipv4_tcp_header_length(next) != header || ipv4_tcp_header_length(previous) != header)
            return false;
        const std::size_t size = payload_of(head).size();
        const std::size_t previous_size = payload_of(previous).size();
        if (size == 0 || previous_size != size || payload_of(next).empty()) return false;
        constexpr std::uint8_t kMergeable = 0x10 | 0x08;  // ACK, PSH
        const std::uint8_t flags = next[kIpHeader + 13];
        if ((flags & ~kMergeable) != 0 || (head[kIpHeader + 13] & ~kMergeable) != 0) return false;
        const std::size_t tcp = kIpHeader;
        return std::equal(head.begin() + 12, head.begin() + 20, next.begin() + 12) &&
               std::equal(head.begin() + tcp, head.begin() + tcp + 4, next.begin() + tcp) &&
               std::equal(head.begin() + tcp + 8, head.begin() + tcp + 12, next.begin() + tcp + 8) &&
               std::equal(head.begin() + tcp + 20, head.begin() + tcp + header, next.begin() + tcp + 20) &&
               ip_wire::read_u32(next, tcp + 4) ==
                   ip_wire::read_u32(previous, tcp + 4) + static_cast<std::uint32_t>(previous_size);
    }

    void write_one(const Packet& packet) {
        VnetHeader header{};
        header.flags = kVnetDataValid;
        // Headers in the buffer's head, the rest in pages.
        header.hdr_len = static_cast<std::uint16_t>(std::min<std::size_t>(packet.size(), 128));
        std::array<iovec, 2> parts{iovec{&header, sizeof header},
                                   iovec{const_cast<std::uint8_t*>(packet.data()), packet.size()}};
        (void)::writev(tun_, parts.data(), static_cast<int>(parts.size()));
    }

    void write_merged(std::span<const Packet> run, std::size_t total) {
        const Packet& head = run.front();
        const std::size_t headers = kIpHeader + ipv4_tcp_header_length(head);
        std::copy_n(head.begin(), headers, merged_.begin());
        set_ipv4_total_length(merged_, total);
        // The last segment's window and PSH, as GRO leaves them.
        const Packet& last = run.back();
        merged_[kIpHeader + 13] = last[kIpHeader + 13];
        merged_[kIpHeader + 14] = last[kIpHeader + 14];
        merged_[kIpHeader + 15] = last[kIpHeader + 15];

        // The kernel takes an offload packet only with its sum left to the
        // offload: the sum's field holds the pseudo-header's, as a sender's
        // would.
        const std::uint16_t pseudo =
            ip_wire::pseudo_header_sum(ip_wire::Ipv4Address::from_bytes(std::span(head).subspan(12)),
                                       ip_wire::Ipv4Address::from_bytes(std::span(head).subspan(16)),
                                       ip_wire::IpProtocol::Tcp, static_cast<std::uint32_t>(total - kIpHeader));
        ip_wire::write_u16(merged_, kIpHeader + 16, pseudo);
        VnetHeader header{};
        header.flags = kVnetNeedsChecksum;
        header.gso_type = kVnetGsoTcpv4;
        header.csum_start = kIpHeader;
        header.csum_offset = 16;
        header.hdr_len = static_cast<std::uint16_t>(headers);
        header.gso_size = static_cast<std::uint16_t>(payload_of(head).size());
        parts_.clear();
        parts_.push_back(iovec{&header, sizeof header});
        parts_.push_back(iovec{merged_.data(), headers});
        for (const Packet& packet : run) {
            const auto payload = payload_of(packet);
            parts_.push_back(iovec{const_cast<std::uint8_t*>(payload.data()), payload.size()});
        }
        (void)::writev(tun_, parts_.data(), static_cast<int>(parts_.size()));
    }

    int tun_;
    std::array<std::uint8_t, 80> merged_{};
    std::vector<iovec> parts_;
};

// A built stack on a TUN device: the two pumps and a runtime for the runner
// and the application. The pumps wait rather than spin, as the product's
// pumps do: the inbound one in poll(2) on the TUN device, the outbound one
// on the port's queue.
class TunStack {
public:
    TunStack(int tun, std::size_t mtu, stack::StackBuild built)
        : tun_(tun), mtu_(mtu), rt_(runtime::Runtime::multi_thread(2, "stack-bench")), port_(std::move(built.port)) {
        runner_.emplace(rt_.spawn(std::move(*built.tcp_runner)));
        listener_.emplace(std::move(*built.tcp_listener));
        in_ = std::thread([this] { pump_in(); });
        out_ = std::thread([this] { pump_out(); });
    }
    ~TunStack() {
        stop_ = true;
        in_.join();
        // Ending the runner ends the stack's output, and with it the
        // outbound pump.
        runner_->abort();
        (void)rt_.block_on(runner_->join());
        out_.join();
        port_.reset();
        ::close(tun_);
    }

    runtime::Runtime& rt() { return rt_; }
    tcp::StackTcpListener& listener() { return *listener_; }

private:
    void pump_in() {
        // Packets are read into a buffer of the largest size; a small one
        // is copied into a pooled buffer of its size, a large one goes as it
        // is and a pooled one takes its place. An offload packet longer than
        // the MTU is cut into the segments it stands for first.
        Packet buffer = port_->packet_buffer(kMaxPacket);
        VnetHeader header{};
        while (!stop_) {
            std::array<iovec, 2> parts{iovec{&header, sizeof header}, iovec{buffer.data(), buffer.size()}};
            const ssize_t n = ::readv(tun_, parts.data(), static_cast<int>(parts.size()));
            if (n <= static_cast<ssize_t>(sizeof header)) {
                pollfd wait{tun_, POLLIN, 0};
                ::poll(&wait, 1, 10);
                continue;
            }
            const auto length = static_cast<std::size_t>(n) - sizeof header;
            if (header.gso_type == kVnetGsoTcpv4 && length > mtu_) {
                cut(std::span(buffer).first(length), header.gso_size);
                continue;
            }
            if ((header.flags & kVnetNeedsChecksum) != 0) {
                complete_checksum(std::span(buffer).first(length), header);
            }
            Packet packet;
            if (length < kCopiedBelow) {
                packet = port_->packet_buffer(length);
                std::copy_n(buffer.begin(), length, packet.begin());
            } else {
                buffer.resize(length);
                packet = std::exchange(buffer, port_->packet_buffer(kMaxPacket));
            }
            deliver(std::move(packet));
        }
    }
    void deliver(Packet packet) {
        (void)port_->port_start_send(std::move(packet));
        while (!stop_) {
            const auto flushed = port_->port_flush();
            if (!flushed || *flushed == stack::FlushOutcome::Done) break;
            std::this_thread::yield();
        }
    }
    // The sum an offload packet left to its receiver: its field holds the
    // pseudo-header's.
    static void complete_checksum(std::span<std::uint8_t> packet, const VnetHeader& header) {
        const std::size_t at = std::size_t{header.csum_start} + header.csum_offset;
        if (at + 2 > packet.size()) return;
        const std::uint16_t sum = ip_wire::internet_checksum(packet.subspan(header.csum_start));
        ip_wire::write_u16(packet, at, static_cast<std::uint16_t>(~sum));
    }
    // An IPv4 TCP offload packet as the segments of `size` payload bytes
    // the kernel would have sent (the last shorter), each with its own IP
    // identification, sequence number, flags (PSH and FIN on the last only,
    // CWR on the first) and sums, the payload summed as it is copied.
    void cut(std::span<const std::uint8_t> big, std::size_t size) {
        constexpr std::size_t kIp = 20;
        const std::size_t tcp_len = ipv4_tcp_header_length(big);
        if (tcp_len == 0 || size == 0) return;
        const std::size_t headers = kIp + tcp_len;
        const auto src = ip_wire::Ipv4Address::from_bytes(big.subspan(12));
        const auto dst = ip_wire::Ipv4Address::from_bytes(big.subspan(16));
        const std::uint16_t id = ip_wire::read_u16(big, 4);
        const std::uint32_t seq = ip_wire::read_u32(big, kIp + 4);
        const auto payload = big.subspan(headers);
        for (std::size_t at = 0, i = 0; at < payload.size(); at += size, ++i) {
            const std::size_t n = std::min(size, payload.size() - at);
            const bool last = at + n == payload.size();
            Packet packet = port_->packet_buffer(headers + n);
            std::copy_n(big.begin(), headers, packet.begin());
            ip_wire::write_u16(packet, 4, static_cast<std::uint16_t>(id + i));
            set_ipv4_total_length(packet, headers + n);
            ip_wire::write_u32(packet, kIp + 4, seq + static_cast<std::uint32_t>(at));
            constexpr std::uint8_t kFin = 0x01;
            constexpr std::uint8_t kPsh = 0x08;
            constexpr std::uint8_t kCwr = 0x80;
            if (!last) packet[kIp + 13] &= static_cast<std::uint8_t>(~(kFin | kPsh));
            if (i > 0) packet[kIp + 13] &= static_cast<std::uint8_t>(~kCwr);
            ip_wire::write_u16(packet, kIp + 16, 0);
            const auto body = std::span(packet).subspan(kIp);
            const std::uint16_t payload_sum =
                ip_wire::copy_with_checksum(payload.subspan(at, n), body.subspan(tcp_len));
            const std::uint16_t sum = ip_wire::combine_checksums(
                ip_wire::pseudo_header_sum(src, dst, ip_wire::IpProtocol::Tcp, static_cast<std::uint32_t>(body.size())),
                ip_wire::combine_checksums(ip_wire::internet_checksum(body.first(tcp_len)), payload_sum));
            ip_wire::write_u16(packet, kIp + 16, static_cast<std::uint16_t>(~sum));
            deliver(std::move(packet));
        }
    }
    // Waits for the stack's next packet and takes whatever else is queued
    // behind it; the packets go to the kernel as `TunWriter` coalesces them.
    void pump_out() {
        runtime::Runtime local(runtime::Runtime::current_thread("stack-bench-out"));
        (void)local.block_on([](stack::StackPort& port, int tun) -> runtime::Task<void> {
            TunWriter writer(tun);
            std::vector<Packet> batch;
            batch.reserve(kOutBatch);
            while (auto packet = co_await port.next()) {
                batch.push_back(std::move(*packet));
                while (batch.size() < kOutBatch) {
                    auto more = port.port_poll_next();
                    if (!more) break;
                    batch.push_back(std::move(*more));
                }
                writer.write(batch);
                for (Packet& sent : batch)
                    port.recycle(std::move(sent));
                batch.clear();
            }
        }(*port_, tun_));
    }

    int tun_;
    std::size_t mtu_;
    runtime::Runtime rt_;
    std::optional<stack::StackPort> port_;
    std::optional<runtime::JoinHandle<std::expected<void, stack_error::StackIoError>>> runner_;
    std::optional<tcp::StackTcpListener> listener_;
    std::atomic<bool> stop_{false};
    std::thread in_;
    std::thread out_;
};

// The application's side: everything it reads, counted.
runtime::Task<std::uint64_t> read_all(tcp::StackTcpStream& stream) {
    std::vector<std::uint8_t> chunk(kChunk);
    std::uint64_t total = 0;
    for (;;) {
        const std::size_t n = co_await stream.read(chunk);
        if (n == 0) co_return total;
        total += n;
    }
}

// The application's side: writes until `until`, then asks for the close
// (its completion waits for TIME-WAIT, which is not measured).
runtime::Task<void> write_until(tcp::StackTcpStream& stream, std::chrono::steady_clock::time_point until) {
    static const std::vector<std::uint8_t> chunk(kChunk, 0xa5);
    while (std::chrono::steady_clock::now() < until) {
        std::size_t at = 0;
        while (at < chunk.size()) {
            auto written = co_await stream.write(std::span(chunk).subspan(at));
            if (!written) co_return;
            at += *written;
        }
    }
    (void)tcp::poll_shutdown_tcp_stream(stream, [] {});
}

enum class Direction { StackToKernel, KernelToStack };

// `buffers`: each socket buffer and, with it, each stream buffer.
void BM_BulkStackAndKernelOverTun(benchmark::State& state, Direction direction, std::size_t mtu,
                                  std::uint32_t buffers) {
    if (!machine_allows_namespaces()) {
        state.SkipWithError("needs root, network namespaces and /dev/net/tun");
        return;
    }
    for (auto _ : state) {
        auto ns = net::NetworkNamespace::create();
        if (!ns) {
            state.SkipWithError("no namespace");
            return;
        }
        const int tun = tun_in(*ns, "sb0");
        if (tun < 0 || !ns->ip({"link", "set", "sb0", "mtu", std::to_string(mtu), "up"}) ||
            !ns->ip({"addr", "add", "198.18.0.2/15", "dev", "sb0"}) ||
            !ns->ip({"route", "add", "203.0.113.0/24", "dev", "sb0"})) {
            state.SkipWithError("TUN set-up failed");
            return;
        }
        stack::StackSettings settings = stack::default_stack_settings();
        settings.tcp_enabled = true;
        settings.mtu = mtu;
        settings.tcp_socket_rx_buffer = buffers;
        settings.tcp_socket_tx_buffer = buffers;
        auto built = stack::build_user_space_stack(std::move(settings));
        if (!built) {
            state.SkipWithError("stack build failed");
            return;
        }
        TunStack stack(tun, mtu, std::move(*built));
        const int client = socket_in(*ns);
        const sockaddr_in to = address_of("203.0.113.10", 5001);
        if (::connect(client, reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0) {
            state.SkipWithError("connect through TUN failed");
            return;
        }
        auto accepted = stack.rt().block_on(stack.listener().accept());
        if (!accepted || !*accepted) {
            state.SkipWithError("no connection");
            return;
        }
        tcp::StackTcpStream& stream = (*accepted)->stream;
        Transfer t;
        const double cpu = process_cpu_seconds();
        const auto start = std::chrono::steady_clock::now();
        if (direction == Direction::KernelToStack) {
            std::thread sender([&] { kernel_send(client, start + kBulkTime); });
            const auto read = stack.rt().block_on(read_all(stream));
            t.bytes = read ? *read : 0;
            t.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
            sender.join();
        } else {
            auto writer = stack.rt().spawn(write_until(stream, start + kBulkTime));
            t.bytes = kernel_receive(client);
            t.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
            (void)stack.rt().block_on(writer.join());
        }
        t.cpu = process_cpu_seconds() - cpu;
        ::close(client);
        report(state, t, veth_figure() ? &*veth_figure() : nullptr);
    }
}
constexpr std::uint32_t kDefaultBuffers = 327'660;
constexpr std::uint32_t kLargeBuffers = 4 << 20;
#define KORVANE_BULK(name, direction, mtu, buffers)                                           \
    BENCHMARK_CAPTURE(BM_BulkStackAndKernelOverTun, name, Direction::direction, mtu, buffers) \
        ->Iterations(1)                                                                       \
        ->UseManualTime()                                                                     \
        ->Unit(benchmark::kMillisecond)
KORVANE_BULK(StackToKernelMtu65535, StackToKernel, 65535, kDefaultBuffers);
KORVANE_BULK(KernelToStackMtu65535, KernelToStack, 65535, kDefaultBuffers);
KORVANE_BULK(StackToKernelMtu65535Buffers4MiB, StackToKernel, 65535, kLargeBuffers);
KORVANE_BULK(KernelToStackMtu65535Buffers4MiB, KernelToStack, 65535, kLargeBuffers);
KORVANE_BULK(StackToKernelMtu1504, StackToKernel, 1504, kDefaultBuffers);
KORVANE_BULK(KernelToStackMtu1504, KernelToStack, 1504, kDefaultBuffers);

// ---- The same transfer in process -------------------------------------------

// A built stack as in the bulk measure, but on one thread: its runner and
// the application run on a current-thread runtime, stack time is a manual
// clock, and the benchmark plays the kernel's side of the connection
// through the port (acknowledging every second segment as Linux does, or
// sending full segments as far as the stack's window reaches). What it
// costs the stack to move a byte, repeatably: instructions under
// callgrind (`move_bytes` is the measured call), allocations and
// emitted packets per data segment.
class InProcessBulk {
public:
    InProcessBulk(Direction direction, std::size_t mtu, std::uint32_t buffers)
        : direction_(direction), mss_(mtu - 40), payload_(mtu - 40, 0x5a) {
        stack::StackSettings settings = stack::default_stack_settings();
        settings.tcp_enabled = true;
        settings.mtu = mtu;
        settings.tcp_socket_rx_buffer = buffers;
        settings.tcp_socket_tx_buffer = buffers;
        auto built = stack::build_user_space_stack(std::move(settings), clock_);
        port_.emplace(std::move(built->port));
        listener_.emplace(std::move(*built->tcp_listener));
        runner_.emplace(rt_.spawn(std::move(*built->tcp_runner)));
        payload_sum_ = ip_wire::internet_checksum(payload_);

        TcpRepr syn = segment(SegmentControl::Syn);
        syn.max_seg_size = static_cast<std::uint16_t>(mss_);
        syn.window_scale = kPeerShift;
        syn.sack_permitted = true;
        syn.ack_number.reset();
        put(packet_of(syn));
        take([&](const Packet& answer) {
            const auto view = ip_wire::TcpPacket::new_checked(ip_wire::check_raw_ip_packet(answer)->payload);
            stack_seq_ = view->seq_number().to_u32() + 1;
            stack_shift_ = 0;
            const auto repr = TcpRepr::parse(*view, IpAddress(kPeer), kStack.address, ip_wire::ChecksumCaps::ignored());
            if (repr->window_scale) stack_shift_ = *repr->window_scale;
            window_ = repr->window_len;
        });
        ++seq_;
        put(packet_of(segment(SegmentControl::None)));
        auto accepted = rt_.block_on(listener_->accept());
        stream_.emplace(std::move((*accepted)->stream));
    }
    ~InProcessBulk() {
        stream_.reset();
        port_.reset();
        rt_.run_until_idle();
    }

    // Moves `bytes` more through the connection, in the chosen direction.
    [[gnu::noinline]] void move_bytes(std::uint64_t bytes) {
        if (direction_ == Direction::StackToKernel) {
            receive_from_stack(bytes);
        } else {
            send_to_stack(bytes);
        }
    }

    std::uint64_t segments() const { return segments_; }
    std::uint64_t emitted() const { return emitted_; }

private:
    static constexpr std::uint8_t kPeerShift = 7;

    TcpRepr segment(SegmentControl control) const {
        TcpRepr tcp;
        tcp.src_port = kPeerPort;
        tcp.dst_port = kStack.port;
        tcp.control = control;
        tcp.seq_number = SeqNumber::from_u32(seq_);
        tcp.ack_number = SeqNumber::from_u32(stack_seq_);
        tcp.window_len = 65535;
        return tcp;
    }
    // The segment with its checksum; a full-sized payload is summed once.
    Packet packet_of(const TcpRepr& tcp) {
        const ip_wire::IpRepr ip(IpAddress(kPeer), kStack.address, ip_wire::IpProtocol::Tcp, tcp.buffer_len(), 64);
        Packet packet = port_->packet_buffer(ip.buffer_len());
        ip.emit(packet, {});
        const auto body = std::span(packet).subspan(ip.header_len());
        tcp.emit(body, IpAddress(kPeer), kStack.address, ip_wire::ChecksumCaps::ignored());
        const std::uint16_t sum = ip_wire::combine_checksums(
            ip_wire::pseudo_header_sum(IpAddress(kPeer), kStack.address, ip_wire::IpProtocol::Tcp,
                                       static_cast<std::uint32_t>(body.size())),
            ip_wire::combine_checksums(
                ip_wire::internet_checksum(body.first(tcp.header_len())),
                tcp.payload.size() == payload_.size() ? payload_sum_ : ip_wire::internet_checksum(tcp.payload)));
        body[16] = static_cast<std::uint8_t>(~sum >> 8);
        body[17] = static_cast<std::uint8_t>(~sum);
        return packet;
    }
    void put(Packet packet) {
        (void)port_->port_start_send(std::move(packet));
        while (port_->port_flush() == stack::FlushOutcome::Pending) {
            rt_.run_until_idle();
        }
    }
    // What the stack sent since the last look, each packet handed to
    // `look` and then given back to the port.
    template <typename Look>
    void take(Look&& look) {
        rt_.run_until_idle();
        while (auto packet = port_->port_poll_next()) {
            ++emitted_;
            look(*packet);
            port_->recycle(std::move(*packet));
        }
    }

    // The stack sends: its application writes, the peer acknowledges.
    void receive_from_stack(std::uint64_t bytes) {
        static const std::vector<std::uint8_t> chunk(kChunk, 0xa5);
        std::uint64_t received = 0;
        auto writer = rt_.spawn([](tcp::StackTcpStream& stream, std::uint64_t total) -> runtime::Task<void> {
            std::uint64_t written = 0;
            while (written < total) {
                const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(kChunk, total - written));
                auto taken = co_await stream.write(std::span(chunk).first(n));
                if (!taken) co_return;
                written += *taken;
            }
        }(*stream_, bytes));
        while (received < bytes) {
            std::size_t unacknowledged = 0;
            take([&](const Packet& packet) {
                const auto view = ip_wire::TcpPacket::new_checked(ip_wire::check_raw_ip_packet(packet)->payload);
                const std::size_t length = view->payload().size();
                if (length == 0 || view->seq_number().to_u32() != stack_seq_) return;
                stack_seq_ += static_cast<std::uint32_t>(length);
                received += length;
                ++segments_;
                if (++unacknowledged == 2) {
                    put(packet_of(segment(SegmentControl::None)));
                    unacknowledged = 0;
                }
            });
            if (unacknowledged > 0) put(packet_of(segment(SegmentControl::None)));
            clock_->advance(kTick);
        }
        (void)rt_.block_on(writer.join());
    }

    // The stack receives: the peer sends within the advertised window, the
    // application reads.
    void send_to_stack(std::uint64_t bytes) {
        std::uint64_t read = 0;
        bool reading = true;
        auto reader = rt_.spawn(
            [](tcp::StackTcpStream& stream, std::uint64_t& total, bool& on, std::uint64_t want) -> runtime::Task<void> {
                std::vector<std::uint8_t> buffer(kChunk);
                while (total < want) {
                    const std::size_t n = co_await stream.read(buffer);
                    if (n == 0) break;
                    total += n;
                }
                on = false;
            }(*stream_, read, reading, bytes));
        std::uint64_t sent = 0;
        while (reading) {
            while (sent < bytes && (seq_ - acked_) + mss_ <= window_) {
                TcpRepr data = segment(SegmentControl::Psh);
                data.payload =
                    std::span(payload_).first(static_cast<std::size_t>(std::min<std::uint64_t>(mss_, bytes - sent)));
                put(packet_of(data));
                seq_ += static_cast<std::uint32_t>(data.payload.size());
                sent += data.payload.size();
                ++segments_;
            }
            take([&](const Packet& packet) {
                const auto view = ip_wire::TcpPacket::new_checked(ip_wire::check_raw_ip_packet(packet)->payload);
                if (!view->ack()) return;
                acked_ = view->ack_number().to_u32();
                window_ = std::uint64_t{view->window_len()} << stack_shift_;
            });
            clock_->advance(kTick);
        }
        (void)rt_.block_on(reader.join());
    }

    static constexpr IpEndpoint kStack{Ipv4Address(203, 0, 113, 10), 5001};
    static constexpr Ipv4Address kPeer{198, 18, 0, 2};
    static constexpr std::uint16_t kPeerPort = 40000;
    static constexpr auto kTick = 20us;

    Direction direction_;
    std::size_t mss_;
    std::vector<std::uint8_t> payload_;
    std::uint16_t payload_sum_ = 0;
    std::shared_ptr<runtime::ManualClock> clock_ = runtime::ManualClock::create();
    runtime::Runtime rt_{runtime::Runtime::current_thread("in-process")};
    std::optional<stack::StackPort> port_;
    std::optional<tcp::StackTcpListener> listener_;
    std::optional<runtime::JoinHandle<std::expected<void, stack_error::StackIoError>>> runner_;
    std::optional<tcp::StackTcpStream> stream_;
    // The peer's sequence numbers and the stack's.
    std::uint32_t seq_ = 1000;
    std::uint32_t acked_ = 1001;
    std::uint32_t stack_seq_ = 0;
    // The stack's window in bytes, from its last segment.
    std::uint64_t window_ = 0;
    std::uint8_t stack_shift_ = 0;
    std::uint64_t segments_ = 0;
    std::uint64_t emitted_ = 0;
};

void BM_InProcessBulk(benchmark::State& state, Direction direction, std::size_t mtu, std::uint32_t buffers) {
    InProcessBulk bulk(direction, mtu, buffers);
    constexpr std::uint64_t kBytes = 64 << 20;
    const std::uint64_t before = g_allocations.load(std::memory_order_relaxed);
    const std::uint64_t segments_before = bulk.segments();
    const std::uint64_t emitted_before = bulk.emitted();
    for (auto _ : state) {
        bulk.move_bytes(kBytes);
    }
    const double segments = static_cast<double>(bulk.segments() - segments_before);
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kBytes));
    state.counters["allocs/segment"] =
        static_cast<double>(g_allocations.load(std::memory_order_relaxed) - before) / segments;
    state.counters["emitted/segment"] = static_cast<double>(bulk.emitted() - emitted_before) / segments;
}
BENCHMARK_CAPTURE(BM_InProcessBulk, StackToKernelMtu65535, Direction::StackToKernel, 65535, kDefaultBuffers)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_InProcessBulk, KernelToStackMtu65535, Direction::KernelToStack, 65535, kDefaultBuffers)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_InProcessBulk, StackToKernelMtu1504, Direction::StackToKernel, 1504, kDefaultBuffers)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_InProcessBulk, KernelToStackMtu1504, Direction::KernelToStack, 1504, kDefaultBuffers)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

// ---- The input path ---------------------------------------------------------

const Ipv4Address kClient(198, 18, 0, 2);
const IpEndpoint kService{Ipv4Address(203, 0, 113, 10), 80};
// The measured connection; the idle ones use the ports below it.
constexpr std::uint16_t kMeasuredPort = 60000;

// A stack's pieces driven by hand on one thread: the port, the packet
// input over the port's TCP queue and the socket driver with its
// interface on the virtual device. Buffers are small, so 10,000
// connections fit in memory.
class InputPath {
public:
    explicit InputPath(std::size_t connections) {
        auto [out_tx, out_rx] = runtime::mpsc::channel<Packet>(kQueue);
        auto [tcp_tx, tcp_rx] = runtime::mpsc::channel<Packet>(kQueue);
        auto [creation_tx, creation_rx] = runtime::mpsc::channel<tcp::TcpSocketCreation>(kQueue);
        auto [accept_tx, accept_rx] = runtime::mpsc::channel<tcp::AcceptedTcpStream>(kQueue);
        auto device = device::VirtDevice::create(out_tx, kQueue, 1504);
        device_ = device.device;
        stack::PortSenders senders;
        senders.tcp.emplace(std::move(tcp_tx));
        port_.emplace(std::move(senders), stack::IpFilterChain{stack::default_address_filter}, std::move(out_rx));
        inbound_.emplace(std::move(tcp_rx));
        accepted_.emplace(std::move(accept_rx));
        const tcp::packet_input::TcpBufferSizes sizes{32'768, 4'096, 4'096, 4'096};
        auto [unused_tx, unused_rx] = runtime::mpsc::channel<Packet>(1);
        input_.emplace(tcp::packet_input::TcpPacketInputParts{
            std::move(unused_rx), std::move(device.ingress), device.ingress_available, ingress_, sockets_,
            std::move(creation_tx), std::move(accept_tx), runtime::Semaphore(kLimit), kLimit, std::nullopt, sizes,
            std::make_shared<tcp::TcpTupleIndex>()});
        iface::Interface interface(1504, 0x5eed);
        (void)stack::configure_stack_interface(interface);
        driver_.emplace(tcp::TcpSocketDriverParts{std::move(interface), device.device, std::move(creation_rx), sockets_,
                                                  ingress_, runtime::system_clock(), sizes.socket_send, kLimit});
        // The connections, a batch of handshakes at a time.
        for (std::size_t first = 0; first < connections; first += kBatch) {
            std::vector<std::uint16_t> ports;
            for (std::size_t i = first; i < std::min(connections, first + kBatch); ++i) {
                ports.push_back(i + 1 == connections ? kMeasuredPort : static_cast<std::uint16_t>(1024 + i));
            }
            handshake(ports);
        }
        measured_ = *look_up_measured();
    }

    // The socket set's lookup of the measured connection.
    std::optional<iface::SocketHandle> look_up_measured() {
        const TcpRepr probe = segment(kMeasuredPort, SegmentControl::None);
        const ip_wire::IpRepr ip(IpAddress(kClient), kService.address, ip_wire::IpProtocol::Tcp, 20, 64);
        return driver_->sockets().find_for_segment(ip, probe);
    }

    // One packet through the port and the packet input into the
    // interface's ingress queue.
    void queue(Packet packet) {
        (void)port_->port_start_send(std::move(packet));
        (void)port_->port_flush();
        auto queued = inbound_->try_receive();
        (void)input_->try_input(*queued);
    }
    // The same and on through the interface's ingress to the socket: the
    // measured part (kept a call of its own for instruction counts).
    [[gnu::noinline]] void feed(Packet packet) {
        queue(std::move(packet));
        driver_->interface().ingress(driver_->now(), *device_, driver_->sockets());
    }

    // What the driver does between packets, outside the measure: what the
    // ingress answered is taken away (and counted), and the measured
    // socket's received bytes are taken out, as its stream would take them.
    std::size_t settle() {
        const std::size_t answered = drain().size();
        static std::array<std::uint8_t, 65536> sink{};
        socket::tcp::TcpSocket& socket = driver_->sockets().get_mut(measured_);
        while (socket.recv_slice(sink).value_or(0) > 0) {
        }
        return answered;
    }
    std::vector<Packet> drain() {
        std::vector<Packet> out;
        while (auto packet = port_->port_poll_next())
            out.push_back(std::move(*packet));
        return out;
    }

    // The measured connection's next data segment, or a pure ACK.
    Packet next_segment(bool data) {
        static const std::array<std::uint8_t, 1460> payload{};
        TcpRepr tcp = segment(kMeasuredPort, SegmentControl::None);
        tcp.seq_number = SeqNumber::from_u32(next_seq_);
        if (data) {
            tcp.control = SegmentControl::Psh;
            tcp.payload = payload;
            next_seq_ += payload.size();
        }
        return packet_of(tcp);
    }

    tcp::TcpSocketDriver& driver() { return *driver_; }

private:
    static constexpr std::size_t kQueue = 1024;
    static constexpr std::size_t kBatch = 500;
    static constexpr std::uint64_t kLimit = 20'000;

    TcpRepr segment(std::uint16_t port, SegmentControl control) const {
        TcpRepr tcp;
        tcp.src_port = port;
        tcp.dst_port = kService.port;
        tcp.control = control;
        tcp.seq_number = SeqNumber(1000);
        tcp.window_len = 65535;
        if (auto found = acks_.find(port); found != acks_.end()) tcp.ack_number = found->second;
        return tcp;
    }
    static Packet packet_of(const TcpRepr& tcp) {
        const ip_wire::IpRepr ip(IpAddress(kClient), kService.address, ip_wire::IpProtocol::Tcp, tcp.buffer_len(), 64);
        Packet packet(ip.buffer_len());
        ip.emit(packet, {});
        tcp.emit(std::span(packet).subspan(ip.header_len()), kClient, kService.address, {});
        return packet;
    }
    void handshake(const std::vector<std::uint16_t>& ports) {
        for (const std::uint16_t port : ports) {
            TcpRepr syn = segment(port, SegmentControl::Syn);
            syn.max_seg_size = 1460;
            queue(packet_of(syn));
        }
        (void)driver_->pass();
        for (const Packet& answer : drain()) {
            const auto ip = ip_wire::check_raw_ip_packet(answer);
            const auto view = ip_wire::TcpPacket::new_checked(ip->payload);
            acks_[view->dst_port()] = SeqNumber::from_u32(view->seq_number().to_u32() + 1);
        }
        for (const std::uint16_t port : ports) {
            TcpRepr ack = segment(port, SegmentControl::None);
            ack.seq_number = SeqNumber(1001);
            queue(packet_of(ack));
        }
        (void)driver_->pass();
        drain();
        while (auto accepted = accepted_->try_receive())
            streams_.push_back(std::move(*accepted));
    }

    runtime::Notify ingress_;
    runtime::Notify sockets_;
    std::shared_ptr<device::VirtDevice> device_;
    std::optional<stack::StackPort> port_;
    std::optional<runtime::mpsc::Receiver<Packet>> inbound_;
    std::optional<runtime::mpsc::Receiver<tcp::AcceptedTcpStream>> accepted_;
    std::optional<tcp::packet_input::TcpPacketInput> input_;
    std::optional<tcp::TcpSocketDriver> driver_;
    std::map<std::uint16_t, SeqNumber> acks_;
    std::vector<tcp::AcceptedTcpStream> streams_;
    iface::SocketHandle measured_;
    std::uint32_t next_seq_ = 1001;
};

void input_path(benchmark::State& state, bool data) {
    InputPath path(static_cast<std::size_t>(state.range(0)));
    // Sixteen data segments fill most of the socket's receive buffer; they
    // are taken out between batches, outside the measure.
    constexpr std::size_t kBatch = 16;
    std::vector<Packet> batch;
    std::uint64_t packets = 0;
    std::uint64_t allocations = 0;
    std::uint64_t emitted = 0;
    for (auto _ : state) {
        if (batch.empty()) {
            state.PauseTiming();
            emitted += path.settle();
            for (std::size_t i = 0; i < kBatch; ++i)
                batch.push_back(path.next_segment(data));
            std::reverse(batch.begin(), batch.end());
            state.ResumeTiming();
        }
        Packet packet = std::move(batch.back());
        batch.pop_back();
        const std::uint64_t before = g_allocations.load(std::memory_order_relaxed);
        path.feed(std::move(packet));
        allocations += g_allocations.load(std::memory_order_relaxed) - before;
        ++packets;
    }
    emitted += path.settle();
    state.counters["allocs/packet"] = static_cast<double>(allocations) / static_cast<double>(packets);
    state.counters["emitted/packet"] = static_cast<double>(emitted) / static_cast<double>(packets);
}

void BM_InputPathDataSegment(benchmark::State& state) {
    input_path(state, true);
}
void BM_InputPathAck(benchmark::State& state) {
    input_path(state, false);
}
BENCHMARK(BM_InputPathDataSegment)->ArgName("connections")->Arg(1)->Arg(10'001);
BENCHMARK(BM_InputPathAck)->ArgName("connections")->Arg(1)->Arg(10'001);

// The driver's pass over idle connections: every one is visited, and the
// next segment's lookup files again each socket the pass touched (counted
// here, with the pass that caused it).
void BM_DriverPassOverIdleConnections(benchmark::State& state) {
    InputPath path(static_cast<std::size_t>(state.range(0)));
    for (auto _ : state) {
        benchmark::DoNotOptimize(path.driver().pass());
        benchmark::DoNotOptimize(path.look_up_measured());
    }
}
BENCHMARK(BM_DriverPassOverIdleConnections)->ArgName("connections")->Arg(1)->Arg(10'001);

}  // namespace
