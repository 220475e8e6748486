// Cost of reusing an established peer session: the reuse test that every
// direct send runs first (`usable_peer_session`: one lookup in the
// manager's sessions map under a shard's read lock, then the counter and
// expiry test) against a plain lookup of the same map (`get`, a copy of the
// shared session) with 1,024 peers in it, measured side by side in one run.
// The targets, checked by `ReuseAgainstLookup`, which fails when one is
// missed: the reuse makes no allocation, takes neither the manager's lock
// nor the registry's (both are held by another thread throughout), and
// costs at most twice the plain lookup. `WholeCallReuse` times the whole
// `authenticate_peer_session` call on a reusable session, awaited in a
// loop, for comparison; its coroutine frame comes from Asio's recycling
// allocator.
#include "counting_allocations.hpp"

#include "platform/runtime/runtime.hpp"
#include "relay/circuit/peer_session_manager.hpp"
#include "relay/transport/peer_authentication/peer_authentication.hpp"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

// Where g++ 12 inlines a coroutine's frame handling, it takes Asio's
// recycling frame allocator for a mismatched new and delete.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace {

namespace circuit = korvane::relay::circuit;
namespace crypto = korvane::relay::crypto;
namespace rt = korvane::platform::runtime;
namespace session = korvane::relay::session;
namespace transport = korvane::relay::transport;
using namespace std::chrono_literals;

constexpr std::size_t kPeers = 1024;

crypto::IdentityKey seeded(std::uint8_t n) {
    std::array<std::uint8_t, 32> seed{};
    seed.fill(n);
    return crypto::IdentityKey::from_seed(seed);
}

// A session of `owner` with `recipient`, established through the whole
// exchange.
std::shared_ptr<session::AuthenticatedSession> established(const crypto::IdentityKey& owner,
                                                           const crypto::IdentityKey& recipient) {
    const auto now = std::chrono::steady_clock::now();
    session::Bytes32 challenge{};
    challenge.fill(0x5A);
    auto initiated = session::build_session_establishment(owner, recipient.public_key(), {}, challenge, {3600, 0}, now);
    if (!initiated) return nullptr;
    const session::PendingSessionEstablishment pending{
        now + 30s, owner.public_key().bytes(), recipient.public_key().bytes(), challenge, 0, {}};
    auto accepted = session::read_session_certificate(pending, recipient, initiated->certificate, now);
    if (!accepted) return nullptr;
    auto confirmed =
        session::verify_session_confirmation_tag(std::move(*initiated), accepted->recipient_confirmation, now);
    if (!confirmed) return nullptr;
    return std::make_shared<session::AuthenticatedSession>(std::move(*confirmed));
}

// A manager on the system clock with sessions to 1,024 peers (one real
// session shared by all), and the identity text of one of them.
struct Sessions {
    Sessions() {
        const auto local = std::make_shared<const crypto::IdentityKey>(seeded(1));
        auto made = circuit::new_peer_session_manager(local);
        const crypto::IdentityKey target = seeded(2);
        const auto shared = established(*local, target);
        if (!made || !shared) return;
        manager = std::move(*made);
        peer = target.text();
        for (std::size_t i = 1; i < kPeers; ++i)
            manager->sessions.insert(seeded(static_cast<std::uint8_t>(2 + i % 250)).text() + std::to_string(i), shared);
        manager->sessions.insert(peer, shared);
    }
    bool ok() const { return manager && manager->sessions.size() == kPeers; }

    std::shared_ptr<circuit::PeerSessionManager> manager;
    std::string peer;
};

// Holds the manager's lock and its registry's lock on a thread of its own
// while it lives: a path that took either would wait for good.
class LocksHeld {
public:
    explicit LocksHeld(circuit::PeerSessionManager& manager) {
        holder_ = std::thread([this, &manager] {
            const std::lock_guard state(manager.state.lock);
            const std::lock_guard registry(manager.registry->state.lock);
            std::unique_lock guard(lock_);
            held_ = true;
            changed_.notify_all();
            changed_.wait(guard, [this] { return release_; });
        });
        std::unique_lock guard(lock_);
        changed_.wait(guard, [this] { return held_; });
    }
    ~LocksHeld() {
        {
            const std::lock_guard guard(lock_);
            release_ = true;
        }
        changed_.notify_all();
        holder_.join();
    }
    LocksHeld(const LocksHeld&) = delete;
    LocksHeld& operator=(const LocksHeld&) = delete;

private:
    std::mutex lock_;
    std::condition_variable changed_;
    bool held_ = false;
    bool release_ = false;
    std::thread holder_;
};

// Nanoseconds per call of `f`, over `calls` calls.
template <class F>
double time_per_call(F&& f, int calls) {
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < calls; ++i)
        f();
    const auto elapsed = std::chrono::steady_clock::now() - start;
    return std::chrono::duration<double, std::nano>(elapsed).count() / calls;
}

void PlainLookup(benchmark::State& state) {
    Sessions s;
    if (!s.ok()) return state.SkipWithError("the sessions could not be made");
    for (auto _ : state)
        benchmark::DoNotOptimize(s.manager->sessions.get(s.peer));
}
BENCHMARK(PlainLookup);

void Reuse(benchmark::State& state) {
    Sessions s;
    if (!s.ok()) return state.SkipWithError("the sessions could not be made");
    for (auto _ : state)
        benchmark::DoNotOptimize(circuit::usable_peer_session(*s.manager, s.peer));
}
BENCHMARK(Reuse);

// The two interleaved in batches of 256 calls in every iteration, so that
// the machine's noise hits both alike; the target is judged on the median
// of the rounds' ratios, which a preempted batch does not move.
void ReuseAgainstLookup(benchmark::State& state) {
    Sessions s;
    if (!s.ok()) return state.SkipWithError("the sessions could not be made");
    const LocksHeld held(*s.manager);
    constexpr int kBatch = 256;
    double lookup = 0, reuse = 0;
    std::vector<double> ratios;
    std::uint64_t allocations = 0, missed = 0;
    for (auto _ : state) {
        const double round_lookup =
            time_per_call([&] { benchmark::DoNotOptimize(s.manager->sessions.get(s.peer)); }, kBatch);
        const std::uint64_t before = g_allocations.load(std::memory_order_relaxed);
        const double round_reuse = time_per_call(
            [&] {
                auto usable = circuit::usable_peer_session(*s.manager, s.peer);
                if (!usable) ++missed;
                benchmark::DoNotOptimize(usable);
            },
            kBatch);
        allocations += g_allocations.load(std::memory_order_relaxed) - before;
        lookup += round_lookup;
        reuse += round_reuse;
        ratios.push_back(round_reuse / round_lookup);
    }
    const auto rounds = static_cast<double>(ratios.size());
    std::nth_element(ratios.begin(), ratios.begin() + ratios.size() / 2, ratios.end());
    const double median = ratios.empty() ? 0 : ratios[ratios.size() / 2];
    state.counters["lookup_ns"] = lookup / rounds;
    state.counters["reuse_ns"] = reuse / rounds;
    state.counters["reuse_over_lookup"] = median;
    state.counters["reuse_allocs"] = static_cast<double>(allocations);
    if (missed != 0) {
        state.SkipWithError("the session was not reusable");
    } else if (allocations != 0) {
        state.SkipWithError("the reuse allocated");
    } else if (median > 2) {
        state.SkipWithError("the reuse costs more than twice the plain lookup");
    }
}
BENCHMARK(ReuseAgainstLookup)->MinTime(1.0);

// `calls` awaits of the whole call on a reusable session, the peer's text
// moved in from copies made beforehand; the allocations the awaits made.
rt::Task<std::uint64_t> await_reuses(std::shared_ptr<circuit::PeerSessionManager> manager,
                                     std::vector<std::string> peers, std::uint64_t* missed) {
    const std::uint64_t before = g_allocations.load(std::memory_order_relaxed);
    for (auto& peer : peers) {
        auto reused = co_await transport::authenticate_peer_session(manager, std::move(peer), nullptr);
        if (!reused) ++*missed;
        benchmark::DoNotOptimize(reused);
    }
    co_return g_allocations.load(std::memory_order_relaxed) - before;
}

void WholeCallReuse(benchmark::State& state) {
    Sessions s;
    if (!s.ok()) return state.SkipWithError("the sessions could not be made");
    rt::Runtime runtime(rt::Runtime::current_thread());
    constexpr std::size_t kBatch = 256;
    std::uint64_t allocations = 0, missed = 0, calls = 0;
    for (auto _ : state) {
        state.PauseTiming();
        std::vector<std::string> peers(kBatch, s.peer);
        state.ResumeTiming();
        auto made = runtime.block_on(await_reuses(s.manager, std::move(peers), &missed));
        allocations += made.value_or(0);
        calls += kBatch;
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(calls));
    state.counters["allocs_per_call"] = static_cast<double>(allocations) / static_cast<double>(calls);
    if (missed != 0) state.SkipWithError("the session was not reusable");
}
BENCHMARK(WholeCallReuse);

}  // namespace
