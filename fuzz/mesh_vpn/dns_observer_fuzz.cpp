// The DNS observer's framing on outside bytes, both directions. The first
// input byte sets the chunk size (1 to 8) the bytes arrive in, the rest is
// the stream, fed as the query side's and as the answer side's bytes in
// turn, the observer task running after each chunk. The observer must take
// one token for each non-empty frame of a plain reading that is a valid
// strict query (unless too many ambiguous keys ended it), and record at
// most one outcome for each of them; the same frames handed over one by
// one with the 2-byte prefix added again observe the same.
#include "platform/runtime/clock.hpp"

#include <algorithm>
#include <memory>
#include <optional>
#include <vector>

#include "harness/fuzz_seeds.hpp"
#include "harness/round_trip.hpp"
#include "mesh_vpn/admission/home_authorization/home_authorization.hpp"
#include "mesh_vpn/dns/dns_message.hpp"
#include "mesh_vpn/home_budget/home_budget.hpp"
#include "mesh_vpn/userspace_gateway/home_dns/observer/dns_observer.hpp"
#include "platform/runtime/runtime.hpp"

namespace {

namespace rt = korvane::platform::runtime;
namespace dns = korvane::mesh_vpn::dns;
namespace home_dns = korvane::mesh_vpn::userspace_gateway::home_dns;
namespace observer = home_dns::observer;
namespace budget_ns = korvane::mesh_vpn::home_budget;
namespace authz = korvane::mesh_vpn::admission::home_authorization;
using korvane::fuzz::require;
using Bytes = std::vector<std::uint8_t>;

class CountingStore final : public home_dns::HomeDnsObservationStore {
public:
    std::expected<home_dns::HomeDnsObservationToken, korvane::mesh_vpn::errors::ServiceError> next_home_dns_observation(
        korvane::mesh_vpn::home_runtime::HomeDnsTransport transport) override {
        return home_dns::HomeDnsObservationToken{++issued, transport};
    }
    std::expected<void, korvane::mesh_vpn::errors::ServiceError> record_home_dns_observation(
        const home_dns::HomeDnsObservationToken& token,
        const korvane::mesh_vpn::home_runtime::HomeDnsOutcome&) override {
        require(token.ordinal > 0 && token.ordinal <= issued);
        ++recorded;
        return {};
    }
    std::uint64_t issued = 0;
    std::uint64_t recorded = 0;
};

// The complete non-empty frames of the stream.
std::vector<Bytes> read_plainly(std::span<const std::uint8_t> stream) {
    std::vector<Bytes> frames;
    std::size_t at = 0;
    while (stream.size() - at >= 2) {
        const std::size_t length = (std::size_t{stream[at]} << 8) | stream[at + 1];
        if (stream.size() - at - 2 < length) break;
        if (length > 0) frames.emplace_back(stream.begin() + at + 2, stream.begin() + at + 2 + length);
        at += 2 + length;
    }
    return frames;
}

rt::Task<std::shared_ptr<observer::DnsObserver>> start(authz::HomeAuthorization authorization,
                                                       std::shared_ptr<budget_ns::HomeBudget> budget,
                                                       std::shared_ptr<CountingStore> store) {
    co_return observer::start_dns_observation(std::move(authorization), std::move(budget),
                                              budget_ns::new_home_device_share(), std::move(store));
}

struct Observed {
    std::uint64_t issued = 0;
    std::uint64_t recorded = 0;
    // Too many ambiguous keys end observation.
    bool shut = false;
};

// Feeds the stream into both sides in chunks, or the frames one by one.
Observed observe(rt::Runtime& runtime, std::span<const std::uint8_t> stream, std::size_t chunk,
                 const std::vector<Bytes>* frames) {
    static const auto budget = *budget_ns::new_home_budget(budget_ns::kGatewayPacketBuffers,
                                                           budget_ns::kGatewayFixedBytes, std::uint64_t{64} << 30);
    const auto clock = rt::ManualClock::create();
    authz::PeerSessionBinding binding;
    binding.session_expiry = clock->now() + std::chrono::hours(1);
    const auto authorization = authz::create_active_home_authorization(clock, authz::HomeLeaseRecord{}, binding);
    auto store = std::make_shared<CountingStore>();
    auto started = runtime.block_on(start(authorization, budget, store));
    require(started.has_value() && *started != nullptr);
    observer::DnsObserver& watching = **started;
    if (frames) {
        for (const Bytes& frame : *frames) {
            require(observer::feed_dns_observer_query_frame(watching, frame).has_value());
            runtime.run_until_idle();
        }
        for (const Bytes& frame : *frames) {
            const Bytes prefix{static_cast<std::uint8_t>(frame.size() >> 8), static_cast<std::uint8_t>(frame.size())};
            observer::feed_dns_observer_answers(watching, prefix);
            observer::feed_dns_observer_answers(watching, frame);
            runtime.run_until_idle();
        }
    } else {
        for (std::size_t at = 0; at < stream.size(); at += chunk) {
            const auto part = stream.subspan(at, std::min(chunk, stream.size() - at));
            observer::feed_dns_observer_queries(watching, part);
            runtime.run_until_idle();
        }
        for (std::size_t at = 0; at < stream.size(); at += chunk) {
            const auto part = stream.subspan(at, std::min(chunk, stream.size() - at));
            observer::feed_dns_observer_answers(watching, part);
            runtime.run_until_idle();
        }
    }
    const bool shut = watching.closed().is_cancelled();
    started->reset();
    runtime.run_until_idle();
    return Observed{store->issued, store->recorded, shut};
}

}  // namespace

namespace korvane::fuzz {

std::vector<Input> seeds() {
    const Bytes query{0x12, 0x34, 0x01, 0x00, 0, 1, 0, 0, 0, 0, 0, 0, 3, 'n', 'a', 's', 0, 0, 1, 0, 1};
    Bytes answer = query;
    answer[2] |= 0x80;
    answer[3] = 0x83;
    Input one{3, 0, static_cast<std::uint8_t>(query.size())};
    one.insert(one.end(), query.begin(), query.end());
    Input both = one;
    both.insert(both.end(), {0, 0, 0, static_cast<std::uint8_t>(answer.size())});
    both.insert(both.end(), answer.begin(), answer.end());
    return {one, both, {1, 0, 0, 0, 0}, {8, 0xFF, 0xFF, 1, 2}, {2, 0}, {5}};
}

}  // namespace korvane::fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1) return 0;
    const std::size_t chunk = 1 + data[0] % 8;
    const std::span<const std::uint8_t> stream(data + 1, size - 1);
    const std::vector<Bytes> frames = read_plainly(stream);
    std::uint64_t queries = 0;
    std::uint64_t answers = 0;
    for (const Bytes& frame : frames) {
        if (dns::validate_strict_home_dns_query(frame) && dns::parse_dns_message_single_question(frame, false))
            ++queries;
        if (dns::parse_dns_message_single_question(frame, true)) ++answers;
    }
    static rt::Runtime runtime{rt::Runtime::current_thread("dns-observer-fuzz")};
    const Observed streamed = observe(runtime, stream, chunk, nullptr);
    require(streamed.shut ? streamed.issued <= queries : streamed.issued == queries);
    require(streamed.recorded <= std::min(queries, answers));
    const Observed framed = observe(runtime, stream, chunk, &frames);
    require(framed.shut == streamed.shut);
    require(framed.issued == streamed.issued);
    require(framed.recorded == streamed.recorded);
    return 0;
}
