// The UDP socket object on loopback: one connection driver's transmits of 10
// datagrams of 1200 bytes, submitted with the counted submission and
// received in batches of up to 32 messages, with segmentation offload and
// receive coalescing on, then with both off (as after the kernel refused
// them). Reports datagrams per second and system calls per datagram.
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <netinet/udp.h>
#include <sys/socket.h>

#include <vector>

#include "platform/runtime/clock.hpp"
#include "platform/runtime/runtime.hpp"
#include "quic/runtime/runtime_binding.hpp"

namespace {

using namespace korvane::quic;
namespace rt = korvane::platform::runtime;

constexpr std::size_t kSegment = 1200;
constexpr std::size_t kSegments = 10;

// The real system calls, counted; offload can be refused at wrapping.
class CountingOps final : public udp::SocketOps {
public:
    explicit CountingOps(bool offload) : offload_(offload) {}

    udp::SysResult<std::size_t> send_message(int fd, const ::msghdr& message) override {
        ++calls;
        return SocketOps::send_message(fd, message);
    }
    udp::SysResult<std::size_t> receive_messages(int fd, std::span<::mmsghdr> messages) override {
        ++calls;
        return SocketOps::receive_messages(fd, messages);
    }
    udp::SysResult<void> set_option(int fd, int level, int name, int value) override {
        if (!offload_ && level == SOL_UDP && (name == UDP_SEGMENT || name == UDP_GRO))
            return std::unexpected(std::make_error_code(std::errc::no_protocol_option));
        return SocketOps::set_option(fd, level, name, value);
    }

    std::uint64_t calls = 0;

private:
    bool offload_;
};

int loopback_socket() {
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    const asio::ip::udp::endpoint any(asio::ip::make_address("127.0.0.1"), 0);
    ::bind(fd, any.data(), static_cast<socklen_t>(any.size()));
    const int buffer = 4 << 20;
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &buffer, sizeof buffer);
    return fd;
}

void BM_LoopbackSubmitAndReceive(benchmark::State& state) {
    const bool offload = state.range(0) != 0;
    rt::Runtime runtime(rt::Runtime::current_thread());
    runtime::RuntimeBinding binding(runtime.handle(), rt::system_clock());
    auto ops = std::make_shared<CountingOps>(offload);
    auto sender = binding.wrap_udp_socket(loopback_socket(), ops);
    auto receiver = binding.wrap_udp_socket(loopback_socket(), ops);
    if (!sender || !receiver) {
        state.SkipWithError("cannot open loopback sockets");
        return;
    }
    if (offload && (*sender)->max_batch_datagrams() < kSegments) {
        state.SkipWithError("no segmentation offload on this kernel");
        return;
    }
    std::vector<std::uint8_t> contents(kSegment * kSegments, 0x5a);
    const udp::UdpTransmit transmit{(*receiver)->local_address().value(), EcnCodepoint::Ect0, contents, kSegment,
                                    std::nullopt};
    std::vector<std::vector<std::uint8_t>> storage(udp::kReceiveBatchSize, std::vector<std::uint8_t>(65536));
    std::vector<std::span<std::uint8_t>> buffers(storage.begin(), storage.end());
    std::vector<udp::ReceiveMeta> meta(udp::kReceiveBatchSize);
    const runtime::Waker waker([] {});
    std::uint64_t datagrams = 0;
    ops->calls = 0;
    for (auto _ : state) {
        std::size_t offset = 0;
        while (offset < contents.size()) {
            udp::UdpTransmit rest = transmit;
            rest.contents = transmit.contents.subspan(offset);
            auto taken = (*sender)->submit_datagrams(rest);
            if (!taken) {
                if (taken.error() != std::errc::resource_unavailable_try_again) {
                    state.SkipWithError("send failed");
                    return;
                }
                runtime.run_until_idle();
                continue;
            }
            offset += *taken;
        }
        std::size_t bytes = 0;
        while (bytes < contents.size()) {
            auto polled = (*receiver)->receive_datagrams(waker, buffers, meta);
            if (polled.is_pending()) {
                runtime.run_until_idle();
                continue;
            }
            if (!polled.value()) {
                state.SkipWithError("receive failed");
                return;
            }
            for (std::size_t i = 0; i < *polled.value(); ++i)
                bytes += meta[i].len;
        }
        datagrams += kSegments;
    }
    state.counters["datagrams_per_second"] =
        benchmark::Counter(static_cast<double>(datagrams), benchmark::Counter::kIsRate);
    state.counters["syscalls_per_datagram"] =
        static_cast<double>(ops->calls) / static_cast<double>(datagrams == 0 ? 1 : datagrams);
    state.SetLabel(offload ? "offload on" : "offload off");
}

BENCHMARK(BM_LoopbackSubmitAndReceive)->Arg(1)->Arg(0)->UseRealTime();

}  // namespace
