// DNS-over-TCP framing on outside bytes, both directions. The first input
// byte sets the chunk size (1 to 8) the bytes arrive in, the rest is the
// stream. A client's stream goes through the frame assembler chunk by
// chunk; an upstream's through the upstream reader over an in-memory
// stream that hands out the same chunks, each frame it reads written back
// with the frame writer. Both must agree with a plain reading of the
// stream: the same frames, then the same ending.
#include "platform/runtime/clock.hpp"

#include <algorithm>
#include <deque>
#include <optional>
#include <variant>

#include "harness/dns_tcp_stream.hpp"
#include "harness/fuzz_seeds.hpp"
#include "harness/round_trip.hpp"
#include "mesh_vpn/admission/home_authorization/home_authorization.hpp"
#include "mesh_vpn/home_budget/home_budget.hpp"
#include "mesh_vpn/userspace_gateway/home_dns/tcp/forwarding_step.hpp"
#include "mesh_vpn/userspace_gateway/home_dns/tcp/frame_input.hpp"
#include "mesh_vpn/userspace_gateway/home_dns/tcp/upstream.hpp"
#include "platform/runtime/runtime.hpp"

namespace {

namespace rt = korvane::platform::runtime;
namespace tcp = korvane::mesh_vpn::userspace_gateway::home_dns::tcp;
namespace budget_ns = korvane::mesh_vpn::home_budget;
namespace authz = korvane::mesh_vpn::admission::home_authorization;
using korvane::fuzz::require;
using Bytes = std::vector<std::uint8_t>;

using Ending = korvane::fuzz::DnsTcpEnding;
using Plain = korvane::fuzz::DnsTcpFrames;

// Hands out the stream in chunks; keeps what is written.
class MemoryStream final : public tcp::HomeDnsStream {
public:
    // Keeps a view, not a copy, so the stream's bytes must outlive this object. The chunk must be
    // at least 1, or a read would return 0 and look like the end.
    MemoryStream(std::span<const std::uint8_t> bytes, std::size_t chunk) : bytes_(bytes), chunk_(chunk) {}
    rt::Task<std::expected<std::size_t, tcp::IoError>> read_some(std::span<std::uint8_t> destination) override {
        // The smallest of the chunk, the room offered and what is left. With 8 bytes, chunk 3 and
        // a large destination, the reads give 3, 3, 2 and then 0, which marks the end of the
        // stream.
        const std::size_t count = std::min({chunk_, destination.size(), bytes_.size() - at_});
        std::copy_n(bytes_.begin() + static_cast<std::ptrdiff_t>(at_), count, destination.begin());
        at_ += count;
        co_return count;
    }
    rt::Task<std::expected<std::size_t, tcp::IoError>> write_some(std::span<const std::uint8_t> bytes) override {
        // Takes at most one chunk and reports the short count, so a writer has to offer the rest
        // again: 10 bytes at chunk 8 need two calls.
        const std::size_t count = std::min(chunk_, bytes.size());
        written.insert(written.end(), bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(count));
        co_return count;
    }
    rt::Task<std::expected<void, tcp::IoError>> flush() override { co_return std::expected<void, tcp::IoError>{}; }

    Bytes written;

private:
    std::span<const std::uint8_t> bytes_;
    std::size_t chunk_;
    std::size_t at_ = 0;
};

void client_direction(std::span<const std::uint8_t> stream, std::size_t chunk, const Plain& plain) {
    // Made on the first call and kept for later inputs, while the device share below is new each
    // time. The shift is done in 64 bits because 64 << 30 does not fit an int.
    static const auto budget = *budget_ns::new_home_budget(budget_ns::kGatewayPacketBuffers,
                                                           budget_ns::kGatewayFixedBytes, std::uint64_t{64} << 30);
    const auto device = budget_ns::new_home_device_share();
    tcp::HomeDnsTcpInput input;
    std::vector<Bytes> frames;
    bool failed = false;
    std::size_t at = 0;
    // The same instant goes to every feed, so no time passes between chunks.
    const rt::Instant now{};
    while (at < stream.size() && !failed) {
        const std::size_t end = std::min(stream.size(), at + chunk);
        std::span<const std::uint8_t> bytes = stream.subspan(at, end - at);
        // One chunk can end a frame and begin the next, and a feed returns at most one frame, so
        // it is repeated until the chunk is used up. Chunk 6 over 0 2 1 2 0 2 3 4 0 first delivers
        // the frame 1 2 together with the next prefix.
        while (!bytes.empty()) {
            // Checked before every feed rather than once per chunk, as a chunk may cross from one
            // frame into another.
            if (!input.reservation) input.reservation.emplace(*budget_ns::reserve_home_flow_budget(budget, device));
            auto fed = tcp::feed_home_dns_tcp_input(input, bytes, now);
            if (!fed) {
                failed = true;
                break;
            }
            // Progress on every call is what ends this loop; the upper bound keeps the subspan
            // below in range.
            require(fed->taken > 0 && fed->taken <= bytes.size());
            require(input.frame_deadline.has_value() == input.frame_under_way());
            if (fed->frame) frames.push_back(std::move(fed->frame->body));
            bytes = bytes.subspan(fed->taken);
        }
        at = end;
    }
    require(frames == plain.frames);
    // A zero length is the one ending the assembler itself refuses. A stream that merely stops is
    // no error here and shows in the leftover state.
    require(failed == (plain.ending == Ending::zero_length));
    // What the end of input finds: a frame under way exactly when the
    // stream stopped inside one.
    if (!failed)
        require(input.frame_under_way() == (plain.ending == Ending::half_prefix || plain.ending == Ending::short_body));
}

// A coroutine that holds a view and a reference from its caller, so both must live until it
// finishes; the entry point blocks on it for that reason.
rt::Task<void> upstream_direction(std::span<const std::uint8_t> stream, std::size_t chunk, const Plain& plain) {
    const auto clock = rt::ManualClock::create();
    authz::PeerSessionBinding binding;
    // The clock is manual and is not advanced here, so the hour does not run out during a run.
    binding.session_expiry = clock->now() + std::chrono::hours(1);
    const auto authorization = authz::create_active_home_authorization(clock, authz::HomeLeaseRecord{}, binding);
    auto memory = std::make_shared<MemoryStream>(stream, chunk);
    // Has nothing to read; it only collects what the frame writer sends.
    auto echo = std::make_shared<MemoryStream>(std::span<const std::uint8_t>{}, chunk);
    tcp::HomeDnsReadBuffer writer(echo);
    rt::CancellationToken cancel;
    auto admission = std::make_shared<rt::Semaphore>(0);
    auto signal = std::make_shared<rt::Notify>();
    auto [tx, rx] = rt::mpsc::channel<tcp::HomeDnsUpstreamReply>(1);
    auto reader = rt::spawn(tcp::run_home_dns_upstream_reader(authorization, 1, tcp::HomeDnsReadBuffer(memory), cancel,
                                                              admission, std::move(tx), signal));
    std::vector<Bytes> frames;
    std::optional<tcp::HomeDnsUpstreamReply> last;
    for (;;) {
        // The semaphore starts at zero, so each turn grants one permit before waiting for one
        // reply.
        admission->add_permits(1);
        std::optional<tcp::HomeDnsUpstreamReply> reply = co_await rx.receive();
        // A channel that closes without a reply is a failure: the reader has to report how the
        // stream ended.
        require(reply.has_value());
        if (auto* frame = std::get_if<Bytes>(&reply->result)) {
            auto write = tcp::write_strict_home_dns_tcp_frame(writer, *frame, authorization, cancel);
            auto written = co_await std::move(write);
            require(written.has_value());
            frames.push_back(std::move(*frame));
            // Signalled only after the frame has been written back and stored.
            signal->notify_one();
            continue;
        }
        last = std::move(reply);
        break;
    }
    co_await reader.join();
    require(frames == plain.frames);
    // The frames written back are the stream up to its last whole frame.
    Bytes whole;
    for (const Bytes& frame : frames) {
        // The length prefix is two bytes, high byte first: a frame of 300 bytes gives 1 and 44.
        whole.push_back(static_cast<std::uint8_t>(frame.size() >> 8));
        whole.push_back(static_cast<std::uint8_t>(frame.size()));
        whole.insert(whole.end(), frame.begin(), frame.end());
    }
    require(echo->written == whole);
    // The loop leaves only after setting last, so it is present here, and its result is no frame
    // but an end or an error. Turning either into text lets one switch compare them.
    const auto text = [&]() -> std::string {
        if (std::holds_alternative<tcp::HomeDnsUpstreamEnd>(last->result)) return "end";
        return korvane::mesh_vpn::errors::to_string(std::get<korvane::mesh_vpn::errors::ServiceError>(last->result));
    }();
    switch (plain.ending) {
        case Ending::clean: require(text == "end"); break;
        case Ending::half_prefix:
            require(text == "VPN protocol error: strict Home DNS TCP length prefix is incomplete");
            break;
        case Ending::zero_length:
            require(text == "VPN protocol error: strict Home DNS TCP frame length is invalid");
            break;
        case Ending::short_body: require(text == "End of file"); break;
    }
}

}  // namespace

namespace korvane::fuzz {

std::vector<Input> seeds() {
    // The first byte is the chunk setting: 5 gives chunks of 6. In order, the streams end cleanly,
    // on a zero length, in half a prefix, in a body of 3 out of 16 bytes, in half a prefix after
    // two frames, and cleanly with no bytes at all.
    return {
        {1, 0, 3, 'a', 'b', 'c', 0, 1, 'd'}, {2, 0, 0}, {3, 0}, {8, 0, 16, 1, 2, 3},
        {5, 0, 2, 1, 2, 0, 2, 3, 4, 0},      {4},
    };
}

}  // namespace korvane::fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1) return 0;
    // The remainder keeps any byte in range and adding 1 rules out an empty chunk: 7 gives 8, and
    // 8 gives 1.
    const std::size_t chunk = 1 + data[0] % 8;
    const std::span<const std::uint8_t> stream(data + 1, size - 1);
    const Plain plain = korvane::fuzz::read_dns_tcp_frames_plainly(stream);
    client_direction(stream, chunk, plain);
    // One runtime is kept for all inputs instead of being built on each run.
    static rt::Runtime runtime{rt::Runtime::current_thread("dns-tcp-fuzz")};
    auto done = runtime.block_on(upstream_direction(stream, chunk, plain));
    require(done.has_value());
    return 0;
}
