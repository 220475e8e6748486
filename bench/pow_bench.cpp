// Proof-of-work costs: Argon2d attempts per second at the handshake
// difficulty (what a relay channel set-up mines), a full normal-mode check,
// the express check a relay runs per received block, and the challenge hash.
// Each reports the process's peak resident memory.
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <atomic>
#include <vector>

#include "relay/pow/challenge.hpp"
#include "relay/pow/proof.hpp"

namespace {

using namespace korvane::relay::pow;

// Argon2 needs at least 8 KiB of memory per lane, so with one lane an m_cost of 8 is the smallest
// it accepts; lowering it or raising p_cost alone breaks that rule.
constexpr Difficulty client_handshake{.express = false,
                                      .t_cost = 1,
                                      .m_cost = 8,
                                      .p_cost = 1,
                                      .n_bits = 16,
                                      .hash_len_chars = 32,
                                      .compression_level = 9};
constexpr Difficulty express_16{.express = true, .n_bits = 16};

// On Linux ru_maxrss is in KiB and is the highest value since the process began, so it never falls
// between benchmarks. One that runs after the 32,768 case reports at least that case's peak; run a
// benchmark alone with --benchmark_filter to get its own figure.
void report_peak_memory(benchmark::State& state) {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    state.counters["peak_rss_kib"] = static_cast<double>(usage.ru_maxrss);
}

// The inputs are constants, timestamp included, so the same difficulty and length give the builder
// the same input on each call and runs can be compared.
PowChallenge sample_challenge(const Difficulty& d, std::size_t data_len = 1200) {
    const std::vector<std::uint8_t> data(data_len, 0x42), prev(32, 0x01), hop(40, 0x07);
    PowChallengeBuilder builder(7, d, prev, 1'700'000'000'000'000'000, data,
                                "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA", 1);
    builder.add_route_entry(hop);
    return builder.finish();
}

void BM_Argon2AttemptAtHandshakeDifficulty(benchmark::State& state) {
    const auto challenge = sample_challenge(client_handshake);
    // The context is built once, outside the loop, so its set-up is not in the time per attempt.
    Argon2ProofContext context(client_handshake, challenge);
    std::uint64_t counter = 0;
    for (auto _ : state) {
        // A new counter each time gives every attempt a different input; the hash is not compared
        // with the difficulty.
        auto hash = context.hash_attempt(counter++);
        benchmark::DoNotOptimize(hash);
    }
    state.SetItemsProcessed(state.iterations());
    report_peak_memory(state);
}
BENCHMARK(BM_Argon2AttemptAtHandshakeDifficulty);

void BM_Argon2AttemptLargeMemory(benchmark::State& state) {
    // Argon2 counts memory in KiB, so the arguments 1024 and 32,768 stand for 1 MiB and 32 MiB.
    const Difficulty d{
        .express = false, .t_cost = 1, .m_cost = static_cast<std::uint32_t>(state.range(0)), .p_cost = 1, .n_bits = 8};
    const auto challenge = sample_challenge(d);
    Argon2ProofContext context(d, challenge);
    std::uint64_t counter = 0;
    for (auto _ : state) {
        auto hash = context.hash_attempt(counter++);
        benchmark::DoNotOptimize(hash);
    }
    state.SetItemsProcessed(state.iterations());
    report_peak_memory(state);
}
BENCHMARK(BM_Argon2AttemptLargeMemory)->Arg(1024)->Arg(32'768);

void BM_VerifyNormalProof(benchmark::State& state) {
    const auto challenge = sample_challenge(client_handshake);
    std::uint64_t counter = 0;
    for (auto _ : state) {
        // The counters are simply counted up, not mined first, so either answer is accepted and
        // only the cost of the check matters.
        benchmark::DoNotOptimize(verify_proof_of_work(challenge, client_handshake, counter++));
    }
    state.SetItemsProcessed(state.iterations());
    report_peak_memory(state);
}
BENCHMARK(BM_VerifyNormalProof);

void BM_VerifyExpressProof(benchmark::State& state) {
    const auto challenge = sample_challenge(express_16);
    std::uint64_t counter = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(verify_proof_of_work(challenge, express_16, counter++));
    }
    state.SetItemsProcessed(state.iterations());
    report_peak_memory(state);
}
BENCHMARK(BM_VerifyExpressProof);

void BM_MineExpressProof16Bits(benchmark::State& state) {
    const std::atomic<bool> keep_going{false};
    std::uint64_t round = 0;
    for (auto _ : state) {
        // The length runs from 64 (round 0) to 575 (round 511) and then starts again, so the mean
        // covers many challenges instead of the luck of one. Building the challenge is part of the
        // timed work.
        const auto challenge = sample_challenge(express_16, 64 + round++ % 512);
        benchmark::DoNotOptimize(mine_proof(express_16, challenge, keep_going));
    }
    report_peak_memory(state);
}
BENCHMARK(BM_MineExpressProof16Bits)->Unit(benchmark::kMillisecond);

void BM_BlockChallenge(benchmark::State& state) {
    const std::vector<std::uint8_t> data(static_cast<std::size_t>(state.range(0)), 0x42), prev(32, 0x01), hop(40, 0x07);
    for (auto _ : state) {
        PowChallengeBuilder builder(7, express_16, prev, 1'700'000'000'000'000'000, data,
                                    "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA", 1);
        builder.add_route_entry(hop);
        benchmark::DoNotOptimize(builder.finish());
    }
    // Only the block's data is counted here, not the previous hash or the route entry that are
    // hashed with it.
    state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_BlockChallenge)->Arg(1200)->Arg(65'536);

}  // namespace
